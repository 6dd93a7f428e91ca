/*
 * support.h - what the tests share: a temporary directory that removes
 * itself, small file helpers, and running a shell command with its standard
 * output, standard error and exit status captured.
 */
#ifndef TARVEK_TESTS_SUPPORT_H
#define TARVEK_TESTS_SUPPORT_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace test
{
namespace fs = std::filesystem;

struct TempDir
{
  fs::path path;
  TempDir()
  {
    std::string templ = (fs::temp_directory_path() / "tarvek-test-XXXXXX").string();
    char *made = mkdtemp(templ.data());
    if (!made)
      std::abort();
    path = made;
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string str() const { return path.string(); }
  std::string operator/(const std::string &rel) const { return (path / rel).string(); }
};

inline void writeFile(const std::string &file, const std::string &bytes)
{
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream out(file, std::ios::binary);
  out << bytes;
}

inline std::string readFile(const std::string &file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A deterministic content of n bytes, different for each seed.
inline std::string content(size_t n, unsigned seed)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char((i * 31 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

struct Run
{
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string quote(const std::string &s)
{
  std::string q = "'";
  for (char c : s)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs command through the shell; status is the exit status (255 for -1).
inline Run run(const std::string &command)
{
  TempDir io;
  std::string full = "(" + command + ") >" + quote(io / "out") + " 2>" +
                     quote(io / "err") + " </dev/null";
  int rc = std::system(full.c_str());
  Run r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
  r.out = readFile(io / "out");
  r.err = readFile(io / "err");
  return r;
}

// Makes `levels` nested directories called name below base, with the file
// `file` holding bytes in the deepest, and gives the file's path relative to
// base. The shell works ten levels at a time relative to the last piece, so
// no single call sees a path longer than the kernel takes.
inline std::string makeDeepFile(const std::string &base, const std::string &name,
                                int levels, const std::string &file,
                                const std::string &bytes)
{
  std::string script = "cd " + quote(base);
  std::string relative;
  for (int done = 0; done < levels;)
  {
    std::string piece;
    for (int i = 0; i < 10 && done < levels; ++i, ++done)
      piece += (piece.empty() ? "" : "/") + name;
    script += " && mkdir -p " + quote(piece) + " && cd -P " + quote(piece);
    relative += piece + "/";
  }
  script += " && printf %s " + quote(bytes) + " > " + quote(file);
  Run made = run(script);
  if (made.status != 0)
    throw std::runtime_error("cannot make the deep tree: " + made.err);
  return relative + file;
}

} // namespace test

#endif
