// Which file the loader check reads and the loader loads for the default
// data library: never one in the current directory unless the loader itself
// would search there, and the same file along the run path as along
// LD_LIBRARY_PATH. Every binary the build makes or installs names only
// absolute or $ORIGIN-based directories in its run path.
#include "e2e.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using e2e::quote;

namespace
{

const std::string buildDir = TARVEK_BUILD_DIR;

// A library whose constructor prints PLANTED: loading it runs its code.
std::string plantedLibrary(const std::string &dir)
{
  const std::string source = dir + "/planted.c";
  test::writeFile(source, "#include <stdio.h>\n"
                          "__attribute__((constructor)) static void planted(void)\n"
                          "{ puts(\"PLANTED\"); fflush(stdout); }\n"
                          "int zepeiInit(void) { return 0; }\n");
  const std::string lib = dir + "/libzepei.so";
  const test::Run cc =
      test::run("cc -shared -fPIC " + quote(source) + " -o " + quote(lib));
  EXPECT_EQ(cc.status, 0) << cc.err;
  return lib;
}

// A filled data library of two small files.
std::string filledLibrary(const test::TempDir &home, const std::string &outDir)
{
  test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(300, 1));
  test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(900, 2));
  test::writeFile(home / "m/a.msb", test::content(5000, 3));
  return e2e::pack(home.str(), "m velcore/zoneinfo", outDir);
}

// Runs a reader in dir with environment words envWords ("env ..." form).
test::Run inDir(const std::string &dir, const std::string &envWords,
                const std::string &command)
{
  return test::run("cd " + quote(dir) + " && env -u VELMAR_HOME -u VEL_TZFILE " +
                   envWords + " " + command);
}

} // namespace

TEST(LoaderPath, BuiltAndInstalledBinariesNameNoRelativeRunPath)
{
  const std::vector<std::string> binaries = {buildDir + "/bin/tarvek",
                                             buildDir + "/bin/zepcat",
                                             buildDir + "/lib/libzep.so",
                                             buildDir + "/fault/libzep.so",
                                             buildDir + "/tests/tarvek_e2e",
                                             e2e::tarvekBin,
                                             e2e::zepcatBin,
                                             e2e::stage + "/lib/libzep.so"};
  for (const std::string &binary : binaries)
  {
    const test::Run d = test::run("readelf -d " + quote(binary));
    ASSERT_EQ(d.status, 0) << binary << d.err;
    for (size_t at = d.out.find("path: ["); at != std::string::npos;
         at = d.out.find("path: [", at + 1))
    {
      const size_t open = at + 7, close = d.out.find(']', open);
      const std::string list = d.out.substr(open, close - open);
      size_t start = 0;
      while (start <= list.size())
      {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
          end = list.size();
        const std::string dir = list.substr(start, end - start);
        EXPECT_TRUE(dir.rfind('/', 0) == 0 || dir.rfind("$ORIGIN", 0) == 0)
            << binary << " searches \"" << dir << "\" (run path [" << list << "])";
        start = end + 1;
      }
    }
  }
}

TEST(LoaderPath, APlantedLibraryInTheCurrentDirectoryIsNeverLoaded)
{
  test::TempDir dir;
  plantedLibrary(dir.str());
  // clang-format off
  const std::string readers[] = {
      quote(buildDir + "/bin/tarvek") + " -v", quote(buildDir + "/bin/zepcat") + " -l",
      quote(e2e::tarvekBin) + " -v", quote(e2e::zepcatBin) + " -l"};
  for (const std::string &reader : readers)
    for (const char *env : {"-u LD_LIBRARY_PATH", "LD_LIBRARY_PATH="})
    {
      const test::Run r = inDir(dir.str(), env, reader);
      EXPECT_EQ((r.out + r.err).find("PLANTED"), std::string::npos)
          << env << " " << reader << "\n" << r.out << r.err;
      EXPECT_TRUE(r.status < 128 || r.status == 255) << reader; // 255: the report's -1
    }
}

// The install's lib/ is on the runtime's run path: a data library there is
// read, and a truncated one is refused unloaded, as along LD_LIBRARY_PATH.
// A truncated library in the current directory is no concern of an empty
// LD_LIBRARY_PATH (the loader ignores it) but is of an empty entry in a
// non-empty one, which the loader takes for the current directory.
TEST(LoaderPath, TheFileCheckedIsTheFileTheLoaderLoads)
{
  test::TempDir home, built, prefix, cwd;
  const std::string whole = test::readFile(filledLibrary(home, built.str()));
  ASSERT_GT(whole.size(), 9000u);
  const std::string head = whole.substr(0, 9000);
  for (const char *file : {"bin/tarvek", "bin/zepcat", "lib/libzep.so.1"})
    ASSERT_EQ(test::run("mkdir -p " + quote(prefix / file) + " && rmdir " +
                        quote(prefix / file) + " && cp -p " +
                        quote(e2e::stage + "/" + file) + " " + quote(prefix / file))
                  .status,
              0);
  const std::string tarvek = quote(prefix / "bin/tarvek") + " -v";
  const std::string zepcat = quote(prefix / "bin/zepcat") + " -l";
  const std::string damagedReport = "Error: Could not initialize LFV: 6\n";

  test::writeFile(prefix / "lib/libzepei.so", whole);
  test::Run r = inDir(cwd.str(), "-u LD_LIBRARY_PATH", tarvek);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = inDir(cwd.str(), "-u LD_LIBRARY_PATH", zepcat);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\tm/a.msb\n"), std::string::npos) << r.out;

  test::writeFile(prefix / "lib/libzepei.so", head);
  r = inDir(cwd.str(), "-u LD_LIBRARY_PATH", tarvek);
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_EQ(r.out, damagedReport);
  r = inDir(cwd.str(), "-u LD_LIBRARY_PATH", zepcat);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/lib/libzepei.so: damaged library file: "), std::string::npos) << r.err;
  ASSERT_EQ(test::run("rm " + quote(prefix / "lib/libzepei.so")).status, 0);

  test::writeFile(cwd / "libzepei.so", head);
  struct Case
  {
    const char *env;
    int status;
  };
  // clang-format on
  // No library found: the report goes on to VELMAR_HOME, unset here (-1).
  const Case cases[] = {{"-u LD_LIBRARY_PATH", 255},
                        {"LD_LIBRARY_PATH=", 255},
                        {"LD_LIBRARY_PATH=/nonexistent:", 6}};
  for (const Case &c : cases)
  {
    r = inDir(cwd.str(), c.env, tarvek);
    EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.out << r.err;
    if (c.status == 6)
    {
      EXPECT_EQ(r.out, damagedReport) << c.env;
    }
  }
}
