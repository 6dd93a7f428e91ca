// Buffered file I/O of the ZEP runtime library.
//
// A file is a descriptor with its own buffers, positioned by the runtime
// rather than the kernel: reads and writes of regular files use pread and
// pwrite at the runtime's position, so a seek is only a number until the next
// transfer, and a seek to where the file already is costs nothing. Reads fill
// a read buffer; writes collect in a write-behind buffer that goes out when it
// is full, when a write lands outside its window, before a read and at close.
// The tool's 2048-byte blocks therefore cost no system call each, and the
// store phase, which writes here and seeks there, never has a block read in
// before it writes into it (only the few bytes between many small runs are
// read back, once per window). Seeking to the end asks the kernel for the end
// and reads nothing. Files that cannot be positioned (pipes, devices) are read and
// written through the descriptor's own offset instead.
#include "linux/open_file.h"
#include "long_path.h"
#include "os.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// Large enough that a 1 GiB copy takes a few thousand system calls, small
// enough that the store phase stays within a few MiB.
constexpr size_t bufferSize = 256 * 1024;

// Buffers of closed files wait here for the next file, so a run that opens
// thousands of small files does not map and unmap a buffer for each.
std::atomic<char *> spareBuffers[2];

char *takeBuffer()
{
  for (auto &slot : spareBuffers)
    if (char *b = slot.exchange(nullptr))
      return b;
  return static_cast<char *>(std::malloc(bufferSize));
}

void giveBuffer(char *buffer)
{
  if (!buffer)
    return;
  for (auto &slot : spareBuffers)
  {
    char *expected = nullptr;
    if (slot.compare_exchange_strong(expected, buffer))
      return;
  }
  std::free(buffer);
}

// A byte range [first, second) of the write window that holds data to write.
using Span = std::pair<size_t, size_t>;
} // namespace

struct SlfFile
{
  int fd = -1;
  bool writable = false;
  bool positioned = false;  // regular file: pread/pwrite at pos
  sb8 pos = 0;              // where the next read or write happens
  sb8 kernelPos = 0;        // the descriptor's offset, for unpositioned files
  sb8 knownSize = 0;        // the largest size seen: at open, by reads, by writes
  bool onlyChanges = false; // a clone: write only the pages that differ

  char *readBuffer = nullptr;
  sb8 readStart = 0; // file position of readBuffer[0]
  size_t readLength = 0;
  sb8 knownEnd = -1; // the end a short read met; reads stop there

  char *writeBuffer = nullptr;
  sb8 writeStart = 0;      // file position of writeBuffer[0]
  std::vector<Span> dirty; // sorted, disjoint, not touching

  std::string path;
};

int zep::os::fileDescriptor(const SlfFile *file) { return file->fd; }

namespace
{
void fail(SlfFile *file, OsErrorContext *ctx, sb4 code, const char *text,
          const char *call, int err)
{
  zep::fillError(ctx, code, text, call, file->path.c_str(), err);
}

// Reads up to count bytes at position at (or at the descriptor's offset for
// an unpositioned file); fewer only at the end. -1 with errno on failure.
ssize_t readAt(SlfFile *file, char *to, size_t count, sb8 at)
{
  size_t done = 0;
  while (done < count)
  {
    ssize_t n = file->positioned
                    ? pread(file->fd, to + done, count - done, off_t(at + sb8(done)))
                    : read(file->fd, to + done, count - done);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (!file->positioned)
      file->kernelPos += n;
    if (n == 0)
      break;
    done += size_t(n);
    if (!file->positioned)
      break; // a pipe or device gives what it has; do not wait for more
    // A short read that reaches the size the file is known to have is its
    // end: asking again would only return 0.
    if (done < count && at + sb8(done) >= file->knownSize)
      break;
  }
  file->knownSize = std::max(file->knownSize, at + sb8(done));
  return ssize_t(done);
}

bool writeAll(SlfFile *file, const char *from, size_t count, sb8 at);

// Writes [from, from + count) at `at` page by page, leaving out every page
// whose bytes the file holds already. On a clone the pages left out stay
// shared with the original, and the write costs a read of the page cache.
bool writeChanged(SlfFile *file, const char *from, size_t count, sb8 at)
{
  constexpr size_t page = 4096;
  char held[64 * page];
  while (count > 0)
  {
    const size_t want = std::min(count, sizeof held - size_t(at % sb8(page)));
    ssize_t have = pread(file->fd, held, want, off_t(at));
    if (have < 0)
    {
      if (errno == EINTR)
        continue;
      return false;
    }
    // Pages are taken at page boundaries of the file, so a run left out is
    // whole blocks of it.
    size_t done = 0;
    while (done < want)
    {
      const size_t next =
          std::min(want, done + page - size_t((at + sb8(done)) % sb8(page)));
      const bool same = sb8(next) <= sb8(have) &&
                        std::memcmp(held + done, from + done, next - done) == 0;
      size_t end = next;
      if (!same)
      {
        // Neighbouring changed pages go out in one write.
        while (end < want)
        {
          const size_t after = std::min(want, end + page);
          if (sb8(after) <= sb8(have) &&
              std::memcmp(held + end, from + end, after - end) == 0)
            break;
          end = after;
        }
        if (!writeAll(file, from + done, end - done, at + sb8(done)))
          return false;
      }
      done = end;
    }
    from += want;
    at += sb8(want);
    count -= want;
  }
  return true;
}

bool writeAt(SlfFile *file, const char *from, size_t count, sb8 at)
{
  if (file->onlyChanges && file->positioned)
  {
    if (!writeChanged(file, from, count, at))
      return false;
    file->knownSize = std::max(file->knownSize, at + sb8(count));
    return true;
  }
  return writeAll(file, from, count, at);
}

bool writeAll(SlfFile *file, const char *from, size_t count, sb8 at)
{
  size_t done = 0;
  while (done < count)
  {
    ssize_t n = file->positioned
                    ? pwrite(file->fd, from + done, count - done, off_t(at + sb8(done)))
                    : write(file->fd, from + done, count - done);
    if (n < 0)
    {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (n == 0)
    {
      errno = EIO;
      return false;
    }
    if (!file->positioned)
      file->kernelPos += n;
    done += size_t(n);
  }
  file->knownSize = std::max(file->knownSize, at + sb8(count));
  return true;
}

// Brings the descriptor's offset of an unpositioned file to pos.
bool alignKernel(SlfFile *file)
{
  if (file->positioned || file->kernelPos == file->pos)
    return true;
  if (lseek(file->fd, off_t(file->pos), SEEK_SET) < 0)
    return false;
  file->kernelPos = file->pos;
  return true;
}

void dropReadBuffer(SlfFile *file)
{
  file->readLength = 0;
  file->knownEnd = -1;
}

sb8 windowEnd(const SlfFile *file)
{
  return file->dirty.empty() ? file->writeStart
                             : file->writeStart + sb8(file->dirty.back().second);
}

// Writes the write-behind buffer out. One run of data is one pwrite. Many
// runs with small holes between them (small files placed at 8-byte
// boundaries) are written as one run after the holes are filled with what the
// file holds there, so a window of a hundred small files costs two calls.
bool flushWrites(SlfFile *file)
{
  if (file->dirty.empty())
    return true;
  std::vector<Span> runs;
  runs.swap(file->dirty);
  const size_t lo = runs.front().first;
  const size_t hi = runs.back().second;
  // Reading the holes back pays only when it saves many calls: one call
  // costs about as much as copying 16 KiB from the page cache.
  if (runs.size() <= 2 || runs.size() * 16384 < hi - lo)
  {
    for (const Span &r : runs)
      if (!writeAt(file, file->writeBuffer + r.first, r.second - r.first,
                   file->writeStart + sb8(r.first)))
        return false;
    return true;
  }
  if (!file->readBuffer)
    file->readBuffer = takeBuffer();
  if (!file->readBuffer)
  {
    errno = ENOMEM;
    return false;
  }
  dropReadBuffer(file);
  ssize_t have = readAt(file, file->readBuffer, hi - lo, file->writeStart + sb8(lo));
  if (have < 0)
    return false;
  for (size_t i = 0; i + 1 < runs.size(); ++i)
    for (size_t b = runs[i].second; b < runs[i + 1].first; ++b)
      file->writeBuffer[b] = b - lo < size_t(have) ? file->readBuffer[b - lo] : 0;
  return writeAt(file, file->writeBuffer + lo, hi - lo, file->writeStart + sb8(lo));
}

// Notes that [first, second) of the window now holds data to write.
void markDirty(SlfFile *file, size_t first, size_t second)
{
  auto &d = file->dirty;
  if (d.empty() || first > d.back().second)
  {
    d.emplace_back(first, second);
    return;
  }
  if (first >= d.back().first)
  {
    d.back().second = std::max(d.back().second, second);
    return;
  }
  // A write back into the window: merge it with the runs it touches.
  d.emplace_back(first, second);
  std::sort(d.begin(), d.end());
  std::vector<Span> merged;
  for (const Span &s : d)
    if (!merged.empty() && s.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, s.second);
    else
      merged.push_back(s);
  d.swap(merged);
}

void release(SlfFile *file)
{
  giveBuffer(file->readBuffer);
  giveBuffer(file->writeBuffer);
  delete file;
}
} // namespace

SlfFile *zep::os::fileOpen(const char *path, int mode, OsErrorContext *ctx)
{
  // Opening does not wait: a FIFO put where a data file was would otherwise
  // block until a writer came. Reads and writes block as usual afterwards.
  const int access = mode == SLF_OPEN_UPDATE ? O_RDWR : O_RDONLY;
  int fd = zep::openPath(path, access | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
  {
    int err = errno;
    zep::fillError(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path, err);
    return nullptr;
  }
  // The flag means nothing to a regular file, so only other kinds pay for
  // clearing it.
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (err == 0 && !S_ISREG(st.st_mode))
  {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
      err = errno;
  }
  if (err != 0)
  {
    close(fd);
    zep::fillError(ctx, ZEP_OPEN_FAILED, "open failed", "SlfFopen", path, err);
    return nullptr;
  }
  auto *file = new SlfFile;
  file->fd = fd;
  file->writable = mode == SLF_OPEN_UPDATE;
  file->positioned = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  file->knownSize = S_ISREG(st.st_mode) ? sb8(st.st_size) : 0;
  file->onlyChanges = mode == SLF_OPEN_UPDATE && S_ISREG(st.st_mode) &&
                      zep::replacementSharesBlocks(path);
  file->path = path;
  return file;
}

const char *zep::os::filePath(const SlfFile *file) { return file->path.c_str(); }

sb4 zep::os::fileClose(SlfFile *file, OsErrorContext *ctx)
{
  // Data still in the write-behind buffer is written now; a failure there is
  // the caller's last chance to learn that the file is incomplete.
  int err = 0;
  if (!flushWrites(file))
    err = errno;
  if (close(file->fd) != 0 && err == 0)
    err = errno;
  if (err != 0)
    fail(file, ctx, ZEP_CLOSE_FAILED, "close failed", "SlfFclose", err);
  release(file);
  return err == 0 ? 0 : -1;
}

sb4 zep::os::fileSeek(SlfFile *file, int origin, sb8 offset, OsErrorContext *ctx)
{
  sb8 base = 0;
  if (origin == SLF_SEEK_END)
  {
    // The kernel knows the end without reading anything; data waiting in the
    // write-behind buffer may already reach past it.
    off_t end = lseek(file->fd, 0, SEEK_END);
    if (end < 0)
    {
      fail(file, ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", errno);
      return -1;
    }
    file->kernelPos = end;
    base = std::max(sb8(end), windowEnd(file));
  }
  else if (origin == SLF_SEEK_CURRENT)
    base = file->pos;
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0)
  {
    fail(file, ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", EINVAL);
    return -1;
  }
  const sb8 to = base + offset;
  if (!file->positioned && to != file->kernelPos)
  {
    // A pipe or device: the descriptor's offset is the position, so the seek
    // happens now and fails where the kernel refuses it.
    if (!flushWrites(file))
    {
      fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFseekn", errno);
      return -1;
    }
    if (lseek(file->fd, off_t(to), SEEK_SET) < 0)
    {
      fail(file, ctx, ZEP_SEEK_FAILED, "seek failed", "SlfFseekn", errno);
      return -1;
    }
    file->kernelPos = to;
    dropReadBuffer(file);
  }
  file->pos = to;
  file->knownEnd = -1; // the file may have grown since a read met its end
  return 0;
}

sb8 zep::os::fileTell(SlfFile *file, OsErrorContext *) { return file->pos; }

namespace
{
// What the read buffer holds at the file's position, copied to `to` (at
// most `want` bytes); 0 when it holds nothing there.
size_t readFromBuffer(SlfFile *file, char *to, size_t want)
{
  const sb8 at = file->pos;
  if (file->readLength == 0 || at < file->readStart ||
      at >= file->readStart + sb8(file->readLength))
    return 0;
  const size_t skip = size_t(at - file->readStart);
  const size_t n = std::min(want, file->readLength - skip);
  std::memcpy(to, file->readBuffer + skip, n);
  file->pos += sb8(n);
  return n;
}

// A large read, straight into the caller's buffer: the bytes read (0 at
// the end), -1 with errno on failure. *more is false when the file has no
// more to give this read.
ssize_t readDirect(SlfFile *file, char *to, size_t want, bool *more)
{
  const ssize_t n = readAt(file, to, want, file->pos);
  if (n < 0)
    return -1;
  file->pos += n;
  if (size_t(n) < want && file->positioned)
    file->knownEnd = file->pos;
  *more = n != 0 && file->positioned;
  return n;
}

// Fills the read buffer from the file's position: false with errno on
// failure. *more is false at the end of the file.
bool fillReadBuffer(SlfFile *file, bool *more)
{
  if (!file->readBuffer)
    file->readBuffer = takeBuffer();
  if (!file->readBuffer)
  {
    errno = ENOMEM;
    return false;
  }
  const sb8 at = file->pos;
  const ssize_t n = readAt(file, file->readBuffer, bufferSize, at);
  if (n < 0)
  {
    const int error = errno;
    dropReadBuffer(file);
    errno = error;
    return false;
  }
  file->readStart = at;
  file->readLength = size_t(n);
  if (size_t(n) < bufferSize && (file->positioned || n == 0))
    file->knownEnd = at + n;
  *more = n != 0;
  return true;
}
} // namespace

sb4 zep::os::fileRead(SlfFile *file, void *buffer, ub4 count, OsErrorContext *ctx)
{
  // Reads see every byte written before them.
  if (!flushWrites(file))
  {
    fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFread", errno);
    return -1;
  }
  char *to = static_cast<char *>(buffer);
  size_t done = 0;
  bool more = true;
  while (done < count && more)
  {
    if (const size_t n = readFromBuffer(file, to + done, size_t(count) - done))
    {
      done += n;
      continue;
    }
    if (file->knownEnd >= 0 && file->pos >= file->knownEnd)
      break;
    bool read = alignKernel(file);
    if (read && size_t(count) - done >= bufferSize)
    {
      const ssize_t n = readDirect(file, to + done, size_t(count) - done, &more);
      read = n >= 0;
      done += read ? size_t(n) : 0;
    }
    else if (read)
      read = fillReadBuffer(file, &more);
    if (!read)
    {
      fail(file, ctx, ZEP_READ_FAILED, "read failed", "SlfFread", errno);
      return -1;
    }
  }
  return sb4(done);
}

sb4 zep::os::fileWrite(SlfFile *file, const void *data, ub4 count, OsErrorContext *ctx)
{
  if (!file->writable)
  {
    fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite", EBADF);
    return -1;
  }
  if (count == 0)
    return 0;
  const char *from = static_cast<const char *>(data);
  const sb8 at = file->pos;
  // What was read before may now be stale.
  if (file->readLength > 0 && at < file->readStart + sb8(file->readLength) &&
      at + sb8(count) > file->readStart)
    file->readLength = 0;
  file->knownEnd = -1;

  const bool fits = !file->dirty.empty()
                        ? at >= file->writeStart &&
                              at + sb8(count) <= file->writeStart + sb8(bufferSize)
                        : count < bufferSize;
  if (!fits || !file->positioned)
  {
    if (!flushWrites(file) || !alignKernel(file))
    {
      fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite", errno);
      return -1;
    }
    if (count >= bufferSize || !file->positioned)
    {
      if (!writeAt(file, from, count, at))
      {
        fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite", errno);
        return -1;
      }
      file->pos += count;
      return sb4(count);
    }
  }
  if (!file->writeBuffer)
    file->writeBuffer = takeBuffer();
  if (!file->writeBuffer)
  {
    fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwrite", ENOMEM);
    return -1;
  }
  if (file->dirty.empty())
    file->writeStart = at;
  const size_t first = size_t(at - file->writeStart);
  std::memcpy(file->writeBuffer + first, from, count);
  markDirty(file, first, first + count);
  file->pos += count;
  return sb4(count);
}

extern "C" {

sb4 SlfFwriteOut(SlfFile *file, OsErrorContext *ctx)
{
  if (!flushWrites(file))
  {
    fail(file, ctx, ZEP_WRITE_FAILED, "write failed", "SlfFwriteOut", errno);
    return -1;
  }
  // Only a hint: where the system cannot start the write-out early, the
  // flush to disk later does all of it.
  (void)sync_file_range(file->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return 0;
}

} // extern "C"
