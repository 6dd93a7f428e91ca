// How SlfReplaceCommit replaces a file: the setting is the same on every
// platform; each platform's commit reads it.
#include "internal.h"

namespace
{
bool forBuilds = false;
}

bool zep::replacingForBuilds() { return forBuilds; }

extern "C" void SlfReplaceForBuilds(void) { forBuilds = true; }
