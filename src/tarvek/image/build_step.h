/*
 * build_step.h - the create phase as a step of a build (CMake, make), in one
 * process: walk, text, the decision whether the library must be compiled
 * again, and the depfile that reruns the step.
 *
 * The compiled library depends only on the number of files and the size of
 * the buffer; the bytes are the store's. So the source is rewritten only when
 * the unfilled library compiled from it cannot take the files as they are
 * now:
 *   - the new text is the source's text: the source stays;
 *   - it differs only in the buffer's size line, and the unfilled library's
 *     own header shows this runtime's version, the same number of files and
 *     a buffer with room for them all: the source stays, and the build runs
 *     the store alone;
 *   - else the source gets the new text, and the build compiles and links.
 * The depfile names every packed file and then every directory the walk
 * reads (one that did not exist yet through its nearest existing parent),
 * each list in byte order, by full path below VELMAR_HOME, so that editing, adding or
 * removing a data file reruns the step. A directory of the path list that cannot be read
 * fails the step with status 1; nothing is written then. Every file is written whole
 * through a new file and a rename, the stamp last.
 */
#ifndef TARVEK_IMAGE_BUILD_STEP_H
#define TARVEK_IMAGE_BUILD_STEP_H

#include "catalog/catalog.h"
#include "image/build_options.h"

#include <string>
#include <vector>

// pathList is the path-list word as given; reads the paths the walk opened
// (tarvekRecordReads).
void tarvekCreateForBuild(const Catalog *catalog, const char *pathList,
                          const char *prefix, const TarvekRoom &room,
                          const TarvekBuildStep &step,
                          const std::vector<std::string> &reads);

// The text without its buffer size line: two texts for the same files
// differ there and nowhere else when only the files' sizes changed.
std::string tarvekWithoutSizeLine(const std::string &text);

#endif
