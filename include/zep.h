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
ZEP_API sword ZEPSharedLibInit(dvoid *metaCtx, dvoid *libCtx, ub4 argfmt, sword argc,
                               dvoid *argv[], ZEPEnvCallbackType lookup);

/* ASCII case-insensitive comparison, both letters taken in lower case. The
 * store phase orders the records by exactly this comparison, and the runtime
 * checks and searches them by it. */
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
#if !defined(_WIN32) && !defined(stricmp)
/* The generated look-up calls stricmp, which the C library of Windows has. */
#define stricmp zep_stricmp
#endif

/* ZEP_DATA_LIBRARY, defined as the symbol prefix ("zepei", or empty) by the
 * build of a data library's generated source, makes that source a library
 * every linker can use:
 * - the functions the runtime looks up are exported however the library is
 *   linked (MSVC-style linkers export nothing unasked, and ELF builds with
 *   hidden visibility neither);
 * - on Windows the library needs no C runtime: stricmp, bsearch and assert
 *   are this header's own, so it imports nothing but ZEP.dll, works beside
 *   any C runtime and builds without the C runtime's headers when the build
 *   also defines VELSTDLIB, VELSTRING and VELASSERT;
 * - the generated text's unused buffer and old-style definition do not stop
 *   a build with warnings as errors. */
#ifdef ZEP_DATA_LIBRARY
#define ZEP_PASTE_(a, b) a##b
#define ZEP_PASTE(a, b) ZEP_PASTE_(a, b)
/* A build that exports the functions through a .def file of its own may
 * define ZEP_DATA_EXPORT empty. */
#ifndef ZEP_DATA_EXPORT
#ifdef _WIN32
#define ZEP_DATA_EXPORT __declspec(dllexport)
#else
#define ZEP_DATA_EXPORT __attribute__((visibility("default")))
#endif
#endif
ZEP_DATA_EXPORT sword ZEP_PASTE(ZEP_DATA_LIBRARY, Init)(dvoid *metaCtx, dvoid *libCtx,
                                                        ub4 argfmt, sword argc,
                                                        dvoid *argv[]);
ZEP_DATA_EXPORT ub4 ZEP_PASTE(ZEP_DATA_LIBRARY, GetNumFiles)(void);
ZEP_DATA_EXPORT const veltext *ZEP_PASTE(ZEP_DATA_LIBRARY, GetFileName)(ub4 i);
ZEP_DATA_EXPORT const ub1 *ZEP_PASTE(ZEP_DATA_LIBRARY, GetFileBuffer)(veltext *fname,
                                                                      ub4 *fsize);
/* Its unused buffer would otherwise get a stack check, which needs the C
 * runtime; nothing is ever written there. */
/* clang-format off */
#if defined(_MSC_VER)
__declspec(safebuffers)
#endif
ZEP_DATA_EXPORT void ZEP_PASTE(ZEP_DATA_LIBRARY, InitSrcOff)(void);
/* clang-format on */

#ifdef _WIN32
/* The binary search of the generated look-up, as the C library's bsearch. */
static inline void *zep_bsearch(const void *key, const void *base, size_t count,
                                size_t size, int (*compare)(const void *, const void *))
{
  const unsigned char *low = (const unsigned char *)base;
  while (count > 0)
  {
    const unsigned char *middle = low + (count / 2) * size;
    int order = compare(key, middle);
    if (order == 0)
      return (void *)middle;
    if (order > 0)
    {
      low = middle + size;
      count -= count / 2 + 1;
    }
    else
      count /= 2;
  }
  return NULL;
}
#undef bsearch
#define bsearch zep_bsearch
#undef stricmp
#define stricmp zep_stricmp
/* The runtime checks every record against the buffer before it registers
 * the look-up, so the generated bounds checks have nothing left to catch. */
#undef assert
#define assert(condition) ((void)0)
#endif

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#pragma clang diagnostic ignored "-Wunused-variable"
#pragma clang diagnostic ignored "-Wdeprecated-non-prototype"
#pragma clang diagnostic ignored "-Wold-style-definition"
#pragma clang diagnostic ignored "-Wstrict-prototypes"
#elif defined(_MSC_VER)
#pragma warning(disable : 4101 4131)
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wold-style-definition"
#pragma GCC diagnostic ignored "-Wstrict-prototypes"
#endif
#endif /* ZEP_DATA_LIBRARY */

/* Data-library API. A program reads packed files through handles, any
 * number of libraries open at once (also several with the same prefix, each
 * from its own path); the zepData calls further down read the library opened
 * last and are kept for programs written before the handles.
 *
 * zepLibOpen loads a packed data library, by path when path is not null,
 * otherwise lib<prefix>.so (<prefix>.dll on Windows) through the dynamic
 * loader (prefix "zepei" when null), and runs its <prefix>Init. Before it
 * runs any code of the library it checks the library file - every part the
 * loader acts on lies inside the file (headers, segments, the dynamic section
 * and its entries, every relocation's target inside a writable segment,
 * symbol, hash and string tables; on Windows the section table and the
 * import, export, relocation and TLS directories) - and the whole image: the header,
 * every record's name and contents inside the buffer, the names in the order
 * the look-up's binary search needs, the store version. It returns 0 with the
 * handle in *lib, or one of the codes below with a message in msg naming what
 * is wrong and *lib null. A library asked for by name is looked for along
 * the loader's own order (POSIX: DT_RPATH, non-empty LD_LIBRARY_PATH,
 * DT_RUNPATH, the loader's cache, the system directories), and the file
 * found is the file checked and then loaded by its full path. On Linux the
 * file is opened once: the loader is given that very file (by its open
 * descriptor), so a path switched to another file between the check and the
 * load is never loaded unchecked, and a handle reads the file it checked even
 * when an older library at the same path is still loaded (one replaced by
 * rename while a handle on it is open): the new file is loaded beside it, or
 * the open fails with ZEP_DATA_NOT_LOADED saying why. In LD_LIBRARY_PATH,
 * $ORIGIN and ${ORIGIN} stand for the program's directory and $PLATFORM for
 * the processor's name, as for the loader; an entry holding $LIB is passed
 * over. Damage to the library's code cannot be checked: a
 * program that loads a library it does not trust should use zepLibMap.
 *
 * zepLibMap opens the same library for reading only: it maps the file
 * read-only, finds the image through the file's own ELF or PE headers, runs
 * the same image check and answers look-ups itself. No code of the library
 * ever runs and the loader never sees the file, so a damaged or hostile
 * library cannot crash the caller or run code in it. Same arguments, same
 * codes (ZEP_DATA_NO_INIT and ZEP_DATA_INIT_FAILED never occur). The check
 * holds for the file as it was when it was mapped: the mapping shows the
 * file as it is, so a program that rewrites the file in place while the
 * handle is open (cp over it, truncate) makes later reads return the new
 * bytes, or raise a memory fault (SIGBUS or SIGSEGV; on Windows an in-page
 * error or access violation) when the file was cut short or a record now
 * points outside it. tarvek -s never changes a library in place: it renames
 * a new file over it, and an open handle goes on reading the old file.
 * zepcat reports such a fault as "zepcat: <file> changed while it was being
 * read", status 1.
 *
 * zepLibFileCount and zepLibFileName give the files in library order (null
 * past the last one); zepLibFind gives a file's bytes and size, or null,
 * ignoring letter case and taking '/' and '\' alike, as the library's own
 * look-up does. The bytes and names stay valid until zepLibClose, which
 * leaves every other handle working. A null handle reads as an empty
 * library. lfvinit, which loads libzepei.so (zepei.dll on Windows) for the
 * virtual file system, returns the same codes (0 also when there is no such
 * library).
 *
 * Threads: every call of this API may run in several threads at once -
 * opens (zepLibOpen, zepLibMap, zepDataOpen, lfvinit), the reading calls on
 * any handles, the zepData calls, and zepLibClose of different handles; a
 * library's <prefix>Init runs once per loaded module, under a lock. The one
 * thing a program must not do is close a handle while another thread still
 * uses it or the bytes it gave. A zepData call reads the library current
 * when it starts; another thread's zepDataOpen changes the current library
 * for the calls that follow. */
/* clang-format off */
#define ZEP_DATA_NOT_LOADED 1   /* missing, not a regular file, or refused by the loader */
#define ZEP_DATA_NO_INIT 2      /* <prefix>Init, GetNumFiles or GetFileName not exported
                                   (some of them, or all in a library with an image):
                                   linked without the generated exports (ZEP_DATA_LIBRARY) */
#define ZEP_DATA_INIT_FAILED 3  /* <prefix>Init refused its image or registered nothing */
#define ZEP_DATA_NOT_FILLED 4   /* store version 0: no store phase ever ran on it */
#define ZEP_DATA_DAMAGED 6      /* damaged library file or image, or a store of another runtime */
#define ZEP_DATA_NOT_DATA_LIBRARY 7 /* a library, but no tarvek data library (of that prefix) */
/* clang-format on */
typedef struct zepLib zepLib;
ZEP_API sword zepLibOpen(const char *path, const char *prefix, zepLib **lib, char *msg,
                         size_t msglen);
ZEP_API sword zepLibMap(const char *path, const char *prefix, zepLib **lib, char *msg,
                        size_t msglen);
ZEP_API ub4 zepLibFileCount(const zepLib *lib);
ZEP_API const char *zepLibFileName(const zepLib *lib, ub4 index);
ZEP_API const ub1 *zepLibFind(const zepLib *lib, const char *name, ub4 *size);
/* The bytes and size of the file at that index, or null past the last one:
 * what zepLibFind gives for its name, without a search. */
ZEP_API const ub1 *zepLibFileBytes(const zepLib *lib, ub4 index, ub4 *size);
/* Looks up every file of the library by its own name and checks that the
 * look-up gives that record's contents: 0 with a short summary in msg,
 * ZEP_DATA_DAMAGED with the first record that fails, or ZEP_DATA_NOT_LOADED
 * for a null handle. */
ZEP_API sword zepLibCheck(const zepLib *lib, char *msg, size_t msglen);
ZEP_API void zepLibClose(zepLib *lib);

/* The library opened last: zepDataOpen opens a library as zepLibOpen does
 * and makes it the one the calls below read (on failure the one before stays
 * current). A library opened earlier stays loaded, so what was read from it
 * stays valid. zepDataCheck is zepLibCheck on the current library. */
ZEP_API sword zepDataOpen(const char *path, const char *prefix, char *msg, size_t msglen);
ZEP_API ub4 zepDataFileCount(void);
ZEP_API const char *zepDataFileName(ub4 index);
ZEP_API const ub1 *zepDataFind(const char *name, ub4 *size);
ZEP_API sword zepDataCheck(char *msg, size_t msglen);

#ifdef __cplusplus
}
#endif

#endif /* ZEP_VELMAR */
