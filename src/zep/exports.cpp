// What a data library must export: the functions the runtime looks up by
// name when it opens one (<prefix>Init, <prefix>GetNumFiles,
// <prefix>GetFileName). A library linked without them (MSVC-style linkers
// export nothing unasked, ELF builds with hidden visibility neither) is
// filled and listed like any other, and only fails when a program opens it;
// the store and zepcat -k ask here first, reading the file unloaded.
#include "internal.h"
#include "loader.h"
#include "mapped_file.h"
#include "object_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{

const char *const lookedUp[] = {"Init", "GetNumFiles", "GetFileName"};

bool endsWith(const std::string &name, const char *tail)
{
  const size_t n = std::strlen(tail);
  return name.size() >= n && name.compare(name.size() - n, n, tail) == 0;
}

// The names of the looked-up functions with this prefix that are not in
// exported, ", " between them.
std::string missingFor(const std::vector<std::string> &exported,
                       const std::string &prefix)
{
  std::string missing;
  for (const char *tail : lookedUp)
    if (std::find(exported.begin(), exported.end(), prefix + tail) == exported.end())
      missing += (missing.empty() ? "" : ", ") + prefix + tail;
  return missing;
}

// The missing names for the prefix asked for, or without one for the
// prefix whose set the exports complete best ("zepei" when no export ends
// like a looked-up function): empty when a whole set is there.
std::string missingExports(const std::vector<std::string> &exported, const char *prefix)
{
  if (prefix)
    return missingFor(exported, prefix);
  std::string best = missingFor(exported, "zepei");
  for (const std::string &name : exported)
    for (const char *tail : lookedUp)
      if (endsWith(name, tail))
      {
        const std::string found =
            missingFor(exported, name.substr(0, name.size() - std::strlen(tail)));
        if (found.size() < best.size())
          best = found;
      }
  return best;
}

} // namespace

sword ZEPLibMissingExports(const char *path, const char *prefix, char *missing,
                           size_t length)
{
  if (missing && length)
    missing[0] = 0;
  const std::string file =
      zep::moduleLocate(zep::moduleFileName(path, prefix ? prefix : "zepei"));
  zep::MappedFile mapped;
  std::string why;
  if (file.empty() || zep::mapFileReadOnly(file, &mapped, &why) != zep::MapResult::mapped)
    return 0;
  std::vector<std::string> exported;
  bool known = false;
  const sword rc = zep::objectExports(mapped.bytes, mapped.size, &exported, &known, &why);
  zep::unmapFile(&mapped);
  if (rc != 0 || !known)
    return 0;
  const std::string names = missingExports(exported, prefix);
  if (names.empty())
    return 0;
  if (missing && length)
  {
    const size_t n = std::min(names.size(), length - 1);
    std::memcpy(missing, names.data(), n);
    missing[n] = 0;
  }
  return ZEP_DATA_NO_INIT;
}
