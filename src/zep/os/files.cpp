// The buffered file calls of the ZEP runtime library and the writing of a
// file whole, over each system's files (os.h). The test build's fault points
// for opening, reading, writing and seeking are here, once, so that every
// system fails the same calls. SlfFwriteOut, SlfFkind, SlfAccess and
// SlfIsDirectory have nothing to share and are each system's own.
#include "os.h"

#include <string>

namespace
{
sb4 fault(OsErrorContext *ctx, sb4 code, const char *text, const char *call,
          const char *path)
{
  zep::fillError(ctx, code, text, call, path, int(zep::os::injectedError));
  return -1;
}

sb4 failWhole(OsErrorContext *ctx, sb4 code, const char *text, const char *path,
              ub4 error)
{
  zep::fillError(ctx, code, text, "SlfWriteWhol", path, int(error));
  return -1;
}

// Writes all of [data, data + size); false with *error otherwise.
bool writeAll(zep::os::Handle handle, const char *data, size_t size, ub4 *error)
{
  while (size)
  {
    if (zep::injectFault(zep::Family::write))
    {
      *error = zep::os::injectedError;
      return false;
    }
    size_t written = 0;
    if (!zep::os::writeSome(handle, data, size, &written, error))
      return false;
    data += written;
    size -= written;
  }
  return true;
}

// A new file named stem.tarvek-<process>-<attempt>, the first such name
// that is free, made by create (by path, or inside a held directory): false
// with *error, *temporary then the last name tried.
template <class Create>
bool createTemporary(const std::string &stem, Create create, std::string *temporary,
                     zep::os::Handle *handle, ub4 *error)
{
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    *temporary = stem + ".tarvek-" + std::to_string(zep::os::processNumber()) + "-" +
                 std::to_string(attempt);
    if (zep::injectFault(zep::Family::open))
    {
      *error = zep::os::injectedError;
      return false;
    }
    if (create(*temporary, handle, error))
      return true;
    if (*error != zep::os::existsError)
      return false;
  }
  return false;
}

// Writes all of [data, data + size) to the new file, takes its identity
// when asked, and closes it: false with the first failure's *error.
bool writeAndClose(zep::os::Handle handle, const void *data, size_t size,
                   zep::os::FileIdentity *identity, ub4 *error)
{
  const bool written = writeAll(handle, static_cast<const char *>(data), size, error) &&
                       (!identity || zep::os::handleIdentity(handle, identity, error));
  ub4 closeError = 0;
  if (!zep::os::closeHandle(handle, &closeError) && written)
  {
    *error = closeError;
    return false;
  }
  return written;
}
} // namespace

extern "C" {

SlfFile *SlfFopen(const char *path, int, int, int mode, int, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::open))
  {
    fault(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path);
    return nullptr;
  }
  return zep::os::fileOpen(path, mode, ctx);
}

sb4 SlfFclose(SlfFile *file, OsErrorContext *ctx, int)
{
  if (!file)
    return -1;
  return zep::os::fileClose(file, ctx);
}

sb4 SlfFseekn(SlfFile *file, int origin, sb8 offset, int, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::seek))
    return fault(ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn",
                 zep::os::filePath(file));
  return zep::os::fileSeek(file, origin, offset, ctx);
}

sb8 SlfFtelln(SlfFile *file, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::seek))
    return fault(ctx, ZEP_SEEK_FAILED, "tell failed", "SlfFtelln",
                 zep::os::filePath(file));
  return zep::os::fileTell(file, ctx);
}

sb4 SlfFread(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::read))
    return fault(ctx, ZEP_READ_FAILED, "read failed", "SlfFread",
                 zep::os::filePath(file));
  return zep::os::fileRead(file, buffer, count, ctx);
}

sb4 SlfFwrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx, int)
{
  if (zep::injectFault(zep::Family::write))
    return fault(ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite",
                 zep::os::filePath(file));
  return zep::os::fileWrite(file, data, count, ctx);
}

sb4 SlfWriteWhole(const char *path, const void *data, size_t size, int replace,
                  OsErrorContext *ctx)
{
  const std::string target = path;
  const char separators[] = {ZEP_SEPARATOR, ZEP_ALT_SEPARATOR, 0};
  const size_t cut = target.find_last_of(separators);
  const std::string dir =
      cut == std::string::npos ? std::string() : target.substr(0, cut + 1);
  const std::string name = target.substr(dir.size());
  // A new name beside the target, so the rename stays on one file system.
  std::string temporary;
  zep::os::Handle handle = 0;
  ub4 error = 0;
  if (!createTemporary(dir + "." + name, zep::os::createNew, &temporary, &handle, &error))
    return failWhole(ctx, ZEP_OPEN_FAILED, "open failed", temporary.c_str(), error);
  if (!writeAndClose(handle, data, size, nullptr, &error))
  {
    zep::os::removeFile(temporary);
    return failWhole(ctx, ZEP_WRITE_FAILED, "write failed", path, error);
  }
  if (!zep::os::renameFile(temporary, target, replace != 0, &error))
  {
    zep::os::removeFile(temporary);
    if (error == zep::os::existsError)
      return 1;
    return failWhole(ctx, ZEP_REPLACE_FAILED, "rename failed", path, error);
  }
  return 0;
}

sb4 SlfWriteWholeAt(SlfHeldDir *dir, const char *name, const void *data, size_t size,
                    int replace, sb8 *volume, sb8 *number, OsErrorContext *ctx)
{
  const std::string shown =
      std::string(SlfHeldPath(dir)) + ZEP_SEPARATOR + (name ? name : "");
  if (!zep::oneComponent(name))
  {
    zep::fillError(ctx, ZEP_BAD_NAME, "not one name", "SlfWriteWhol", shown.c_str(),
                   int(zep::os::invalidError));
    return -1;
  }
  // A new name in the same held directory, short enough for any name's
  // directory (the target's own name may already be as long as a name can be).
  std::string temporary;
  zep::os::Handle handle = 0;
  ub4 error = 0;
  const auto createInDir = [dir](const std::string &file, zep::os::Handle *created,
                                 ub4 *why) {
    return zep::os::createNewAt(zep::heldOf(dir), file, created, why);
  };
  if (!createTemporary("", createInDir, &temporary, &handle, &error))
    return failWhole(ctx, ZEP_OPEN_FAILED, "open failed", shown.c_str(), error);
  zep::os::FileIdentity identity;
  if (!writeAndClose(handle, data, size, &identity, &error))
  {
    zep::os::removeAt(zep::heldOf(dir), temporary);
    return failWhole(ctx, ZEP_WRITE_FAILED, "write failed", shown.c_str(), error);
  }
  if (!zep::os::renameAt(zep::heldOf(dir), temporary, name, replace != 0, &error))
  {
    zep::os::removeAt(zep::heldOf(dir), temporary);
    if (error == zep::os::existsError)
      return 1;
    return failWhole(ctx, ZEP_REPLACE_FAILED, "rename failed", shown.c_str(), error);
  }
  *volume = sb8(identity.volume);
  *number = sb8(identity.number);
  return 0;
}

} // extern "C"
