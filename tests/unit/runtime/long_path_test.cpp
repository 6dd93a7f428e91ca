// Paths longer than the kernel takes whole, through every call.
#include "zep_tool_api.h"
#include "support.h"
#include "unit/runtime/runtime_support.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Builds a file so deep that its directory's path alone exceeds PATH_MAX, then sends that path
// through the kind, access, open, listing and identity calls. The second half checks that failures
// on such paths report the errno of the component that failed, not of the path's total length.
TEST(LongPaths, EveryCallReachesPathsLongerThanTheKernelTakesWhole)
{
  test::TempDir t;
  // Each component fits the usual limit of 255 bytes; only the sum is too long: 25 times 201 bytes
  // with the slashes is 5025, over Linux's 4096.
  const std::string name(200, 'n');
  const std::string file =
      t.str() + "/" + test::makeDeepFile(t.str(), name, 25, "f.msb", "12345");
  // Drops the 6 bytes of "/f.msb".
  const std::string dir = file.substr(0, file.size() - 6);
  ASSERT_GT(dir.size(), size_t(PATH_MAX));

  OsErrorContext ctx{};
  EXPECT_EQ(SlfFileKind(file.c_str(), &ctx), SLF_KIND_REGULAR);
  EXPECT_EQ(SlfFileKind(dir.c_str(), &ctx), SLF_KIND_DIRECTORY);
  EXPECT_EQ(SlfFileKind((dir + "/").c_str(), &ctx), SLF_KIND_DIRECTORY);
  EXPECT_EQ(SlfIsDirectory(dir.c_str()), 1);
  EXPECT_EQ(SlfAccess(file.c_str(), 0, 4, &ctx, 0), 0);
  SlfFile *f = SlfFopen(file.c_str(), 0, 0, 0, 0, &ctx, 0);
  ASSERT_NE(f, nullptr) << ctx.osError;
  char buf[16];
  EXPECT_EQ(SlfFread(f, buf, sizeof buf, &ctx, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  SlfFclose(f, &ctx, 0);
  EXPECT_EQ(listAll(dir).names, (std::vector<std::string>{"./", "../", "f.msb"}));
  // The last component may be a pattern, and a plain file's path lists just that file.
  EXPECT_EQ(listAll(dir + "/*.msb").sizes, std::vector<ub4>{5});
  EXPECT_EQ(listAll(file).names, std::vector<std::string>{"f.msb"});

  // ".." inside a long path leads where the kernel would lead
  sb8 v1 = 0, n1 = 0, v2 = 0, n2 = 0;
  const std::string parent = dir.substr(0, dir.size() - name.size() - 1);
  EXPECT_EQ(SlfFileIdentity(parent.c_str(), &v1, &n1, &ctx), 0);
  EXPECT_EQ(SlfFileIdentity((dir + "/..").c_str(), &v2, &n2, &ctx), 0);
  EXPECT_EQ(std::make_pair(v1, n1), std::make_pair(v2, n2));
  EXPECT_EQ(SlfFileIdentity(dir.c_str(), &v2, &n2, &ctx), 0);
  EXPECT_NE(n1, n2);

  // The last path fails for its 300-byte component, which is too long by itself, so ENAMETOOLONG
  // is right there.
  struct Failure
  {
    std::string path;
    int osError;
    // clang-format off
  } failures[] = {
      {dir + "/missing.msb", ENOENT},
      {dir + "/f.msb/below", ENOTDIR},
      {parent + "/nope/" + name + "/f.msb", ENOENT},
      {dir + "/" + std::string(300, 'x'), ENAMETOOLONG},
  };
  // clang-format on
  for (const auto &c : failures)
  {
    OsErrorContext e{};
    EXPECT_EQ(SlfFileKind(c.path.c_str(), &e), SLF_KIND_MISSING);
    // Prints only the tail. substr throws on a path shorter than dir, so each case must be at
    // least that long; the "nope" one is 11 bytes longer.
    EXPECT_EQ(e.osError, ub4(c.osError)) << c.path.substr(dir.size());
    EXPECT_EQ(SlfFopen(c.path.c_str(), 0, 0, 0, 0, &e, 0), nullptr);
    EXPECT_EQ(e.osError, ub4(c.osError)) << c.path.substr(dir.size());
    EXPECT_LT(SlfAccess(c.path.c_str(), 0, 4, &e, 0), 0);
    EXPECT_EQ(slfDirOpen(c.path.c_str(), &e), nullptr);
  }
}
