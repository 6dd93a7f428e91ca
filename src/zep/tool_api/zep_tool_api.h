/*
 * zep_tool_api.h - the ZEP runtime library as the tool sees it: the
 * interface that tarvek and zepcat call and that is never installed (a data
 * library's builder and a client see include/zep.h alone).
 *
 * Every console, exit, memory, file, directory, environment, host and
 * time-zone operation of tarvek goes through the calls declared here; the tool
 * includes nothing else of the platform. The library behind them (libzep) is
 * the only place that talks to the operating system, so another platform is
 * another implementation of src/zep alone. All calls have C linkage.
 */
#ifndef TARVEK_ZEP_TOOL_API_H
#define TARVEK_ZEP_TOOL_API_H

#include <zep.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long long sb8;

/* The path separator of this platform, and the other character that it
 * accepts in its place (0: none). Paths that the tool keeps use the first. */
#if defined(_WIN32)
#define ZEP_SEPARATOR '\\'
#define ZEP_ALT_SEPARATOR '/'
#else
#define ZEP_SEPARATOR '/'
#define ZEP_ALT_SEPARATOR 0
#endif

/* The record that file, directory and access calls fill on failure. */
typedef struct OsErrorContext
{
  sb4 errorCode;       /* 0 nothing, else one of ZEP_..._FAILED below */
  char errorText[33];  /* what failed, such as "open failed" */
  char detailText[13]; /* the runtime call */
  char extraText[162]; /* the path, when there is one */
  ub4 osError;         /* errno behind the failure */
} OsErrorContext;

/* One entry of a directory listing. */
typedef struct SlfDirEntry
{
  void *handle; /* the reader; kept here by the caller */
  ub4 reserved;
  ub4 size;       /* bytes; 0xFFFFFFFF for 4 GiB or more */
  ub4 flags;      /* SLF_DIR_FLAG, SLF_REGULAR_FLAG */
  char name[260]; /* the name without any directory part */
} SlfDirEntry;

/* clang-format off */
#define SLF_DIR_FLAG 1u     /* a directory */
#define SLF_REGULAR_FLAG 2u /* a regular file, links followed; a reader that
                               cannot tell leaves it clear */
/* clang-format on */

/* What failed, as OsErrorContext.errorCode tells it: one code for each kind
 * of failure, so that a caller tells them apart by the code alone (errorText
 * says the same in words, for people). */
/* clang-format off */
#define ZEP_INTERNAL_ERROR (-1) /* the runtime's own fault */
/* slfDirRead: the status of one entry cannot be read, or the entry leads
   back to a directory still being read ("stat failed", the only failure
   with this code); reading goes on after it. */
#define ZEP_STAT_FAILED (-5)
#define ZEP_OPEN_FAILED 2      /* a file cannot be opened or created */
#define ZEP_CLOSE_FAILED 3
#define ZEP_SEEK_FAILED 4      /* SlfFseekn, SlfFtelln */
#define ZEP_READ_FAILED 6
#define ZEP_WRITE_FAILED 7     /* a write, or the flush of written data */
#define ZEP_ACCESS_FAILED 8    /* SlfAccess: the file may not be used so */
#define ZEP_DIR_OPEN_FAILED 9  /* slfDirOpen: nothing can be listed */
#define ZEP_DIR_READ_FAILED 10 /* slfDirRead: the listing cannot go on */
#define ZEP_REPLACE_FAILED 11  /* a step of SlfReplace... or SlfWriteWhole's
                                  rename */
/* A name the reader cannot hand on: no UTF-8 form, too long for the entry,
   or one the system takes for something else (a device on Windows). */
#define ZEP_BAD_NAME 12
/* The status of a path or an open file cannot be read (SlfFileKind,
   SlfFileIdentity, SlfFkind). */
#define ZEP_KIND_FAILED 13
#define ZEP_MKDIR_FAILED 14    /* SlfMakeDirectory */
#define ZEP_CHDIR_FAILED 15    /* slzchdir */
#define ZEP_PROCESS_FAILED 16  /* slzrunself: no child started, or lost */
/* SlfDirHoldAt: the name is a symbolic link (a reparse point on Windows),
   which is never followed below a held directory. */
#define ZEP_LINK_REFUSED 17
/* clang-format on */

/* slfDirRead's results. */
#define SLF_DIR_ENTRY 0     /* the next entry is in the record */
#define SLF_DIR_END 1       /* no further entry */
#define SLF_DIR_FAILED (-1) /* ctx tells what failed */

typedef struct SlfFile SlfFile;
typedef struct SlfDir SlfDir;

/* console, exit, memory */
/* Called first by a program's main: where the command line is not UTF-8
 * already, *argv is replaced by its UTF-8 form (kept until exit), and the
 * standard streams are set to pass bytes unchanged. 0 on success, -1 when an
 * argument has no UTF-8 form. */
ZEP_API sword slzinit(int *argc, char ***argv);
ZEP_API int slzprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Flushes standard output and ends the process. When anything printed could
 * not be written (a full disk, a closed pipe), it says so on standard error
 * ("<program>: cannot write standard output: <reason>") and ends with status
 * 1 instead of 0; another status is kept. Copies begun with SlfReplaceBegin
 * and not committed are removed first. */
ZEP_API void slzexit(int status) __attribute__((noreturn));
/* For a program that reads a mapped library (zepLibMap): from now on a
 * memory fault, which is what reading a mapped file that another program cut
 * short or rewrote in place can raise (SIGBUS or SIGSEGV; on Windows an
 * in-page error or access violation), writes message and a line end to
 * standard error and ends the process with status 1 instead of a crash. */
ZEP_API void slzexitonfault(const char *message);
/* Flushes standard output: 0 when everything printed so far has been handed
 * to the system, -1 with ctx filled when some of it could not be written. */
ZEP_API sb4 slzflush(OsErrorContext *ctx);
/* Sends standard output to the file at path from now on, made new (bytes as
 * they are written): 0, or -1 with ctx filled and standard output as it
 * was. */
ZEP_API sb4 slzsetoutput(const char *path, OsErrorContext *ctx);
/* Has slzexit remove the file at path when the status it is given is not 0
 * (a build step's mark that it is done, say, which a failure must undo). */
ZEP_API void slzremoveonfailure(const char *path);
/* Runs this same program again with the arguments args (args[0] first, a
 * null pointer last), on the same standard streams, and waits for it to end,
 * at most limitSeconds seconds (0: no limit). Returns 0 with *status its
 * exit status and *crash 0, or, when it was ended by a fault, *status -1 and
 * *crash the signal (POSIX) or exception code (Windows) that ended it.
 * Returns 1 when it had not ended within the limit: it is then ended. Returns
 * -1 with ctx filled when it cannot be started. Standard output is flushed
 * first. */
ZEP_API sb4 slzrunself(const char *const *args, ub4 limitSeconds, sword *status,
                       ub4 *crash, OsErrorContext *ctx);
ZEP_API void *ss_mem_alc(size_t size);
ZEP_API void ss_mem_fre(void *block);

/* files */
/* SlfFopen's mode */
#define SLF_OPEN_READ 0   /* read an existing file */
#define SLF_OPEN_UPDATE 1 /* read and write an existing file in place */
ZEP_API SlfFile *SlfFopen(const char *path, int a, int b, int mode, int c,
                          OsErrorContext *ctx, int d);
ZEP_API sb4 SlfFclose(SlfFile *file, OsErrorContext *ctx, int a);
/* SlfFseekn's origin: where the offset counts from */
#define SLF_SEEK_START 0
#define SLF_SEEK_CURRENT 1
#define SLF_SEEK_END 2
ZEP_API sb4 SlfFseekn(SlfFile *file, int origin, sb8 offset, int a, OsErrorContext *ctx,
                      int b);
ZEP_API sb8 SlfFtelln(SlfFile *file, OsErrorContext *ctx, int a);
ZEP_API sb4 SlfFread(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx, int a);
ZEP_API sb4 SlfFwrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx,
                      int a);
/* Hands everything written to file so far to the system and starts writing
 * it to disk without waiting, so that a later flush to disk finds less to do
 * (the store flushes its copy before the rename). 0, or -1 with ctx filled
 * when the written bytes could not be handed over. */
ZEP_API sb4 SlfFwriteOut(SlfFile *file, OsErrorContext *ctx);
/* SlfAccess's mode: whether the file may be read, written (or both) */
#define SLF_ACCESS_READ 4
#define SLF_ACCESS_WRITE 2
ZEP_API sb4 SlfAccess(const char *path, int a, int mode, OsErrorContext *ctx, int b);
/* 1 when path names an existing directory (links followed), else 0 */
ZEP_API sword SlfIsDirectory(const char *path);
/* What path names, links followed, as a pair of numbers that two paths share
 * exactly when they name the same file (device and file number on POSIX).
 * 0, or -1 with ctx filled when its status cannot be read. */
ZEP_API sb4 SlfFileIdentity(const char *path, sb8 *volume, sb8 *number,
                            OsErrorContext *ctx);

/* What a path names once links are followed. Tells a caller that must only
 * open regular files what it has been given before it opens it, so that a
 * FIFO or a device never blocks or feeds it endless bytes. */
#define SLF_KIND_MISSING 0 /* nothing there, or a link that dangles */
#define SLF_KIND_REGULAR 1
#define SLF_KIND_DIRECTORY 2
#define SLF_KIND_FIFO 3
#define SLF_KIND_CHARACTER 4 /* a character device */
#define SLF_KIND_BLOCK 5     /* a block device */
#define SLF_KIND_SOCKET 6
#define SLF_KIND_OTHER 7
/* One of SLF_KIND_...; SLF_KIND_MISSING with ctx filled when the status
 * cannot be read (nothing there, a directory on the way that may not be
 * searched, a link loop). Never opens the path. */
ZEP_API sword SlfFileKind(const char *path, OsErrorContext *ctx);
/* The kind for messages, with its article: "a regular file", "a directory",
 * "a FIFO", "a character device", "a block device", "a socket", "missing",
 * "a special file". */
ZEP_API const char *SlfFileKindText(sword kind);
/* What an open file is, one of SLF_KIND_...: a caller that checked a path
 * before opening it learns here whether the path still named the same kind
 * of file when it was opened. SLF_KIND_MISSING with ctx filled when the
 * status cannot be read. */
ZEP_API sword SlfFkind(SlfFile *file, OsErrorContext *ctx);

/* Replacing a file whole, so that nobody ever sees it half-changed.
 * SlfReplaceBegin copies the regular file that path names (links followed:
 * the file they end at) into a new file beside it, ".<name>.tarvek-XXXXXX",
 * and puts the new file's path into newPath (limit bytes). The holeLength
 * bytes from holeOffset are left out of the copy where leaving them out saves
 * work (they then read as zeros): the caller promises to write every one of
 * them itself; a holeLength of 0 copies everything. It refuses a path that is
 * not a regular file or that the caller may not write. The caller changes
 * the copy through SlfFopen and closes it; SlfReplaceCommit then gives the
 * copy the original's mode (and owner and group where it may), flushes it
 * and its directory to disk and renames it over the original.
 * SlfReplaceAbandon removes the copy. A copy neither committed nor abandoned
 * is removed when the process ends through slzexit or exit, or by SIGINT,
 * SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1 or SIGUSR2 (where the program
 * left them at their defaults; SIGPIPE and SIGXFSZ are caught then, so that
 * the write they concern fails with EPIPE or EFBIG and is reported), so a
 * run that fails leaves the original as it was and no new file; only a
 * process killed outright (SIGKILL, a crash, a power cut) can leave a stray
 * copy, never a changed original, and the next SlfReplaceBegin of the same
 * file removes such strays (on POSIX, those that no running process holds).
 * Once SlfReplaceCommit has put the copy in place (result 0), those stop
 * signals stay blocked until the process ends: the work is done, and a stop
 * that comes then does not turn it into a failed status. Both return 0, or
 * -1 with ctx filled (after a failed commit the original is unchanged unless
 * the directory flush alone failed). SlfReplaceCommit returns SLF_REPLACE_SUPERSEDED (-2)
 * when the path no longer names the file that was copied (another program put a new file
 * there, or removed it): that file is left as it is. */
enum SlfReplaceResult
{
  SLF_REPLACE_DONE = 0,
  SLF_REPLACE_FAILED = -1,
  /* The path no longer names the file that was copied. */
  SLF_REPLACE_SUPERSEDED = -2
};
ZEP_API sb4 SlfReplaceBegin(const char *path, sb8 holeOffset, sb8 holeLength,
                            char *newPath, size_t limit, OsErrorContext *ctx);
ZEP_API sb4 SlfReplaceCommit(const char *newPath, OsErrorContext *ctx);
/* SlfReplaceBeginAs is SlfReplaceBegin for a file made from another: the
 * copy is made of source, which is only read, beside target, and
 * SlfReplaceCommit gives it target's name. An existing target must be a
 * regular file that the caller may write; it keeps its mode (and owner and
 * group where the caller may), and -2 means that target no longer names the
 * file it named here. A target that does not exist yet is made with
 * source's mode, and -2 means that a file appeared there meanwhile, which
 * is kept. With SLF_REPLACE_CLONE_ONLY the copy must be a clone that shares
 * source's blocks: where the file system cannot make one the result is -1
 * with ctx filled and nothing is left behind, so that the caller can choose
 * another source. source may name target itself. */
#define SLF_REPLACE_CLONE_ONLY 1
ZEP_API sb4 SlfReplaceBeginAs(const char *source, const char *target, sb8 holeOffset,
                              sb8 holeLength, int flags, char *newPath, size_t limit,
                              OsErrorContext *ctx);
/* Replacing inside a build: from now on SlfReplaceCommit leaves the flush to
 * disk to the system, as compilers and linkers leave it for their outputs,
 * and replaces the file in the cheapest way that is still atomic (where the
 * file system can exchange two names, the copy takes the original's name and
 * the original is then removed). Readers and a killed process still see the
 * old file or the new one, never a mix; only a crash of the whole system
 * can lose the new file, as it can lose the linker's output. */
ZEP_API void SlfReplaceForBuilds(void);
ZEP_API void SlfReplaceAbandon(const char *newPath);
/* Where a replace has to be done in two renames (Windows, onto a library
 * that a process has loaded), a run killed between them leaves no file at
 * path and the original set aside beside it, with the store's record of
 * which file that is. SlfReplaceRestore puts back the one recorded last and
 * returns 1; SlfReplaceBegin does so itself, and SlfReplaceBeginAs for its
 * target (never for its source, which is only read); readers and the
 * loader never do. Nothing happens (0) when path exists, and nothing on systems whose
 * rename replaces at once. Files under a set-aside name that no store
 * recorded are never moved: their names go to left (", " between them; ""
 * when there are none). */
ZEP_API sb4 SlfReplaceRestore(const char *path, char *left, size_t limit);

/* Writing a file out whole: the data goes to a new file beside path, which
 * is then renamed to path, so path never holds part of it. Without replace an
 * existing path is left as it is and the call returns 1 (the check and the
 * rename are one step). 0 when written, -1 with ctx filled on failure (the
 * new file is removed). */
ZEP_API sb4 SlfWriteWhole(const char *path, const void *data, size_t size, int replace,
                          OsErrorContext *ctx);
/* Writing files under a directory that is held open. SlfDirHold opens the
 * directory at path (links followed: the caller named it); SlfDirHoldAt opens
 * the directory name inside a held one, made first when make is not 0 and it
 * is missing. name is one component: no separator, not "." or "..". A name
 * that is a link (a reparse point on Windows) is never followed: the result
 * is null with ctx->errorCode ZEP_LINK_REFUSED. Every later step below a held
 * directory starts from it, not from a path, so a directory renamed, or
 * swapped for a link, while the writing goes on can never send a file out of
 * it: on POSIX each step is relative to the directory's descriptor; on
 * Windows each held directory is open without delete sharing, so that nobody
 * can rename, remove or replace it until it is released. Null with ctx
 * filled on failure. */
typedef struct SlfHeldDir SlfHeldDir;
ZEP_API SlfHeldDir *SlfDirHold(const char *path, OsErrorContext *ctx);
ZEP_API SlfHeldDir *SlfDirHoldAt(SlfHeldDir *parent, const char *name, int make,
                                 OsErrorContext *ctx);
/* The path of a held directory as it was reached, for messages. */
ZEP_API const char *SlfHeldPath(const SlfHeldDir *dir);
ZEP_API void SlfDirRelease(SlfHeldDir *dir);
/* What name inside dir is, links not followed, as SlfFileIdentity tells it:
 * 0 with the pair filled, 1 when nothing has that name, -1 with ctx filled
 * when its status cannot be read. */
ZEP_API sb4 SlfFileIdentityAt(SlfHeldDir *dir, const char *name, sb8 *volume, sb8 *number,
                              OsErrorContext *ctx);
/* SlfWriteWhole for the file name inside dir: the data goes to a new file
 * made in dir that nobody else has, which is then renamed to name (without
 * replace, never over an existing name: the call returns 1 and leaves it).
 * On success (0) the written file's identity goes to *volume and *number.
 * -1 with ctx filled on failure; the new file is removed on every failure. */
ZEP_API sb4 SlfWriteWholeAt(SlfHeldDir *dir, const char *name, const void *data,
                            size_t size, int replace, sb8 *volume, sb8 *number,
                            OsErrorContext *ctx);
/* Why Windows would not keep part (one path component, UTF-8) as the name of
 * a file of its own, or null when it would: it ends in a dot or a blank
 * (cut off), it is a device name with any extension (CON, NUL, COM1 ...),
 * or it holds a character Windows forbids in names (<>:"|?* and control
 * characters). The same answer on every system, so a tool on one system can
 * refuse what a reader on Windows could not write back. "." and ".." are no
 * file names and get null. */
ZEP_API const char *SlfWindowsNameProblem(const char *part);
/* Creates one directory; 0 also when path is a directory already, -1 with
 * ctx filled otherwise. */
ZEP_API sb4 SlfMakeDirectory(const char *path, OsErrorContext *ctx);
/* 1 when path itself is a symbolic link (a reparse point on Windows). */
ZEP_API sword SlfIsLink(const char *path);
/* Makes path the working directory: 0, or -1 with ctx filled. */
ZEP_API sb4 slzchdir(const char *path, OsErrorContext *ctx);
/* The absolute form of path, from the working directory when it is relative
 * (links are not resolved), into out (limit bytes): 0, or -1 with ctx
 * filled. */
ZEP_API sb4 SlfAbsolutePath(const char *path, char *out, size_t limit,
                            OsErrorContext *ctx);

/* directories */
ZEP_API SlfDir *slfDirOpen(const char *path, OsErrorContext *ctx);
ZEP_API sb4 slfDirRead(SlfDir *dir, OsErrorContext *ctx, SlfDirEntry *entry);
ZEP_API sb4 slfDirClose(SlfDir *dir, OsErrorContext *ctx);

/* environment and host */
/* The variables the runtime reads: the home of the time-zone files, and the
 * name of a small time-zone file used in place of the default one. */
#define ZEP_HOME_VARIABLE "VELMAR_HOME"
#define ZEP_TZFILE_VARIABLE "VEL_TZFILE"
ZEP_API sb4 slzgetevar(sb4 *status, const char *name, size_t nameLength, char *buffer,
                       size_t bufferLength, ub4 flags);
/* Sets the variable for this process and what it starts: 0, or -1 when the
 * system refuses it. */
ZEP_API sb4 slzsetevar(const char *name, const char *value);
/* The host report: line `index` ("name = value\n", cut to limit bytes)
 * into buffer, its length, 0 past the last line. Each index is one kind of
 * line. */
enum ZepHostLine
{
  ZEP_HOST_SYSTEM,  /* "system name = " */
  ZEP_HOST_RELEASE, /* "release = " */
  ZEP_HOST_MACHINE, /* "machine = " */
  ZEP_HOST_HOME,    /* "velmar_home = ", the home variable's value */
  ZEP_HOST_NODE     /* "node name = " */
};
ZEP_API ub4 slgsds(ub4 index, char *buffer, size_t limit);

/* strings */
ZEP_API size_t lstss(const char *text, size_t length, const char *pattern,
                     size_t patternLength);
ZEP_API int lstmclo(const char *a, const char *b, size_t n);
ZEP_API int lstprintf(char *buffer, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* A name as one line of text: each control character (a byte below 0x20,
 * or 0x7f) as \xNN, every other byte as it is. Writes at most size bytes,
 * the terminating NUL included, and gives the length of the whole result,
 * as snprintf does; 4 * strlen(text) + 1 bytes always suffice. */
ZEP_API size_t lstshow(const char *text, char *out, size_t size);
/* Whether text holds a control character in the sense of lstshow. */
ZEP_API int lsthasctl(const char *text);

/* time-zone files, file names, virtual file system */
#define LDI_TZ_SMALL 1
#define LDI_TZ_LARGE 2
/* The look-up's results: LDI_TZ_OK, or below it why there is no file. */
enum LdiTzResult
{
  LDI_TZ_NO_HOME = 1,      /* VELMAR_HOME unset or empty */
  LDI_TZ_INVALID_NAME = 2, /* VEL_TZFILE names a path, not a file name */
  LDI_TZ_MISSING = 3,      /* no readable file there, or no such kind */
  /* The file's path would not be shorter than the caller's limit or than
   * ZEP_PATH_LIMIT. */
  LDI_TZ_TOO_LONG = 4,
  LDI_TZ_NOT_PACKED = 5, /* the data library holds no such file */
  LDI_TZ_OK = 8
};
/* Every path the runtime takes or gives is shorter than this many bytes. */
#define ZEP_PATH_LIMIT 8192
ZEP_API ub4 LdiTZGetPathAndSize(void *ctx, ub4 kind, char *path, size_t limit, ub4 *size,
                                ub2 *out1, ub2 *out2);
ZEP_API sword Slfpfn(char *name, char *directory, char *extension, char *version,
                     const char *path, int a, int b);
ZEP_API sword lfvinit(int mode);
/* The functions the runtime looks up by name in a data library that the
 * library file does not export (read unloaded; path null: the library of
 * that prefix along the loader's search). With prefix null, the prefix the
 * file's exports show, "zepei" when they show none. Returns 0 when all are
 * exported, or when the file is no ELF or PE library or does not say what
 * it exports; ZEP_DATA_NO_INIT with the missing names in missing, ", "
 * between them. */
ZEP_API sword ZEPLibMissingExports(const char *path, const char *prefix, char *missing,
                                   size_t length);
ZEP_API sword lfvIsVfsMode(const char *area, int a, int b);

/* operating-system error texts */
ZEP_API void slosDep2String(ub4 osError, char *buffer, size_t length);
ZEP_API sword slosDep2Mesg(ub4 osError, char *buffer, size_t length);

/* version */
ZEP_API extern const ub4 vsnnum;
ZEP_API const char *ZEPPGetLibClientVersionBanner(void);
ZEP_API const char *ZEPPGetLibClientVersionString(int a);
ZEP_API const char *ZEPPGetLibClientLicenseText(void);

#ifdef __cplusplus
}
#endif

#endif
