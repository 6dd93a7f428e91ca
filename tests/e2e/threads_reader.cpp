// threads_reader - eight threads at once on the calls zep.h says may run
// together: zepDataOpen of two libraries in turn and the calls on the
// library opened last, and each thread's own handles (loaded and
// mapped) opened, read and closed. Built with ThreadSanitizer by the test
// threads_tsan, which fails on any report.
//
//   threads_reader LIBRARY_A LIBRARY_B
// Each library holds m/a.msb, "alpha" in A and "beta" in B. Status 0 when
// every read gave one of the two, 1 otherwise.
#include <zep.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::atomic<int> wrong{0};

// The bytes of m/a.msb through find, one of the two texts.
template <typename Find> bool oneOfTheTwo(Find find)
{
  ub4 size = 0;
  const ub1 *data = find("m/a.msb", &size);
  if (!data)
    return false;
  const std::string text(reinterpret_cast<const char *>(data), size);
  return text == "alpha" || text == "beta";
}

void reader(int index, const char *a, const char *b)
{
  char msg[512];
  for (int round = 0; round < 25; ++round)
  {
    const char *path = (index + round) % 2 ? a : b;
    if (zepDataOpen(path, nullptr, msg, sizeof msg) != 0)
      ++wrong;
    if (!oneOfTheTwo(zepDataFind) || !zepDataFileName(0) ||
        zepDataCheck(msg, sizeof msg) != 0)
    {
      std::fprintf(stderr, "current library: %s\n", msg);
      ++wrong;
    }
    for (auto open : {zepLibOpen, zepLibMap})
    {
      zepLib *lib = nullptr;
      if (open(path, nullptr, &lib, msg, sizeof msg) != 0)
      {
        std::fprintf(stderr, "%s\n", msg);
        ++wrong;
        continue;
      }
      if (!oneOfTheTwo([lib](const char *name, ub4 *size) {
            return zepLibFind(lib, name, size);
          }) ||
          zepLibCheck(lib, msg, sizeof msg) != 0)
      {
        std::fprintf(stderr, "%s: %s\n", path, msg);
        ++wrong;
      }
      zepLibClose(lib);
    }
  }
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 3)
    return 2;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(reader, i, argv[1], argv[2]);
  for (std::thread &t : threads)
    t.join();
  if (wrong)
    std::fprintf(stderr, "%d wrong answers\n", wrong.load());
  return wrong ? 1 : 0;
}
