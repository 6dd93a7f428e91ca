// Readers on damaged data libraries: a real filled library is corrupted on
// purpose (targeted faults, truncations, a seeded random loop) and every
// reader - zepcat -l, zepcat NAME, zepcat -k, tarvek -v on the loader's path -
// must end with a status and a message, never with a signal or a sanitizer
// report, and must refuse whatever the image check refuses.
#include "e2e.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

using e2e::quote;

namespace
{

// The four readers of one library. The library lies alone in its directory
// as libzepei.so, so that the report finds it through LD_LIBRARY_PATH.
enum Reader
{
  list,
  print,
  check,
  report,
  readers
};
const char *const readerName[readers] = {"zepcat -l", "zepcat NAME", "zepcat -k",
                                         "tarvek -v"};

struct Outcome
{
  int status[readers] = {};
  std::string out[readers];
  std::string err[readers];
};

// The shell lines that run every reader on dir/libzepei.so and leave each
// one's streams and status in dir.
std::string readerScript(const std::string &dir, const std::string &name)
{
  const std::string lib = quote(dir + "/libzepei.so");
  const std::string zc = quote(e2e::zepcatBin);
  const std::string cmds[readers] = {
      zc + " -L " + lib + " -l", zc + " -L " + lib + " " + quote(name),
      zc + " -L " + lib + " -k",
      "cd " + quote(dir) + " && env -u VELMAR_HOME -u VEL_TZFILE LD_LIBRARY_PATH=" +
          quote(dir) + " " + quote(e2e::tarvekBin) + " -v"};
  std::string s;
  for (int r = 0; r < readers; ++r)
  {
    const std::string base = quote(dir + "/r" + std::to_string(r));
    s += "(" + cmds[r] + ") >" + base + ".out 2>" + base + ".err </dev/null; echo $? >" +
         base + ".rc\n";
  }
  return s;
}

Outcome collect(const std::string &dir)
{
  Outcome o;
  for (int r = 0; r < readers; ++r)
  {
    const std::string base = dir + "/r" + std::to_string(r);
    o.status[r] = std::stoi("0" + test::readFile(base + ".rc"));
    o.out[r] = test::readFile(base + ".out");
    o.err[r] = test::readFile(base + ".err");
  }
  return o;
}

// A signal (the shell gives 128 + its number; 255 is the report's -1) or
// any sanitizer's report, which may come with an ordinary status.
bool crashed(const Outcome &o, int r)
{
  if (o.status[r] >= 128 && o.status[r] != 255)
    return true;
  const std::string all = o.out[r] + o.err[r];
  return all.find("Sanitizer") != std::string::npos ||
         all.find("runtime error:") != std::string::npos;
}

// A reader that failed said so: zepcat on standard error, the report with
// an "Error: " line.
bool explained(const Outcome &o, int r)
{
  if (r == report)
    return o.out[r].find("Error: ") != std::string::npos;
  return o.err[r].rfind("zepcat: ", 0) == 0;
}

void putWord(std::string &bytes, size_t at, uint32_t w)
{
  std::memcpy(&bytes[at], &w, 4);
}

class DamagedImage : public testing::Test
{
protected:
  test::TempDir home;
  test::TempDir work;
  std::string pristine; // the filled library's bytes
  size_t B = 0;         // its marker
  uint32_t n = 0;       // records
  uint32_t total = 0;   // buffer bytes
  size_t namesEnd = 0;  // the byte after the last name's NUL
  const std::string someName = "m/sub/Mixed.msb";

  void SetUp() override
  {
    test::writeFile(home / "velcore/zoneinfo/tzsmall.dat", test::content(300, 1));
    test::writeFile(home / "velcore/zoneinfo/tzlarge.dat", test::content(900, 2));
    const char *names[] = {"m/a.msb",     "m/ab.msb",        "m/ac.msb",    "m/b.msb",
                           "m/empty.msb", "m/sub/Mixed.msb", "m/sub/x.msb", "m/z.msb"};
    unsigned seed = 3;
    for (const char *name : names)
    {
      const size_t size = std::string(name) == "m/empty.msb" ? 0 : 100 + 377 * seed;
      test::writeFile(home / name, test::content(size, seed++));
    }
    test::TempDir built;
    pristine = test::readFile(e2e::pack(home.str(), "m velcore/zoneinfo", built.str()));
    B = e2e::markerOffset(pristine);
    ASSERT_NE(B, std::string::npos);
    n = e2e::word(pristine, B + 24);
    total = e2e::word(pristine, B + 28) * 4;
    ASSERT_EQ(n, 10u);
    const uint32_t lastName = e2e::word(pristine, B + 32 + 16 * (n - 1) + 4);
    namesEnd = pristine.find('\0', B + 32 + lastName) + 1;
  }

  size_t record(uint32_t i, int field) const { return B + 32 + 16 * i + 4 * field; }

  // Writes bytes as dir/libzepei.so under work and runs every reader on it.
  Outcome readAll(const std::string &bytes, const std::string &tag)
  {
    const std::string dir = work / tag;
    test::writeFile(dir + "/libzepei.so", bytes);
    test::run(readerScript(dir, someName));
    return collect(dir);
  }
};

} // namespace

TEST_F(DamagedImage, TheFilledLibraryPassesEveryReader)
{
  const Outcome o = readAll(pristine, "sound");
  for (int r = 0; r < readers; ++r)
    EXPECT_EQ(o.status[r], 0) << readerName[r] << "\n" << o.out[r] << o.err[r];
  EXPECT_EQ(o.out[check], "ok: 10 files, each found by name\n");
  EXPECT_EQ(o.out[print], test::content(100 + 377 * 8, 8));
}

TEST_F(DamagedImage, TargetedFaultsAreRefusedWithTheirReason)
{
  const uint32_t table = 16 * n;
  const uint32_t room = total - 32;
  struct Case
  {
    const char *what;
    std::function<void(std::string &)> damage;
    std::string reason; // part of the message of every zepcat mode
    int code;           // lfvinit's code, the report's status
    // zepcat reads the file without loading it; where it sees the fault
    // another way, part of its message.
    std::string unloaded = {};
  };
  const std::string vsn = std::to_string(e2e::word(pristine, B + 16));
  // clang-format off
  const Case cases[] = {
      {"name offset 0x10000000", [&](std::string &b) { putWord(b, record(4, 1), 0x10000000); },
       "damaged data image: record 4: name offset 268435456 lies outside the " +
           std::to_string(total) + "-byte buffer",
       6},
      {"size 0xfffffff8", [&](std::string &b) { putWord(b, record(2, 2), 0xfffffff8); },
       "record 2: contents at offset ", 6},
      {"offset 0xffffffff", [&](std::string &b) { putWord(b, record(1, 0), 0xffffffff); },
       "record 1: contents at offset 4294967295 of ", 6},
      {"offset 0xfffff000, size 0x2000 (wraps in 32 bits)",
       [&](std::string &b) {
         putWord(b, record(3, 0), 0xfffff000);
         putWord(b, record(3, 2), 0x2000);
       },
       "record 3: contents at offset 4294963200 of 8192 bytes reach past the end", 6},
      {"contents inside the record table (breaks the look-up's size assert)",
       [&](std::string &b) {
         putWord(b, record(0, 0), 0);
         putWord(b, record(0, 2), room - 8);
       },
       "record 0: contents offset 0 lies inside the record table", 6},
      {"name inside the record table", [&](std::string &b) { putWord(b, record(5, 1), 8); },
       "record 5: name offset 8 lies inside the record table", 6},
      {"a name without NUL up to the end of the buffer",
       [&](std::string &b) {
         putWord(b, record(n - 1, 1), room - 3);
         b.replace(B + total - 3, 3, "xyz");
       },
       "has no NUL inside the", 6},
      {"no NUL anywhere after the record table",
       [&](std::string &b) {
         for (size_t i = B + 32 + table; i < B + total; ++i)
           if (b[i] == '\0')
             b[i] = 'q';
       },
       "record 0: the name at offset 160 has no NUL inside the", 6},
      {"NUMFILES larger than fits", [&](std::string &b) { putWord(b, B + 24, total / 16); },
       "NUMFILES " + std::to_string(total / 16) + ": " + std::to_string(total / 16) +
           " records do not fit the " + std::to_string(total) + "-byte buffer",
       6},
      {"NUMFILES one more", [&](std::string &b) { putWord(b, B + 24, n + 1); },
       "NUMFILES 11 differs from the 10 files the library was built for", 6,
       "record 0: name offset 160 lies inside the record table"},
      {"records out of order",
       [&](std::string &b) {
         const std::string r0 = b.substr(record(0, 0), 16);
         b.replace(record(0, 0), 16, b.substr(record(1, 0), 16));
         b.replace(record(1, 0), 16, r0);
       },
       "records 0 and 1 are out of the look-up's order: \"m/ab.msb\" before \"m/a.msb\"", 6},
      {"a name made to sort out of order", [&](std::string &b) { b[B + 32 + table + 2] = '~'; },
       "records 0 and 1 are out of the look-up's order: \"m/~.msb\" before ", 6},
      // A store writes one exact layout; a record moved anywhere else
      // inside the buffer is damage all the same.
      {"contents moved into the name area",
       [&](std::string &b) { putWord(b, record(3, 0), table); },
       "record 3: contents offset " + std::to_string(table) + " is not " +
           std::to_string(e2e::word(pristine, record(3, 0))) +
           ", where the contents of record 2 end (rounded up to 8)",
       6},
      {"contents at the unaligned offset 0x1b09",
       [&](std::string &b) { putWord(b, record(1, 0), 0x1b09); },
       "record 1: contents offset 6921 is not a multiple of 8", 6},
      {"contents overlapping the file before",
       [&](std::string &b) { putWord(b, record(2, 0), e2e::word(b, record(1, 0)) + 8); },
       "record 2: contents offset ", 6},
      {"two files' contents swapped with their sizes",
       [&](std::string &b) {
         const std::string first = b.substr(record(0, 0), 4);
         const std::string firstSize = b.substr(record(0, 2), 4);
         b.replace(record(0, 0), 4, b.substr(record(1, 0), 4));
         b.replace(record(0, 2), 4, b.substr(record(1, 2), 4));
         b.replace(record(1, 0), 4, first);
         b.replace(record(1, 2), 4, firstSize);
       },
       "record 0: contents offset " + std::to_string(e2e::word(pristine, record(1, 0))) +
           " is not " + std::to_string(e2e::word(pristine, record(0, 0))) +
           ", where the names end (rounded up to 8)",
       6},
      // m/ab.msb and m/ac.msb become m/ab.msb and m/aB.msb: still in order,
      // but the case-insensitive look-up answers both with one record.
      {"two names the look-up cannot tell apart",
       [&](std::string &b) { b[B + 32 + e2e::word(b, record(2, 1)) + 3] = 'B'; },
       "records 1 and 2 have names the look-up cannot tell apart, \"m/ab.msb\" and "
       "\"m/aB.msb\", but different contents",
       6},
      {"two records with one name",
       [&](std::string &b) { putWord(b, record(2, 1), e2e::word(b, record(1, 1))); },
       "record 2: name offset " + std::to_string(e2e::word(pristine, record(1, 1))) +
           " does not follow the name of record 1",
       6},
      {"store version of another runtime",
       [&](std::string &b) { putWord(b, B + 20, e2e::word(b, B + 20) + 1); },
       "store version ", 6},
      {"store version 0 (never filled)", [&](std::string &b) { putWord(b, B + 20, 0); },
       "the data image was never filled by a store phase", 4},
      {"ARRSIZE beyond the segment", [&](std::string &b) { putWord(b, B + 28, 0x40000000); },
       "the 4294967296-byte buffer (ARRSIZE 1073741824) reaches past the ", 6},
      {"ARRSIZE a little larger, still inside the segment",
       [&](std::string &b) { putWord(b, B + 28, total / 4 + 2); },
       "ARRSIZE " + std::to_string(total / 4 + 2) + " does not match the " +
           std::to_string(total) + "-byte buffer compiled into the library",
       6, "(ARRSIZE " + std::to_string(total / 4 + 2) + ") reaches past the " +
              std::to_string(total) + " bytes"},
      {"ARRSIZE larger and the last file grown into it (the look-up's assert would abort)",
       [&](std::string &b) {
         putWord(b, B + 28, total / 4 + 16);
         putWord(b, record(n - 1, 2), e2e::word(b, record(n - 1, 2)) + 60);
       },
       "does not match the " + std::to_string(total) + "-byte buffer compiled into the library",
       6, "reaches past the " + std::to_string(total) + " bytes"},
      {"ARRSIZE below the header", [&](std::string &b) { putWord(b, B + 28, 7); },
       "ARRSIZE 7 is smaller than the 32-byte header", 6},
      {"marker broken", [&](std::string &b) { b[B + 5] ^= 0x40; },
       "no image marker in the loaded library", 6, "libzepei.so: damaged library file: "},
  };
  // clang-format on
  int i = 0;
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string bytes = pristine;
    c.damage(bytes);
    ASSERT_NE(bytes, pristine);
    const Outcome o = readAll(bytes, "t" + std::to_string(i++));
    for (int r = 0; r < readers; ++r)
    {
      EXPECT_FALSE(crashed(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
      EXPECT_TRUE(explained(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
      if (r == report)
      {
        EXPECT_EQ(o.status[r], c.code);
        EXPECT_EQ(o.out[r],
                  "Error: Could not initialize LFV: " + std::to_string(c.code) + "\n");
      }
      else
      {
        EXPECT_EQ(o.status[r], 1) << readerName[r];
        const std::string &reason = c.unloaded.empty() ? c.reason : c.unloaded;
        EXPECT_NE(o.err[r].find(reason), std::string::npos) << readerName[r] << "\n"
                                                            << o.err[r];
        EXPECT_EQ(o.out[r], "") << readerName[r];
      }
    }
  }
}

TEST_F(DamagedImage, TruncatedFilesAreRefusedBeforeTheyAreLoaded)
{
  const uint64_t phoff = [&] {
    uint64_t v;
    std::memcpy(&v, &pristine[32], 8);
    return v;
  }();
  const uint64_t shoff = [&] {
    uint64_t v;
    std::memcpy(&v, &pristine[40], 8);
    return v;
  }();
  ASSERT_GT(shoff, B + total);
  const std::vector<size_t> cuts = {0,
                                    1,
                                    63,
                                    64,
                                    phoff + 1,
                                    2048,
                                    B,
                                    B + 40,
                                    B + total / 2,
                                    B + total - 1,
                                    B + total + 1,
                                    shoff,
                                    shoff + 70,
                                    pristine.size() - 1};
  for (size_t cut : cuts)
  {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " +
                 std::to_string(pristine.size()));
    const Outcome o = readAll(pristine.substr(0, cut), "c" + std::to_string(cut));
    for (int r = 0; r < readers; ++r)
    {
      EXPECT_FALSE(crashed(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
      EXPECT_TRUE(explained(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
      if (r == report)
      {
        EXPECT_EQ(o.out[r], "Error: Could not initialize LFV: 6\n");
        EXPECT_EQ(o.status[r], 6);
      }
      else
      {
        EXPECT_EQ(o.status[r], 1) << readerName[r];
        // Less than an ELF header is no library at all to a reader that
        // does not load it.
        const bool said =
            o.err[r].find("libzepei.so: damaged library file: ") != std::string::npos ||
            (cut < 64 && o.err[r].find("not an ELF or PE library") != std::string::npos);
        EXPECT_TRUE(said) << readerName[r] << "\n" << o.err[r];
      }
    }
  }
}

// Random damage to the part of the image every reader trusts (marker,
// header, records, names), several bytes at a time, from a fixed seed. A
// mutant the check accepts must read as a sound library; one it refuses must
// be refused by every reader.
TEST_F(DamagedImage, SeededRandomDamageNeverCrashesAReader)
{
#ifdef TARVEK_SANITIZED
  constexpr int mutants = 50;
#else
  constexpr int mutants = 200;
#endif
  std::mt19937 rng(20261216u);
  auto below = [&](uint64_t bound) { return uint64_t(rng()) % bound; };
  const uint32_t interesting[] = {0,          1,          7,          8,
                                  0x7fffffff, 0x80000000, 0xfffffff8, 0xffffffff,
                                  0x10000000, 0xfffff000, total,      total - 32,
                                  16 * n,     n,          total / 4};
  const size_t begin = B;
  const size_t span = namesEnd - B;

  std::string script;
  for (int m = 0; m < mutants; ++m)
  {
    std::string bytes = pristine;
    const int edits = 1 + int(below(3));
    for (int e = 0; e < edits; ++e)
    {
      const size_t at = begin + below(span);
      switch (below(4))
      {
      case 0: // one bit
        bytes[at] = char(bytes[at] ^ (1 << below(8)));
        break;
      case 1: // one byte
        bytes[at] = char(rng());
        break;
      case 2: // an aligned word set to a value near a boundary
      {
        const size_t w = begin + (below(span) & ~size_t(3));
        putWord(bytes, w,
                interesting[below(std::size(interesting))] + uint32_t(below(3)) - 1);
        break;
      }
      default: // one record's word moved by a little
      {
        const size_t w = record(uint32_t(below(n)), int(below(3)));
        putWord(bytes, w, e2e::word(bytes, w) + uint32_t(below(33)) - 16);
        break;
      }
      }
    }
    const std::string dir = work / std::string("m").append(std::to_string(m));
    test::writeFile(dir + "/libzepei.so", bytes);
    script += readerScript(dir, someName);
  }
  test::writeFile(work / "all.sh", script);
  test::run("sh " + quote(work / "all.sh"));

  int crashes = 0, refused = 0, accepted = 0;
  std::map<int, int> statuses[readers];
  for (int m = 0; m < mutants; ++m)
  {
    const Outcome o = collect(work / std::string("m").append(std::to_string(m)));
    SCOPED_TRACE("mutant " + std::to_string(m));
    for (int r = 0; r < readers; ++r)
    {
      ++statuses[r][o.status[r]];
      if (crashed(o, r))
      {
        ++crashes;
        ADD_FAILURE() << readerName[r] << " crashed\n" << o.out[r] << o.err[r];
      }
      if (o.status[r] != 0)
      {
        EXPECT_TRUE(explained(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
      }
    }
    if (o.status[check] == 0)
    {
      ++accepted;
      EXPECT_EQ(o.status[list], 0) << o.err[list];
      EXPECT_TRUE(o.status[print] == 0 ||
                  o.err[print] == "zepcat: " + someName + ": not in the data library\n")
          << o.err[print];
      EXPECT_EQ(o.status[report] == 0 || o.status[report] == 255, true) << o.out[report];
    }
    else if (o.err[check].find("the look-up by its name") == std::string::npos)
    {
      // refused when opened: nothing reads it
      ++refused;
      EXPECT_EQ(o.status[check], 1);
      EXPECT_EQ(o.status[list], 1);
      EXPECT_EQ(o.status[print], 1);
      EXPECT_GE(o.status[report], 1);
      EXPECT_LE(o.status[report], 6);
    }
  }
  std::string figures = "damaged-image loop: " + std::to_string(mutants) + " mutants, " +
                        std::to_string(refused) + " refused when opened, " +
                        std::to_string(accepted) + " accepted as sound, " +
                        std::to_string(crashes) + " crashes";
  for (int r = 0; r < readers; ++r)
  {
    figures += std::string("\n  ") + readerName[r] + " statuses:";
    for (const auto &[status, count] : statuses[r])
      figures += " " + std::to_string(status) + "x" + std::to_string(count);
  }
  std::printf("%s\n", figures.c_str());
  EXPECT_EQ(crashes, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(DamagedImage, ALibraryThatIsNoRegularFileIsRefusedWithoutWaiting)
{
  // The loader would wait for a writer on a FIFO for ever.
  const std::string dir = work / "fifo";
  test::fs::create_directories(dir);
  ASSERT_EQ(test::run("mkfifo " + quote(dir + "/libzepei.so")).status, 0);
  auto r = test::run("timeout 20 " + quote(e2e::zepcatBin) + " -L " +
                     quote(dir + "/libzepei.so") + " -l");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zepcat: " + dir + "/libzepei.so: not a regular file\n");
  auto v = test::run("cd " + quote(dir) + " && env -u VELMAR_HOME LD_LIBRARY_PATH=" +
                     quote(dir) + " timeout 20 " + quote(e2e::tarvekBin) + " -v");
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, "Error: Could not initialize LFV: 1\n");
}

namespace
{

// Where a section of an ELF64 file lies: its file offset, size and address.
struct Section
{
  size_t offset = 0, size = 0;
  uint64_t address = 0;
};

uint64_t get64(const std::string &b, size_t at)
{
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

Section findSection(const std::string &elf, const std::string &name)
{
  const uint64_t shoff = get64(elf, 40);
  uint16_t shnum, shstrndx;
  std::memcpy(&shnum, elf.data() + 60, 2);
  std::memcpy(&shstrndx, elf.data() + 62, 2);
  const size_t names = size_t(get64(elf, shoff + 64 * shstrndx + 24));
  for (uint16_t i = 0; i < shnum; ++i)
  {
    const size_t sh = size_t(shoff + 64 * i);
    if (elf.compare(names + e2e::word(elf, sh), name.size() + 1, name.c_str(),
                    name.size() + 1) == 0)
      return {size_t(get64(elf, sh + 24)), size_t(get64(elf, sh + 32)),
              get64(elf, sh + 16)};
  }
  return {};
}

} // namespace

// Damage outside the data, where the loader acts before any check of the
// image can run: random mutants of the relocations, the dynamic section, the
// dynamic symbols and their hash table must be refused as damaged (or read
// as the sound library), never kill a reader, never give other bytes with
// status 0. Code cannot be checked before it runs: damage to .text may
// crash a reader that loads the library, but zepcat -k loads it in a child
// and reports that crash.
TEST_F(DamagedImage, DamageOutsideTheDataNeverKillsAReader)
{
#ifdef TARVEK_SANITIZED
  constexpr int mutants = 2;
#else
  constexpr int mutants = 6;
#endif
  const char *const sections[] = {".rela.dyn", ".dynamic", ".dynsym", ".gnu.hash",
                                  ".text"};
  std::mt19937 rng(20261217u);
  std::map<std::string, std::map<std::string, int>> figures;
  for (const char *opt : {"-O0", "-O2"})
    for (bool stripped : {false, true})
    {
      const std::string build = std::string(opt) + (stripped ? " stripped" : "");
      test::TempDir built;
      const std::string lib =
          e2e::pack(home.str(), "m velcore/zoneinfo", built.str(), "cc", opt);
      if (stripped)
      {
        ASSERT_EQ(test::run("strip " + quote(lib)).status, 0);
      }
      const std::string sound = test::readFile(lib);
      const Outcome good = readAll(sound, "good");
      for (int r = 0; r < readers; ++r)
        ASSERT_EQ(good.status[r], 0) << build << " " << readerName[r] << good.err[r];
      for (const char *name : sections)
      {
        const Section s = findSection(sound, name);
        ASSERT_GT(s.size, 8u) << build << " " << name;
        for (int m = 0; m < mutants; ++m)
        {
          std::string bytes = sound;
          if (m == 0) // the first word zeroed
            std::memset(&bytes[s.offset], 0, 8);
          else
            for (int e = 0, edits = 1 + int(rng() % 4); e < edits; ++e)
              bytes[s.offset + rng() % s.size] = char(rng());
          SCOPED_TRACE(build + ", " + name + " mutant " + std::to_string(m));
          const Outcome o = readAll(bytes, "mutant");
          const bool code = std::string(name) == ".text";
          auto &count = figures[name];
          ++count["mutants"];
          for (int r = 0; r < readers; ++r)
          {
            if (crashed(o, r))
            {
              ++count["crashed " + std::string(readerName[r])];
              if (code && r != check)
                continue;
#ifdef TARVEK_SANITIZED
              // The sanitizer ends the crashed child of -k with its report
              // and status 1 before a signal can: -k itself lived on.
              if (code && o.status[r] == 1)
                continue;
#endif
            }
            EXPECT_FALSE(crashed(o, r)) << readerName[r] << "\n" << o.out[r] << o.err[r];
            if (o.status[r] == 0)
              EXPECT_EQ(o.out[r], good.out[r])
                  << readerName[r] << ": other bytes, status 0";
            else
            {
              EXPECT_TRUE(explained(o, r)) << readerName[r] << "\n"
                                           << o.out[r] << o.err[r];
              ++count["refused by " + std::string(readerName[r])];
            }
          }
          if (o.err[check].find("the library crashed the loader: signal ") !=
              std::string::npos)
            ++count["-k child crashed"];
        }
      }
    }
  for (const auto &[section, counts] : figures)
  {
    std::string line = section + ":";
    for (const auto &[what, value] : counts)
      line += " " + what + " " + std::to_string(value) + ";";
    std::printf("%s\n", line.c_str());
  }
}

// A library whose code crashes when it runs: zepcat -k survives it and says
// so; in the sanitized build the sanitizer's report ends the child instead.
TEST_F(DamagedImage, ACrashInTheLoadedLibraryIsReportedByTheCheck)
{
#if defined(__x86_64__)
  // zepeiInit's first instructions become a read through a null pointer.
  test::TempDir dir;
  const std::string lib = dir / "libzepei.so";
  test::writeFile(lib, pristine);
  const test::Run nm = test::run("nm -D --defined-only " + quote(lib));
  const size_t at = nm.out.find(" T zepeiInit\n");
  ASSERT_NE(at, std::string::npos) << nm.out;
  const uint64_t address =
      std::stoull(nm.out.substr(nm.out.rfind('\n', at) + 1), nullptr, 16);
  const Section text = findSection(pristine, ".text");
  ASSERT_GE(address, text.address);
  std::string bytes = pristine;
  const char nullRead[] = "\x31\xc0\x8b\x00"; // xor eax,eax; mov eax,[rax]
  bytes.replace(size_t(text.offset + address - text.address), 4, nullRead, 4);
  const Outcome o = readAll(bytes, "crash");
  EXPECT_EQ(o.status[check], 1);
  EXPECT_FALSE(crashed(o, check) && o.status[check] >= 128) << o.err[check];
#ifndef TARVEK_SANITIZED
  EXPECT_EQ(o.err[check], "zepcat: the library crashed the loader: signal 11\n");
#endif
#else
  GTEST_SKIP() << "the crashing instructions are x86-64 code";
#endif
}

// A library changed in place while zepcat has it mapped (after the check,
// before the files are read): cut short, it raises SIGBUS; a record sent
// far outside the file, SIGSEGV. zepcat says what happened, status 1; bytes
// rewritten within the file are read as they are now.
TEST_F(DamagedImage, AFileChangedWhileMappedIsReportedNotACrash)
{
  const std::string library = work / "libzepei.so";
  // cp writes over the file in place, as a user copying a library does.
  std::string farAway = pristine;
  const uint32_t far = 0x7ffffff0;
  std::memcpy(farAway.data() + record(0, 0), &far, 4);
  test::writeFile(work / "far.so", farAway);
  std::string otherBytes = pristine;
  otherBytes[B + e2e::word(pristine, record(0, 0)) + 32] ^= 0x5a;
  test::writeFile(work / "other.so", otherBytes);
  struct Case
  {
    const char *what;
    std::string change; // run once the library is mapped and checked
    int status;
    // clang-format off
  } cases[] = {
      {"cut short", "truncate -s 0 " + quote(library), 1},
      {"record 0 sent far away", "cp " + quote(work / "far.so") + " " + quote(library), 1},
      {"same size, other bytes", "cp " + quote(work / "other.so") + " " + quote(library), 0},
  };
  // clang-format on
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.what);
    test::writeFile(library, pristine);
    auto r = test::run("LD_LIBRARY_PATH=" + quote(TARVEK_FAULT_LIB) + " ZEP_HOOK=" +
                       quote("library-mapped:" + c.change) + " " + quote(e2e::zepcatBin) +
                       " -L " + quote(library) + " m/a.msb > /dev/null");
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0)
    {
      EXPECT_EQ(r.err, "zepcat: " + library + " changed while it was being read\n");
    }
  }
}
