// zepcat -x: the packed files written back out under a directory.
#include "zepcat.h"

#include "zep_tool_api.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

// The packed name's parts, split at either separator; true when every part
// is safe to place under the directory.
bool safeParts(const std::string &name, std::vector<std::string> *parts, const char **why)
{
  if (name.empty())
  {
    *why = "the name is empty";
    return false;
  }
  if (name[0] == '/' || name[0] == '\\')
  {
    *why = "the name is absolute";
    return false;
  }
#if defined(_WIN32)
  // A drive ("C:x") or a stream ("x:y") would write somewhere else.
  if (name.find(':') != std::string::npos)
  {
    *why = "the name holds a drive or stream part";
    return false;
  }
#endif
  // A ".." between either separator is refused on every platform, so a
  // library packed on one system cannot climb out on another.
  for (size_t start = 0; start <= name.size();)
  {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = name.size();
    if (name.compare(start, end - start, "..") == 0)
    {
      *why = "the name holds a '..' part";
      return false;
    }
    start = end + 1;
  }
  // The path's parts, at this system's separators ('\\' is an ordinary
  // character of a POSIX file name); "." and empty parts add nothing.
  const char *separators = ZEP_SEPARATOR == '/' ? "/" : "/\\";
  for (size_t start = 0; start <= name.size();)
  {
    size_t end = name.find_first_of(separators, start);
    if (end == std::string::npos)
      end = name.size();
    const std::string part = name.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts->push_back(part);
    else if (end == name.size())
    {
      *why = "the name names no file";
      return false;
    }
    start = end + 1;
  }
  return true;
}

// "zepcat: <path>: <what failed>: <reason>"; with the packed name it was
// for, "zepcat: <name>: not written: <path>: ...". Names and paths are shown
// escaped: a packed name is data, not text for the terminal.
void reportFailure(const std::string &path, const OsErrorContext &ctx,
                   const char *packedName = nullptr)
{
  char reason[128] = {0};
  if (slosDep2Mesg(ctx.osError, reason, sizeof reason) != 1)
    std::snprintf(reason, sizeof reason, "error %u", ctx.osError);
  if (packedName)
    std::fprintf(stderr, "zepcat: %s: not written: %s: %s: %s\n",
                 zepcatShownName(packedName).c_str(), zepcatShownName(path.c_str()).c_str(),
                 ctx.errorText, reason);
  else
    std::fprintf(stderr, "zepcat: %s: %s: %s\n", zepcatShownName(path.c_str()).c_str(),
                 ctx.errorText, reason);
}

// Creates dir and the directories above it that are missing.
bool makeDirectoryPath(const std::string &dir)
{
  for (size_t i = 1; i <= dir.size(); ++i)
  {
    if (i < dir.size() && dir[i] != '/' && dir[i] != ZEP_SEPARATOR)
      continue;
    OsErrorContext ctx{};
    const std::string prefix = dir.substr(0, i);
    if (SlfIsDirectory(prefix.c_str()))
      continue;
    if (SlfMakeDirectory(prefix.c_str(), &ctx) != 0)
    {
      reportFailure(prefix, ctx);
      return false;
    }
  }
  return true;
}

} // namespace

int zepcatExtract(const zepLib *lib, const char *dir, bool force)
{
  std::fflush(stdout);
  std::string top = dir;
  while (top.size() > 1 && (top.back() == '/' || top.back() == ZEP_SEPARATOR))
    top.pop_back();
  if (!makeDirectoryPath(top))
    return 1;
  int status = 0;
  const ub4 n = zepLibFileCount(lib);
  for (ub4 i = 0; i < n; ++i)
  {
    const char *name = zepLibFileName(lib, i);
    ub4 size = 0;
    const ub1 *bytes = zepLibFileBytes(lib, i, &size);
    std::vector<std::string> parts;
    const char *why = nullptr;
    if (!name || !bytes)
    {
      std::fprintf(stderr, "zepcat: record %u cannot be read\n", i);
      status = 1;
      continue;
    }
    if (!safeParts(name, &parts, &why))
    {
      std::fprintf(stderr, "zepcat: %s: not written: %s\n", zepcatShownName(name).c_str(), why);
      status = 1;
      continue;
    }
    // Every directory on the way is made here, and none may be a link:
    // a link would take the file out of the directory.
    std::string path = top;
    bool placed = true;
    for (size_t k = 0; placed && k < parts.size(); ++k)
    {
      path += ZEP_SEPARATOR;
      path += parts[k];
      if (k + 1 == parts.size())
        break;
      OsErrorContext ctx{};
      if (SlfIsLink(path.c_str()))
      {
        std::fprintf(stderr, "zepcat: %s: not written: %s is a link and would lead out of %s\n",
                     zepcatShownName(name).c_str(), zepcatShownName(path.c_str()).c_str(),
                     zepcatShownName(top.c_str()).c_str());
        placed = false;
      }
      else if (SlfMakeDirectory(path.c_str(), &ctx) != 0)
      {
        reportFailure(path, ctx, name);
        placed = false;
      }
    }
    if (!placed)
    {
      status = 1;
      continue;
    }
    OsErrorContext ctx{};
    const sb4 rc = SlfWriteWhole(path.c_str(), bytes, size, force ? 1 : 0, &ctx);
    if (rc == 1)
    {
      std::fprintf(stderr, "zepcat: %s: exists; not overwritten (-f overwrites)\n",
                   zepcatShownName(path.c_str()).c_str());
      status = 1;
    }
    else if (rc != 0)
    {
      reportFailure(path, ctx, name);
      status = 1;
    }
  }
  return status;
}
