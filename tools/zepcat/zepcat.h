/*
 * zepcat.h - the modes of zepcat that go beyond printing: writing the packed
 * files out into a directory, and comparing a library with the tree it was
 * packed from. Each takes an open handle and returns the exit status; its
 * messages go to standard error, "zepcat: " first.
 */
#ifndef TARVEK_ZEPCAT_H
#define TARVEK_ZEPCAT_H

#include <zep.h>

#include <string>
#include <vector>

// -x DIR [-f]: every packed file written under dir at its packed name.
// Names that are absolute, hold a ".." part or would leave dir through a
// link are not written, nor, without force, files that exist: each is named
// and the status is 1, the others are written all the same.
int zepcatExtract(const zepLib *lib, const char *dir, bool force);

// --compare HOME "<dir list>" [extensions]: the tree walked from home as
// "tarvek -d" walks it, against the library; "M", "-" and "+" lines in name
// order. 0 the same, 1 different, 2 an error. The walk runs with
// VELMAR_HOME set to home, whatever the environment held, and leaves out
// the names that match one of excludes.
int zepcatCompare(const zepLib *lib, const char *home, const char *pathList,
                  const char *extensions, const std::vector<std::string> &excludes);

// A name for one line of output: control characters written as \xNN.
std::string zepcatShownName(const char *name);

// Writes the bytes to standard output; false after a failed write, which
// zepcatFinish then reports.
bool zepcatWrite(const void *bytes, size_t size);
// Flushes standard output: status as it is, or 1 with a message when any of
// the output could not be written.
int zepcatFinish(int status);

#endif
