/*
 * open_file.h - what the Linux OS layer outside files.cpp knows of an open
 * SlfFile beyond os.h: its descriptor.
 */
#ifndef ZEP_LINUX_OPEN_FILE_H
#define ZEP_LINUX_OPEN_FILE_H

#include "zep_tool_api.h"

namespace zep::os
{
int fileDescriptor(const SlfFile *file);
} // namespace zep::os

#endif
