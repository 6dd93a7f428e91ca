/*
 * home.h - the environment variable that names the home directory the tool
 * packs from and reads its time-zone files in, and reading its value
 * through the runtime, as every mode that needs the home does.
 */
#ifndef TARVEK_BASE_HOME_H
#define TARVEK_BASE_HOME_H

#include "zep_tool_api.h"

#include <cstddef>

constexpr char TARVEK_HOME_VARIABLE[] = ZEP_HOME_VARIABLE;

// The home's value into buffer (size bytes): its length, or 0 or less when
// it is unset or does not fit, as slzgetevar gives it.
inline sb4 tarvekGetHome(char *buffer, size_t size)
{
  sb4 status = 0;
  return slzgetevar(&status, TARVEK_HOME_VARIABLE, sizeof TARVEK_HOME_VARIABLE - 1,
                    buffer, size, 0);
}

#endif
