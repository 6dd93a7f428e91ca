/*
 * library_search.h - the Linux loader's search order for a library named
 * without a directory, followed by the runtime so that the file the loader
 * would take is known, checked and then loaded by its path.
 */
#ifndef ZEP_LINUX_LIBRARY_SEARCH_H
#define ZEP_LINUX_LIBRARY_SEARCH_H

#include <string>

namespace zep
{

// The file the loader takes for a bare name that the runtime asks for,
// along the loader's order: the DT_RPATH of the objects without a
// DT_RUNPATH (the runtime's, then the program's), LD_LIBRARY_PATH (not when
// set empty, nor in a privileged program), the runtime's DT_RUNPATH, the
// loader's cache, the system directories. Empty when none is there.
std::string searchLibraryPath(const std::string &name);

} // namespace zep

#endif
