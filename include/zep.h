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
 * <prefix>Init. A library asked for by name is looked for along the loader's
 * own order (POSIX: DT_RPATH, non-empty LD_LIBRARY_PATH, DT_RUNPATH, the
 * loader's cache, the system directories), and the file found is the file
 * checked and then loaded by its full path. Before it runs any code of the
 * library it checks the library file - every part the loader acts on lies
 * inside the file (headers, segments, the dynamic section and its entries,
 * every relocation's target inside a writable segment, symbol, hash and
 * string tables; on Windows the section table and the import, export,
 * relocation and TLS directories) - and, once it is mapped, the whole image:
 * the header, every record's name and contents inside the buffer, the names
 * in the order the look-up's binary search needs, the store version. Damage
 * to the library's code cannot be checked: code that was changed may still
 * crash the process that loads it (zepcat -k loads it in a child process and
 * reports such a crash).
 * It returns 0, or one of the codes below with a message in msg naming what
 * is wrong. lfvinit, which loads libzepei.so (zepei.dll on Windows) for the
 * virtual file system, returns the same codes (0 also when there is no such
 * library). The other calls read the library that was opened last. */
#define ZEP_DATA_NOT_LOADED 1   /* missing, not a regular file, or refused by the loader */
#define ZEP_DATA_NO_INIT 2      /* <prefix>Init, GetNumFiles or GetFileName missing */
#define ZEP_DATA_INIT_FAILED 3  /* <prefix>Init refused its image or registered nothing */
#define ZEP_DATA_NOT_FILLED 4   /* store version 0: no store phase ever ran on it */
#define ZEP_DATA_DAMAGED 6      /* damaged library file or image, or a store of another runtime */
ZEP_API sword zepDataOpen(const char *path, const char *prefix, char *msg,
                          size_t msglen);
ZEP_API ub4 zepDataFileCount(void);
ZEP_API const char *zepDataFileName(ub4 index);
ZEP_API const ub1 *zepDataFind(const char *name, ub4 *size);
/* Looks up every file of the open library by its own name and checks that
 * the look-up gives that record's contents: 0 with a short summary in msg,
 * ZEP_DATA_DAMAGED with the first record that fails, or ZEP_DATA_NOT_LOADED
 * when no library is open. */
ZEP_API sword zepDataCheck(char *msg, size_t msglen);

#ifdef __cplusplus
}
#endif

#endif /* ZEP_VELMAR */
