/*
 * os.h - the small interface that each operating system's folder of libzep
 * (linux/, win32/) implements for the portable sources beside this header.
 *
 * The portable sources hold the C entry points and what every system shares:
 * the list of open directory readers and the loop check, the wildcard match,
 * the copies that wait for their commit, and the points where the test build
 * fails a call. Each call declared here is one step of the operating system
 * with no policy of its own; a call that fails fills ctx, or gives the
 * system's own error value (errno, or a Win32 error), the value that
 * OsErrorContext.osError carries.
 */
#ifndef ZEP_OS_H
#define ZEP_OS_H

#include "internal.h"

#include <string>

namespace zep::os
{

// The error value of a call that the fault-injection test build fails.
extern const ub4 injectedError;
// The error value of a directory entry that leads back to a directory still
// being read.
extern const ub4 loopError;
// The error value of a create refused because the name is taken.
extern const ub4 existsError;
// The error value of a call given something it does not know.
extern const ub4 invalidError;

// Buffered files: SlfFile is each system's own record. The calls are those
// of zep_tool_api.h less their unused arguments; the file is never null.
SlfFile *fileOpen(const char *path, int mode, OsErrorContext *ctx);
// The path the file was opened by, for messages.
const char *filePath(const SlfFile *file);
sb4 fileClose(SlfFile *file, OsErrorContext *ctx);
sb4 fileSeek(SlfFile *file, int origin, sb8 offset, OsErrorContext *ctx);
sb8 fileTell(SlfFile *file, OsErrorContext *ctx);
sb4 fileRead(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx);
sb4 fileWrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx);

// Unbuffered files that are written once from start to end: a plain handle
// of the system.
typedef long long Handle;
// Creates path, which must not exist yet, for writing; false with *error
// (existsError when the name is taken).
bool createNew(const std::string &path, Handle *handle, ub4 *error);
// Writes up to count bytes, at least one: false with *error otherwise.
bool writeSome(Handle handle, const char *data, size_t count, size_t *written,
               ub4 *error);
bool closeHandle(Handle handle, ub4 *error);
// Gives from the name to; with replace an existing to is replaced, without
// it the call fails with existsError (the check and the rename are one step).
bool renameFile(const std::string &from, const std::string &to, bool replace, ub4 *error);
void removeFile(const std::string &path);
// A number no other running process has, for names of new files.
unsigned long processNumber();

// What two paths share exactly when they name the same file.
struct FileIdentity
{
  unsigned long long volume = 0;
  unsigned long long number = 0;
  bool known = false;
};

// A directory held open for writing below it (SlfDirHold), each system's
// own record. The calls that take one work relative to it, never by a path
// that could be re-resolved; name is always one component.
struct HeldDir;
// Opens the directory at path, links followed. Null with *error.
HeldDir *holdDirectory(const char *path, ub4 *error);
// Opens the directory name inside parent, made first when make is set and
// it is missing; never through a link: *isLink is then set and the result
// is null. Null with *error otherwise.
HeldDir *holdDirectoryAt(HeldDir *parent, const std::string &name, bool make,
                         bool *isLink, ub4 *error);
void releaseDirectory(HeldDir *dir);
// What name inside dir is, links not followed: true with *identity filled,
// or known left false when nothing has the name; false with *error.
bool identityAt(HeldDir *dir, const std::string &name, FileIdentity *identity,
                ub4 *error);
// createNew, the handle's identity, renameFile and removeFile inside dir.
bool createNewAt(HeldDir *dir, const std::string &name, Handle *handle, ub4 *error);
bool handleIdentity(Handle handle, FileIdentity *identity, ub4 *error);
bool renameAt(HeldDir *dir, const std::string &from, const std::string &to, bool replace,
              ub4 *error);
void removeAt(HeldDir *dir, const std::string &name);
} // namespace zep::os

namespace zep
{
// held_dir.cpp's: the system's record of a held directory.
os::HeldDir *heldOf(SlfHeldDir *dir);
// Whether name is one component below a held directory: not empty, no
// separator of any system, not "." or "..".
bool oneComponent(const char *name);
} // namespace zep

namespace zep::os
{

// A directory listing in the reader's order, each system's own record.
struct DirListing;
// Lists what path names by the reader's rules (zep_tool_api.h): the entries
// of a directory, those of its parent that match a last component holding
// '*' or '?', or one file; sorted. directory is where the names live (ending
// in a separator, or empty), identity that of the directory listed. Null
// with ctx filled when nothing can be listed.
DirListing *dirList(const char *path, std::string *directory, FileIdentity *identity,
                    OsErrorContext *ctx);

// What the system told of a directory entry.
struct DirEntryFacts
{
  bool directory = false;
  bool regular = false; // left false where the system cannot tell
  unsigned long long size = 0;
  // Known for a directory reached through a link: one that may be a
  // directory still being read further up.
  FileIdentity identity;
};
// The next entry of the listing: SLF_DIR_END when there is none,
// SLF_DIR_ENTRY with its name in entry->name and facts filled,
// SLF_DIR_FAILED with ctx filled for an entry that cannot be handed on (its
// status cannot be read, its name does not fit); reading goes on after it.
// entry's other fields are the caller's.
sb4 dirNext(DirListing *listing, const std::string &directory, SlfDirEntry *entry,
            DirEntryFacts *facts, OsErrorContext *ctx);
void dirFree(DirListing *listing);

// What the host report (slgsds) tells of this machine.
struct Host
{
  std::string system;
  std::string release;
  std::string machine;
  std::string node;
};
bool describeHost(Host *host);

// Replacing a file whole (SlfReplace... in zep_tool_api.h). replace.cpp
// keeps the copies not yet committed or abandoned; CopyRecord is what each
// system keeps of one.
struct CopyRecord;
// Opens the regular file that path names and makes an empty copy beside
// target (path itself when target is null) that nobody else has, whose path
// (shorter than limit) goes to *copy. The moment the copy exists it is noted
// with notePendingCopy, so that it never outlives the process. -1 with ctx
// filled.
sb4 replaceCreate(const char *path, const char *target, size_t limit, std::string *copy,
                  CopyRecord **record, OsErrorContext *ctx);
// Fills the copy with the original's bytes but for the hole; with cloneOnly
// by a clone or not at all. -1 with ctx filled (the caller then abandons the
// copy).
sb4 replaceFill(CopyRecord *record, const std::string &copy, sb8 holeOffset,
                sb8 holeLength, bool cloneOnly, size_t limit, OsErrorContext *ctx);
// Gives the copy the original's place; the results of SlfReplaceCommit.
// *settled when the copy is pending no longer: it has the original's name,
// or it holds another build's file that must stay.
sb4 replaceCommit(CopyRecord *record, const char *copy, bool *settled,
                  OsErrorContext *ctx);
// Removes the copy and frees its record.
void discardCopy(CopyRecord *record, const std::string &copy);
// Frees the record of a copy that is pending no longer.
void settleCopy(CopyRecord *record, const std::string &copy);
// Whether the copy shares the original's blocks (a clone).
bool copySharesBlocks(const CopyRecord *record);
// Hold the list of pending copies against whatever ends the process.
void lockCopies();
void unlockCopies();
// replace.cpp's: notes a new copy.
void notePendingCopy(const std::string &copy, CopyRecord *record);

// From now on a memory fault (a mapped file cut short or changed under the
// process) writes message and a line end to standard error and ends the
// process with status 1.
void exitOnMemoryFault(const char *message);

} // namespace zep::os

#endif
