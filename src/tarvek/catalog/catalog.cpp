// The Catalog and its filter.
#include "catalog/catalog.h"

#include "base/error_context.h"
#include "catalog/exclude.h"

#include <cstring>

namespace
{
// One word of a pattern against the path N; P is m bytes long.
bool wordAccepts(const char *path, size_t n, const char *p, size_t m)
{
  if (m == 0)
    return true;
  if (n < m)
    return false;
  size_t d = lstss(p, m, ".", 1);
  if (d > 0 && p[d - 1] == '*')
  {
    // prefix*.ext: the path ends in P[d..m) and its file name, the part after
    // the last separator before that ending, begins with P[0..d-1).
    size_t tail = m - d;
    if (std::memcmp(path + n - tail, p + d, tail) != 0)
      return false;
    size_t end = n - tail;
    size_t start = end;
    while (start > 0 && path[start - 1] != ZEP_SEPARATOR)
      --start;
    return end - start >= d - 1 && std::memcmp(path + start, p, d - 1) == 0;
  }
  return std::memcmp(path + n - m, p, m) == 0;
}
} // namespace

bool tarvekPatternAccepts(const char *path, const char *pattern)
{
  if (!pattern || !*pattern)
    return true;
  const size_t n = std::strlen(path);
  bool anyWord = false;
  for (const char *w = pattern; *w;)
  {
    if (*w == ' ')
    {
      ++w;
      continue;
    }
    const char *e = std::strchr(w, ' ');
    size_t m = e ? size_t(e - w) : std::strlen(w);
    anyWord = true;
    if (wordAccepts(path, n, w, m))
      return true;
    w += m;
  }
  return !anyWord; // a pattern of blanks alone names no extension
}

int tarvekFilterFile(const char *path, const char *pattern, const SlfDirEntry *entry,
                     Catalog *catalog)
{
  if (!tarvekPatternAccepts(path, pattern) || tarvekExcluded(path))
    return 0;
  if (catalog->count >= TARVEK_MAX_FILES)
    tarvekFail("Error: Number of files exceeds the maximum of %d\n",
               int(TARVEK_MAX_FILES));
  size_t length = std::strlen(path);
  char *copy = static_cast<char *>(ss_mem_alc(length + 1));
  if (!copy)
    tarvekFail("Error: SlmMalloc failed in tarvekFilterFile for file name %s\n", path);
  std::memcpy(copy, path, length + 1);
  catalog->names[catalog->count] = copy;
  catalog->sizes[catalog->count] = entry->size;
  catalog->regular[catalog->count] = (entry->flags & SLF_REGULAR_FLAG) != 0;
  ++catalog->count;
  return 1;
}

namespace
{
// The size of a file too large for the Catalog's 32-bit size field, for
// which the reader gives 0xFFFFFFFF: measured again; -1 when that fails.
long long fullSize(const char *path)
{
  OsErrorContext ctx;
  tarvekClearError(&ctx);
  SlfFile *file = SlfFopen(path, 0, 0, SLF_OPEN_READ, 0, &ctx, 0);
  if (!file)
    return -1;
  sb8 end = -1;
  if (SlfFseekn(file, SLF_SEEK_END, 0, 0, &ctx, 0) == 0)
    end = SlfFtelln(file, &ctx, 0);
  SlfFclose(file, &ctx, 0);
  return end;
}
} // namespace

void tarvekListCatalog(const Catalog *catalog)
{
  slzprintf("\nThe catalog has %d entries.\n", int(catalog->count));
  for (ub4 i = 0; i < catalog->count; ++i)
  {
    // A file of 4 GiB or more is listed with its real size, not as -1.
    if (catalog->sizes[i] == 0xFFFFFFFFu)
      slzprintf("%-10d:%-10lld %s\n", int(i), fullSize(catalog->names[i]),
                catalog->names[i]);
    else
      slzprintf("%-10d:%-10d %s\n", int(i), int(catalog->sizes[i]), catalog->names[i]);
  }
}

Catalog *tarvekAllocCatalog()
{
  return static_cast<Catalog *>(ss_mem_alc(sizeof(Catalog)));
}

void tarvekFreeCatalog(Catalog *catalog)
{
  for (ub4 i = 0; i < catalog->count; ++i)
    ss_mem_fre(catalog->names[i]);
  ss_mem_fre(catalog);
}
