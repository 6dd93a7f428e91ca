/*
 * zep.hpp - the C++ interface to packed data libraries: a header-only layer
 * over the handle calls of zep.h, for C++20.
 *
 *   auto lib = zep::library::load("zepei");   // libzepei.so (zepei.dll) found as the
 *                                             // loader finds libraries, or throws
 * zep::error zep::library built{"build/libzepei.so"};  // or the library at that path for
 * (const zep::entry &e : lib)           // library order use(e.name(), e.bytes()); //
 * string_view, span<const byte> if (auto bytes = lib.find("rdbms/mesg/velus.msb")) ...
 *   for (const zep::entry &e : lib.list("rdbms")) ...   // at any depth
 *
 * library{path} opens the file at that path only ("libzepei.so" there names
 * a file in the current directory); library::load(prefix) takes the
 * runtime's search, as zepLibOpen with a null path does. A library closes in
 * its destructor; it can be moved, not copied. Names and bytes stay valid
 * while the library is open. zep::library::map opens a library for reading
 * only, without loading it (zepLibMap).
 */
#ifndef ZEP_HPP
#define ZEP_HPP

#include <zep.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zep
{

// A library that could not be opened: code() is the open's ZEP_DATA_* code,
// what() its message.
class error : public std::runtime_error
{
public:
  error(int code, const std::string &message) : std::runtime_error(message), code_(code)
  {
  }
  int code() const noexcept { return code_; }

private:
  int code_;
};

// One packed file of an open library.
class entry
{
public:
  entry(const zepLib *lib, ub4 index) : lib_(lib), index_(index) {}
  std::string_view name() const { return zepLibFileName(lib_, index_); }
  std::span<const std::byte> bytes() const
  {
    ub4 size = 0;
    const ub1 *data = zepLibFileBytes(lib_, index_, &size);
    return {reinterpret_cast<const std::byte *>(data), size};
  }
  ub4 index() const { return index_; }

private:
  const zepLib *lib_;
  ub4 index_;
};

// What library::check found: code 0 (true) when every file is found by its
// own name, else ZEP_DATA_DAMAGED; message says which record or how many.
struct check_result
{
  int code = 0;
  std::string message;
  explicit operator bool() const { return code == 0; }
};

class library
{
public:
  class iterator
  {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = entry;

    iterator() = default;
    iterator(const zepLib *lib, ub4 index) : lib_(lib), index_(index) {}
    entry operator*() const { return {lib_, index_}; }
    iterator &operator++()
    {
      ++index_;
      return *this;
    }
    iterator operator++(int)
    {
      iterator before = *this;
      ++index_;
      return before;
    }
    bool operator==(const iterator &other) const { return index_ == other.index_; }

  private:
    const zepLib *lib_ = nullptr;
    ub4 index_ = 0;
  };

  // Loads the library at path (zepLibOpen); the prefix is its symbols'.
  explicit library(const std::string &path, const std::string &prefix = "zepei")
  {
    open(zepLibOpen, path.c_str(), prefix);
  }

  // Loads lib<prefix>.so (<prefix>.dll on Windows), looked for along the
  // loader's own order as zepLibOpen does with a null path.
  static library load(const std::string &prefix = "zepei")
  {
    library lib;
    lib.open(zepLibOpen, nullptr, prefix);
    return lib;
  }

  // Opens the library at path for reading only, without loading it.
  static library map(const std::string &path, const std::string &prefix = "zepei")
  {
    library lib;
    lib.open(zepLibMap, path.c_str(), prefix);
    return lib;
  }

  library(library &&other) noexcept : lib_(std::exchange(other.lib_, nullptr)) {}
  library &operator=(library &&other) noexcept
  {
    if (this != &other)
    {
      zepLibClose(lib_);
      lib_ = std::exchange(other.lib_, nullptr);
    }
    return *this;
  }
  library(const library &) = delete;
  library &operator=(const library &) = delete;
  ~library() { zepLibClose(lib_); }

  // A moved-from library reads as empty.
  std::size_t size() const { return zepLibFileCount(lib_); }
  iterator begin() const { return {lib_, 0}; }
  iterator end() const { return {lib_, zepLibFileCount(lib_)}; }

  // The file's bytes; letter case ignored, '/' and '\' alike.
  std::optional<std::span<const std::byte>> find(const std::string &name) const
  {
    ub4 size = 0;
    const ub1 *data = zepLibFind(lib_, name.c_str(), &size);
    if (!data)
      return std::nullopt;
    return std::span<const std::byte>(reinterpret_cast<const std::byte *>(data), size);
  }

  // The entries whose names lie under dir, at any depth, in library order;
  // matched as find matches names. An empty dir gives every entry.
  std::vector<entry> list(std::string_view dir) const
  {
    while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\'))
      dir.remove_suffix(1);
    std::vector<entry> found;
    for (const entry &e : *this)
    {
      const std::string_view name = e.name();
      if (dir.empty() || (name.size() > dir.size() && isSeparator(name[dir.size()]) &&
                          sameName(name.substr(0, dir.size()), dir)))
        found.push_back(e);
    }
    return found;
  }

  check_result check() const
  {
    char message[512] = {0};
    const int code = zepLibCheck(lib_, message, sizeof message);
    return {code, message};
  }

  // The handle, for the C calls.
  const zepLib *handle() const { return lib_; }

private:
  library() = default;

  template <class Open> void open(Open call, const char *path, const std::string &prefix)
  {
    char message[512] = {0};
    const int code = call(path, prefix.c_str(), &lib_, message, sizeof message);
    if (code != 0)
      throw error(code, message);
  }

  static bool isSeparator(char c) { return c == '/' || c == '\\'; }
  static char fold(char c)
  {
    return c >= 'A' && c <= 'Z' ? char(c + 32) : isSeparator(c) ? '/' : c;
  }
  static bool sameName(std::string_view a, std::string_view b)
  {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (fold(a[i]) != fold(b[i]))
        return false;
    return true;
  }

  zepLib *lib_ = nullptr;
};

} // namespace zep

#endif
