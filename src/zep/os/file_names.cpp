// Splitting a path into its parts (Slfpfn), the same on every platform but
// for the separators: the native one, the other one where the platform takes
// it, and on Windows a drive's colon before the name.
#include "internal.h"

#include <cstring>

namespace
{
void copyPart(char *to, const char *from, size_t length)
{
  if (!to)
    return;
  if (length > 254)
    length = 254;
  std::memcpy(to, from, length);
  to[length] = 0;
}

bool endsDirectoryPart(const char *path, const char *p)
{
  if (*p == ZEP_SEPARATOR || (ZEP_ALT_SEPARATOR != 0 && *p == ZEP_ALT_SEPARATOR))
    return true;
#if defined(_WIN32)
  return *p == ':' && p == path + 1;
#else
  (void)path;
  return false;
#endif
}
} // namespace

extern "C" sword Slfpfn(char *name, char *directory, char *extension, char *version,
                        const char *path, int, int)
{
  const char *base = path;
  for (const char *p = path; *p; ++p)
    if (endsDirectoryPart(path, p))
      base = p + 1;
  const char *dot = std::strrchr(base, '.');
  copyPart(directory, path, size_t(base - path));
  copyPart(name, base, dot ? size_t(dot - base) : std::strlen(base));
  copyPart(extension, dot ? dot + 1 : "", dot ? std::strlen(dot + 1) : 0);
  copyPart(version, "", 0);
  return 0;
}
