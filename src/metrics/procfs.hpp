#pragma once
// Low-level helpers shared by the kernel-file readers: file descriptors and a
// reusable read buffer, line and field splitting over string_view, and number
// parsing with std::from_chars. Everything here avoids per-call allocation so
// the once-a-second readers stay cheap.
#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace metrics::procfs {

// A line (with its line break) must fit in this many bytes; a longer line ends
// the scan as if the file had ended there.
inline constexpr std::size_t kMaxLine = 64 * 1024;

// Owns one file descriptor; closed on every path out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* d) const;
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens a directory for listing; on failure returns null with errno set.
Dir openDir(int dirfd, const char* path);
// Whether the entry is a directory: d_type, or fstatat when the file system
// does not report a type. Symbolic links are not followed.
bool entryIsDir(int dirfd, const dirent* e);

// Result of loading a file: op names the failed call ("open" or "read").
struct IoStatus {
  const char* op = nullptr;
  int err = 0;
  bool ok() const { return err == 0; }
  bool openFailed() const { return err != 0 && op && op[0] == 'o'; }
};

// A growable byte buffer reused from one read to the next.
class FileBuffer {
 public:
  // Upper bound on what is kept of one file; kernel files are far smaller, this
  // only guards against being pointed at something endless.
  static constexpr std::size_t kMaxFile = 16u << 20;

  FileBuffer() = default;
  FileBuffer(FileBuffer&& o) noexcept { swap(o); }
  FileBuffer& operator=(FileBuffer&& o) noexcept {
    FileBuffer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  void swap(FileBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(cap_, o.cap_);
    std::swap(len_, o.len_);
  }

  // Reads path (relative to dirfd unless absolute) to its end. On a read error
  // the bytes read so far stay available in view().
  IoStatus load(int dirfd, const char* path) { return load(dirfd, path, false); }
  IoStatus load(const char* path) { return load(AT_FDCWD, path, false); }
  // Like load, but a read that returns less than asked for is taken as the
  // end. Per-process files are produced whole by the first read, so this
  // saves one system call per file on the scan of every process.
  IoStatus loadSingleRead(int dirfd, const char* path) { return load(dirfd, path, true); }
  // Re-reads an open file from its start (kernel files regenerate their
  // text on a read at offset 0); a short read ends it.
  IoStatus reread(int fd);
  std::string_view view() const { return {data_.get(), len_}; }

 private:
  IoStatus load(int dirfd, const char* path, bool shortReadEnds);
  // Reads fd to its end (or its first short read), at the file position or
  // from the start.
  IoStatus fill(int fd, bool fromStart, bool shortReadEnds);
  void grow();
  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

// "no such file or directory": strerror with its first letter lowered.
std::string errnoText(int err);
// Throws ReadError "<op> <path>: <errno text>".
[[noreturn]] void throwOsError(std::string_view op, std::string_view path, int err);
[[noreturn]] void throwOsError(const IoStatus& st, std::string_view path);

// Loads a file that is read whole: both open and read failures are errors.
std::string_view loadWhole(FileBuffer& buf, const char* path);
// Loads a file that is scanned line by line: an open failure is an error, a
// read failure just ends the text early.
std::string_view loadLines(FileBuffer& buf, const char* path);

constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s);

// Cuts the next white-space separated field off the front of s; empty when
// there is none.
inline std::string_view nextField(std::string_view& s) {
  std::size_t i = 0, n = s.size();
  while (i < n && isSpace(s[i])) ++i;
  std::size_t j = i;
  while (j < n && !isSpace(s[j])) ++j;
  std::string_view f = s.substr(i, j - i);
  s.remove_prefix(j);
  return f;
}

// Splits s on runs of white space, keeping the first N fields in out and
// returning how many fields there are in all.
template <std::size_t N>
std::size_t splitFields(std::string_view s, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  for (;;) {
    std::string_view f = nextField(s);
    if (f.empty()) return count;
    if (count < N) out[count] = f;
    ++count;
  }
}

// Calls f(line) for each line of text, without the line break (a trailing
// "\r" is dropped too). f returns false to stop. A final line without a line
// break is still passed on.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const void* nl = std::memchr(text.data(), '\n', text.size());
    std::size_t len = nl ? static_cast<const char*>(nl) - text.data() : text.size();
    if (len >= kMaxLine) return;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(nl ? len + 1 : len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
  }
}

enum class ParseErr { none, syntax, range };

// Unsigned decimal, digits only.
ParseErr parseUint(std::string_view s, uint64_t& out);
inline uint64_t parseUintOr0(std::string_view s) {
  uint64_t v = 0;
  return parseUint(s, v) == ParseErr::none ? v : 0;
}
// Signed decimal with an optional leading sign.
ParseErr parseInt(std::string_view s, int64_t& out);
// Decimal floating point with an optional sign, exponent, "inf" or "nan".
ParseErr parseFloat(std::string_view s, double& out);
inline double parseFloatOr0(std::string_view s) {
  double v = 0;
  return parseFloat(s, v) == ParseErr::none ? v : 0;
}
// Throws ReadError `parse "<s>": invalid syntax` (or "value out of range").
[[noreturn]] void throwParseError(std::string_view s, ParseErr e);

}  // namespace metrics::procfs
