/*
 * long_path.h - file-system calls on paths of any length.
 *
 * The kernel refuses a path of PATH_MAX bytes or more in one call, while the
 * tool builds paths of up to 8192 bytes. These calls take such a path apart:
 * they open its leading directories a piece at a time, each piece shorter
 * than PATH_MAX, and finish with the *at call relative to the last one. A
 * short path costs nothing extra. Links are followed exactly as one call on
 * the whole path would follow them. Each returns what its plain POSIX
 * counterpart returns, with errno set on failure.
 */
#ifndef ZEP_LINUX_LONG_PATH_H
#define ZEP_LINUX_LONG_PATH_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace zep
{
int openPath(const char *path, int flags, mode_t mode = 0); // open(2)
int statPath(const char *path, struct stat *st);            // stat(2)
int accessPath(const char *path, int how);                  // access(2)
DIR *openDirectory(const char *path);                       // opendir(3)
} // namespace zep

#endif
