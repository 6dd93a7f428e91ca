// zepcat --compare: a library against the tree it was packed from. The tree
// is walked by the very code of "tarvek -d" (the catalog and walker of the
// tool, linked in), so the names compared are the names a store would pack.
#include "zepcat.h"

#include "base/error_context.h"
#include "base/home.h"
#include "catalog/exclude.h"
#include "catalog/walker.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Where a name is found: in the tree, in the library (at that index), or
// on both sides.
struct Where
{
  bool inTree = false;
  bool inLibrary = false;
  ub4 index = 0;
};
using Names = std::map<std::string, Where>; // in byte order

enum class Same
{
  yes,
  no,
  error
};

// The file's bytes against the packed ones, read in blocks.
Same sameBytes(const std::string &path, const ub1 *packed, ub4 packedSize)
{
  OsErrorContext ctx{};
  const sword kind = SlfFileKind(path.c_str(), &ctx);
  if (kind != SLF_KIND_REGULAR)
  {
    std::fprintf(stderr, "zepcat: %s: %s, not a regular file\n", path.c_str(),
                 SlfFileKindText(kind));
    return Same::error;
  }
  SlfFile *file = SlfFopen(path.c_str(), 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  if (!file)
  {
    std::fprintf(stderr, "zepcat: %s: %s\n", path.c_str(), ctx.errorText);
    return Same::error;
  }
  std::vector<ub1> block(1 << 16);
  size_t at = 0;
  Same result = Same::yes;
  for (;;)
  {
    const sb4 got = SlfFread(file, block.data(), ub4(block.size()), &ctx, 0);
    if (got < 0)
    {
      std::fprintf(stderr, "zepcat: %s: %s\n", path.c_str(), ctx.errorText);
      result = Same::error;
      break;
    }
    if (got == 0)
    {
      if (at != packedSize)
        result = Same::no;
      break;
    }
    if (size_t(got) > packedSize - at ||
        std::memcmp(block.data(), packed + at, size_t(got)) != 0)
    {
      result = Same::no;
      break;
    }
    at += size_t(got);
  }
  SlfFclose(file, &ctx, 0);
  return result;
}

// Enters home for the walk, with VELMAR_HOME naming it: false after a
// message.
bool enterHome(const char *home)
{
  OsErrorContext ctx{};
  if (slzchdir(home, &ctx) != 0)
  {
    std::fprintf(stderr, "zepcat: %s: cannot enter the directory\n", home);
    return false;
  }
  // The time-zone files come from the home being compared: once inside it,
  // "." names it whether it was given as an absolute or a relative path.
  if (slzsetevar(TARVEK_HOME_VARIABLE, ".") != 0)
  {
    std::fprintf(stderr, "zepcat: cannot set VELMAR_HOME\n");
    return false;
  }
  return true;
}

// Walks the dir list as "tarvek -d" does and marks every name found in the
// tree: false when the walk failed (it said why).
bool walkTree(const char *pathList, const char *extensions,
              const std::vector<std::string> &excludes, Names *names)
{
  tarvekSetExcludes(excludes);
  // What the walk reports goes to standard error, and a walk that fails
  // ends zepcat with the status of an error.
  std::fflush(stdout);
  tarvekSendFailuresToStderr(2);
  Catalog *catalog = tarvekAllocCatalog();
  if (!catalog)
  {
    std::fprintf(stderr, "zepcat: out of memory\n");
    return false;
  }
  static char list[TARVEK_MAX_FILENAME];
  std::snprintf(list, sizeof list, "%s", pathList);
  tarvekWalkPathList(list, extensions, catalog);
  const bool walked = tarvekErrorCount() == 0;
  for (ub4 i = 0; walked && i < catalog->count; ++i)
    (*names)[catalog->names[i]].inTree = true;
  tarvekFreeCatalog(catalog);
  return walked;
}

// One line per name that differs: "+" only in the tree, "-" only in the
// library, "M" other bytes. 0 the same, 1 different, 2 a file unread.
int printDifferences(const zepLib *lib, const Names &names)
{
  int status = 0;
  for (const auto &[name, where] : names)
  {
    char mark = 0;
    if (!where.inLibrary)
      mark = '+';
    else if (!where.inTree)
      mark = '-';
    else
    {
      ub4 size = 0;
      const ub1 *bytes = zepLibFileBytes(lib, where.index, &size);
      const Same same = sameBytes(name, bytes, size);
      if (same == Same::error)
        return 2;
      if (same == Same::no)
        mark = 'M';
    }
    if (mark)
    {
      std::printf("%c %s\n", mark, zepcatShownName(name.c_str()).c_str());
      status = 1;
    }
  }
  return status;
}

} // namespace

int zepcatCompare(const zepLib *lib, const char *home, const char *pathList,
                  const char *extensions, const std::vector<std::string> &excludes)
{
  if (std::strlen(pathList) >= TARVEK_MAX_FILENAME ||
      (extensions && std::strlen(extensions) >= TARVEK_MAX_FILENAME))
  {
    std::fprintf(stderr,
                 "zepcat: the dir list and the extension list must be shorter "
                 "than %zu bytes\n",
                 TARVEK_MAX_FILENAME);
    return 2;
  }
  Names names;
  if (!enterHome(home) || !walkTree(pathList, extensions, excludes, &names))
    return 2;
  for (ub4 i = 0; i < zepLibFileCount(lib); ++i)
  {
    Where &where = names[zepLibFileName(lib, i)];
    // A name packed twice is compared with its first record.
    if (!where.inLibrary)
      where.index = i;
    where.inLibrary = true;
  }
  return printDifferences(lib, names);
}
