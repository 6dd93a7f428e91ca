// Version number and texts of the ZEP runtime library. The build sets the
// version once (ZEP_VERSION_TEXT and ZEP_VSNNUM from the project version).
#include "internal.h"

#ifndef ZEP_VSNNUM
#error "the build sets ZEP_VSNNUM"
#endif

extern "C" {

const ub4 vsnnum = ZEP_VSNNUM;

const char *ZEPPGetLibClientVersionBanner(void)
{
  return "ZEP runtime library for tarvek, release " ZEP_VERSION_TEXT "\n";
}

const char *ZEPPGetLibClientVersionString(int) { return "Version " ZEP_VERSION_TEXT; }

const char *ZEPPGetLibClientLicenseText(void)
{
  return "This runtime is part of tarvek and is distributed with it under the "
         "terms of its licence.";
}

} // extern "C"
