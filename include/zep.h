/*
 * zep.h - public header of the ZEP runtime library.
 *
 * Two kinds of code include this file. The sources that "tarvek -c" generates
 * need the basic types, ZEP_ERROR, the callback type and ZEPSharedLibInit,
 * through which a data library hands its look-up to the runtime. Programs that
 * read packed files (zepcat, clients) use the data-library API at the end.
 * The header is plain C and compiles as C and as C++. ZEP_VELMAR is its
 * include guard: the generated text tests it before including this file.
 */
#ifndef ZEP_VELMAR
#define ZEP_VELMAR

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32) && defined(ZEP_BUILDING_DLL)
#define ZEP_API __declspec(dllexport) /* the build of ZEP.dll itself */
#elif defined(_WIN32)
#define ZEP_API __declspec(dllimport)
#else
#define ZEP_API __attribute__((visibility("default")))
#endif

typedef unsigned char ub1;
typedef unsigned short ub2;
typedef unsigned int ub4;
typedef signed int sb4;
typedef int sword;
typedef void dvoid;
typedef ub1 veltext;

#define ZEP_SUCCESS 0
#define ZEP_ERROR (-1)

/* The look-up a data library registers: the bytes of the packed file named
 * fname and its size through fsize, or null. Called with a non-zero *fsize it
 * returns the library's pair of time-zone file names instead. */
typedef const ub1 *(*ZEPEnvCallbackType)(veltext *fname, ub4 *fsize);

/* Called by a data library's initialisation: records its look-up. */
ZEP_API sword ZEPSharedLibInit(dvoid *metaCtx, dvoid *libCtx, ub4 argfmt,
                               sword argc, dvoid *argv[],
                               ZEPEnvCallbackType lookup);

#if !defined(_WIN32) && !defined(stricmp)
/* ASCII case-insensitive comparison, both letters taken in lower case. The
 * store phase orders the records by exactly this comparison. */
static inline int zep_stricmp(const char *a, const char *b)
{
  const unsigned char *p = (const unsigned char *)a;
  const unsigned char *q = (const unsigned char *)b;
  for (;; ++p, ++q)
  {
    int x = (*p >= 'A' && *p <= 'Z') ? *p + 32 : *p;
    int y = (*q >= 'A' && *q <= 'Z') ? *q + 32 : *q;
    if (x != y || x == 0)
      return x - y;
  }
}
#define stricmp zep_stricmp
#endif

/* Data-library API. zepDataOpen loads a packed data library, by path when
 * path is not null, otherwise lib<prefix>.so (<prefix>.dll on Windows)
 * through the dynamic loader (prefix "zepei" when null), and runs its
 * <prefix>Init. It returns 0, or a non-zero code with a message in msg. The
 * other calls read the library that was opened last. */
ZEP_API sword zepDataOpen(const char *path, const char *prefix, char *msg,
                          size_t msglen);
ZEP_API ub4 zepDataFileCount(void);
ZEP_API const char *zepDataFileName(ub4 index);
ZEP_API const ub1 *zepDataFind(const char *name, ub4 *size);

#ifdef __cplusplus
}
#endif

#endif /* ZEP_VELMAR */
