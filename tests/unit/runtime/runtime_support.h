/*
 * runtime_support.h - what the unit tests of the runtime's OS layer share:
 * listing a directory through the directory reader, a variable of the
 * environment set for one test, the process's count of read and write
 * system calls, a file opened through the runtime.
 */
#ifndef TARVEK_TEST_RUNTIME_SUPPORT_H
#define TARVEK_TEST_RUNTIME_SUPPORT_H

#include "zep_tool_api.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace runtime_test
{
struct Listed
{
  std::vector<std::string> names; // "name" or "name/" for a directory, "!" stat failed
  std::vector<ub4> sizes;
  std::vector<bool> regular; // SLF_REGULAR_FLAG of each entry read
};

inline Listed listAll(const std::string &path)
{
  Listed l;
  OsErrorContext ctx{};
  SlfDir *dir = slfDirOpen(path.c_str(), &ctx);
  EXPECT_NE(dir, nullptr) << path;
  if (!dir)
    return l;
  SlfDirEntry e{};
  for (int guard = 0; guard < 1000; ++guard)
  {
    ctx.errorCode = 0;
    sb4 rc = slfDirRead(dir, &ctx, &e);
    if (rc == 0)
    {
      l.names.push_back(std::string(e.name) + (e.flags & SLF_DIR_FLAG ? "/" : ""));
      l.sizes.push_back(e.size);
      l.regular.push_back((e.flags & SLF_REGULAR_FLAG) != 0);
    }
    else if (ctx.errorCode == ZEP_STAT_FAILED &&
             std::strcmp(ctx.errorText, "stat failed") == 0)
      l.names.push_back(std::string("!").append(e.name));
    else
      break;
  }
  slfDirClose(dir, &ctx);
  return l;
}

struct EnvVar
{
  std::string name;
  std::string old;
  bool had;
  EnvVar(const char *n, const char *value) : name(n)
  {
    const char *o = std::getenv(n);
    had = o != nullptr;
    if (o)
      old = o;
    if (value)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  ~EnvVar()
  {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// Read and write system calls this process made so far, or -1 where the
// kernel does not count them.
struct IoCalls
{
  long reads = -1;
  long writes = -1;
};

inline IoCalls ioCalls()
{
  IoCalls c;
  std::ifstream in("/proc/self/io");
  std::string key;
  long value;
  while (in >> key >> value)
    if (key == "syscr:")
      c.reads = value;
    else if (key == "syscw:")
      c.writes = value;
  return c;
}

inline SlfFile *openFile(const std::string &path, int mode)
{
  OsErrorContext ctx{};
  SlfFile *f = SlfFopen(path.c_str(), 0, 0, mode, 0, &ctx, 0);
  EXPECT_NE(f, nullptr) << path << ": " << ctx.errorText;
  return f;
}
} // namespace runtime_test

using namespace runtime_test;

#endif
