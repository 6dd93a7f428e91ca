// zepcat -x: the packed files written back out under a directory.
#include "zepcat.h"

#include "zep_tool_api.h"

#include <cstdio>
#include <map>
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
                 zepcatShownName(packedName).c_str(),
                 zepcatShownName(path.c_str()).c_str(), ctx.errorText, reason);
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

// The files this run wrote, by their identity (volume and file number), and
// the packed name each holds.
using Written = std::map<std::pair<sb8, sb8>, const char *>;

// The packed name of the file this run wrote that has the given identity,
// or null.
const char *writtenAs(const Written &written, sb8 volume, sb8 number)
{
  const auto found = written.find({volume, number});
  return found == written.end() ? nullptr : found->second;
}

// The packed file whose name lands on a file this run wrote for another
// name (one file under two spellings: letter case, a short 8.3 name) is
// named with the other, and not written.
bool landsOnWritten(SlfHeldDir *dir, const std::string &leaf, const char *name,
                    const Written &written)
{
  sb8 volume = 0, number = 0;
  OsErrorContext ctx{};
  if (SlfFileIdentityAt(dir, leaf.c_str(), &volume, &number, &ctx) != 0)
    return false;
  const char *other = writtenAs(written, volume, number);
  if (!other)
    return false;
  std::fprintf(stderr,
               "zepcat: %s: not written: it names the file just written for %s (the file "
               "system takes both names for one file)\n",
               zepcatShownName(name).c_str(), zepcatShownName(other).c_str());
  return true;
}

// A part that Windows would change or take for a device, where the files
// are written on Windows: the file would land under another name.
bool windowsRefuses(const std::vector<std::string> &parts, const char *name)
{
#if defined(_WIN32)
  for (const std::string &part : parts)
    if (const char *why = SlfWindowsNameProblem(part.c_str()))
    {
      std::fprintf(stderr, "zepcat: %s: not written: %s: %s\n",
                   zepcatShownName(name).c_str(), zepcatShownName(part.c_str()).c_str(),
                   why);
      return true;
    }
#else
  (void)parts;
  (void)name;
#endif
  return false;
}

// Holds each directory of parts but the last below top, made where missing;
// none may be a link, which would take the file out of top. false, with
// the failure said, when one cannot be held.
bool holdDirectories(SlfHeldDir *top, const std::vector<std::string> &parts,
                     const char *name, std::vector<SlfHeldDir *> *held)
{
  SlfHeldDir *at = top;
  for (size_t k = 0; k + 1 < parts.size(); ++k)
  {
    OsErrorContext ctx{};
    SlfHeldDir *next = SlfDirHoldAt(at, parts[k].c_str(), 1, &ctx);
    if (!next)
    {
      const std::string path = std::string(SlfHeldPath(at)) + ZEP_SEPARATOR + parts[k];
      if (ctx.errorCode == ZEP_LINK_REFUSED)
        std::fprintf(stderr,
                     "zepcat: %s: not written: %s is a link and would lead out of %s\n",
                     zepcatShownName(name).c_str(), zepcatShownName(path.c_str()).c_str(),
                     zepcatShownName(SlfHeldPath(top)).c_str());
      else
        reportFailure(path, ctx, name);
      return false;
    }
    held->push_back(next);
    at = next;
  }
  return true;
}

void releaseAll(std::vector<SlfHeldDir *> *held)
{
  while (!held->empty())
  {
    SlfDirRelease(held->back());
    held->pop_back();
  }
}

// Writes one packed file below top: 0, or 1 with the failure said.
int writeOne(SlfHeldDir *top, const char *name, const ub1 *bytes, ub4 size, bool force,
             Written *written)
{
  std::vector<std::string> parts;
  const char *why = nullptr;
  if (!safeParts(name, &parts, &why))
  {
    std::fprintf(stderr, "zepcat: %s: not written: %s\n", zepcatShownName(name).c_str(),
                 why);
    return 1;
  }
  if (windowsRefuses(parts, name))
    return 1;
  std::vector<SlfHeldDir *> held;
  if (!holdDirectories(top, parts, name, &held))
  {
    releaseAll(&held);
    return 1;
  }
  SlfHeldDir *dir = held.empty() ? top : held.back();
  const std::string &leaf = parts.back();
  const std::string path = std::string(SlfHeldPath(dir)) + ZEP_SEPARATOR + leaf;
  int status = 0;
  if (landsOnWritten(dir, leaf, name, *written))
    status = 1;
  else
  {
    sb8 volume = 0, number = 0;
    OsErrorContext ctx{};
    const sb4 rc = SlfWriteWholeAt(dir, leaf.c_str(), bytes, size, force ? 1 : 0, &volume,
                                   &number, &ctx);
    if (rc == 0)
      (*written)[{volume, number}] = name;
    else if (rc == 1 && !landsOnWritten(dir, leaf, name, *written))
      std::fprintf(stderr, "zepcat: %s: exists; not overwritten (-f overwrites)\n",
                   zepcatShownName(path.c_str()).c_str());
    else if (rc != 1)
      reportFailure(path, ctx, name);
    status = rc == 0 ? 0 : 1;
  }
  releaseAll(&held);
  return status;
}

} // namespace

// Every step below DIR starts from a directory held open, never from a path
// resolved again: a directory renamed or swapped for a link while -x runs
// cannot send a file out of DIR.
int zepcatExtract(const zepLib *lib, const char *dir, bool force)
{
  std::fflush(stdout);
  std::string topPath = dir;
  while (topPath.size() > 1 && (topPath.back() == '/' || topPath.back() == ZEP_SEPARATOR))
    topPath.pop_back();
  if (!makeDirectoryPath(topPath))
    return 1;
  OsErrorContext ctx{};
  SlfHeldDir *top = SlfDirHold(topPath.c_str(), &ctx);
  if (!top)
  {
    reportFailure(topPath, ctx);
    return 1;
  }
  int status = 0;
  Written written;
  const ub4 n = zepLibFileCount(lib);
  for (ub4 i = 0; i < n; ++i)
  {
    const char *name = zepLibFileName(lib, i);
    ub4 size = 0;
    const ub1 *bytes = zepLibFileBytes(lib, i, &size);
    if (!name || !bytes)
    {
      std::fprintf(stderr, "zepcat: record %u cannot be read\n", i);
      status = 1;
      continue;
    }
    if (writeOne(top, name, bytes, size, force, &written) != 0)
      status = 1;
  }
  SlfDirRelease(top);
  return status;
}
