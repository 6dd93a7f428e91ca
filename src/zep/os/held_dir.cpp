// Directories held open for writing below them (SlfDirHold ...), over each
// system's steps (os.h): the checks of the one-component names, the test
// build's fault points, and the path of each held directory for messages.
// The writing of a file whole inside one is with SlfWriteWhole in files.cpp.
#include "os.h"
#include "windows_names.h"

#include <string>

// Pairs an open directory with the path it was reached by, so that work below it starts from the
// held directory and the path serves for display. SlfDirHold begins at a path, SlfDirHoldAt steps
// from a held parent to one child, and each result needs its own SlfDirRelease. Names below a held
// directory pass oneComponent before the system is asked.
struct SlfHeldDir
{
  zep::os::HeldDir *held = nullptr;
  std::string path; // as it was reached, for messages
};

namespace
{
std::string below(const SlfHeldDir *dir, const char *name)
{
  return dir->path + ZEP_SEPARATOR + (name ? name : "");
}
} // namespace

zep::os::HeldDir *zep::heldOf(SlfHeldDir *dir) { return dir->held; }

bool zep::oneComponent(const char *name)
{
  const std::string text = name ? name : "";
  // Both separators are refused on every platform, so "a/b" and "a\b" fail alike. "." and ".." are
  // refused because they name the held directory itself or its parent, not an entry below it. Null
  // counts as empty.
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\") == std::string::npos;
}

extern "C" {

SlfHeldDir *SlfDirHold(const char *path, OsErrorContext *ctx)
{
  ub4 error = 0;
  zep::os::HeldDir *held = nullptr;
  // An injected fault leaves held null, so it takes the same error path as a real failure.
  if (zep::injectFault(zep::Family::dirOpen))
    error = zep::os::injectedError;
  else
    held = zep::os::holdDirectory(path, &error);
  if (!held)
  {
    zep::fillError(ctx, ZEP_DIR_OPEN_FAILED, "open failed", "SlfDirHold", path,
                   int(error));
    return nullptr;
  }
  auto *dir = new SlfHeldDir;
  dir->held = held;
  dir->path = path;
  return dir;
}

SlfHeldDir *SlfDirHoldAt(SlfHeldDir *parent, const char *name, int make,
                         OsErrorContext *ctx)
{
  // Built before the name is checked, so that the message can show a refused name too; below turns
  // a null name into an empty one.
  const std::string path = below(parent, name);
  if (!zep::oneComponent(name))
  {
    zep::fillError(ctx, ZEP_BAD_NAME, "not one name", "SlfDirHoldAt", path.c_str(),
                   int(zep::os::invalidError));
    return nullptr;
  }
  ub4 error = 0;
  bool isLink = false;
  zep::os::HeldDir *held = nullptr;
  if (zep::injectFault(zep::Family::dirOpen))
    error = zep::os::injectedError;
  else
    held = zep::os::holdDirectoryAt(parent->held, name, make != 0, &isLink, &error);
  if (!held)
  {
    // A link gets its own code, so the caller can tell a refusal from a directory that could not
    // be opened or made.
    if (isLink)
      zep::fillError(ctx, ZEP_LINK_REFUSED, "is a link", "SlfDirHoldAt", path.c_str(),
                     int(error));
    else
      zep::fillError(ctx, ZEP_DIR_OPEN_FAILED, make ? "mkdir failed" : "open failed",
                     "SlfDirHoldAt", path.c_str(), int(error));
    return nullptr;
  }
  auto *dir = new SlfHeldDir;
  dir->held = held;
  dir->path = path;
  return dir;
}

const char *SlfHeldPath(const SlfHeldDir *dir) { return dir ? dir->path.c_str() : ""; }

void SlfDirRelease(SlfHeldDir *dir)
{
  if (!dir)
    return;
  zep::os::releaseDirectory(dir->held);
  delete dir;
}

sb4 SlfFileIdentityAt(SlfHeldDir *dir, const char *name, sb8 *volume, sb8 *number,
                      OsErrorContext *ctx)
{
  const std::string path = below(dir, name);
  if (!zep::oneComponent(name))
  {
    zep::fillError(ctx, ZEP_BAD_NAME, "not one name", "SlfFileIdent", path.c_str(),
                   int(zep::os::invalidError));
    return -1;
  }
  zep::os::FileIdentity identity;
  ub4 error = 0;
  if (!zep::os::identityAt(dir->held, name, &identity, &error))
  {
    zep::fillError(ctx, ZEP_KIND_FAILED, "stat failed", "SlfFileIdent", path.c_str(),
                   int(error));
    return -1;
  }
  // An identity that is not known is no failure: the result is 1, ctx is not filled, and volume
  // and number keep their old values.
  if (!identity.known)
    return 1;
  *volume = sb8(identity.volume);
  *number = sb8(identity.number);
  return 0;
}

// Returns a constant text that the caller must not free, or null when no problem is found. A null
// part is checked as an empty name.
const char *SlfWindowsNameProblem(const char *part)
{
  switch (zep::windowsNameProblem(std::string_view(part ? part : "")))
  {
  case zep::WindowsNameProblem::trailingDot:
    return "Windows drops a dot at the end of a name";
  case zep::WindowsNameProblem::trailingBlank:
    return "Windows drops a blank at the end of a name";
  case zep::WindowsNameProblem::device:
    return "Windows takes it for a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any "
           "extension)";
  case zep::WindowsNameProblem::forbiddenCharacter:
    return "Windows forbids the characters <>:\"|?* and control characters in names";
  case zep::WindowsNameProblem::none:
    break;
  }
  return nullptr;
}

} // extern "C"
