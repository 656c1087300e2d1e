/*
 * Low-level helpers for reading kernel files: an owning descriptor and directory handle, a
 * growable buffer and strict number parsers. The buffer reads a file whole, up to kMaxFile bytes,
 * either by path relative to a directory descriptor or again through a kept descriptor. The
 * parsers report syntax and range errors separately. Failures surface either as IoStatus values or
 * as ReadError messages built from the operation, the path and a lowercased errno text.
 */
#include "metrics/procfs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "metrics/collector.hpp"

namespace metrics::procfs {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    // The descriptor this object already holds is closed before ownership of the other's is taken.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void DirCloser::operator()(DIR* d) const {
  if (d) ::closedir(d);
}

Dir openDir(int dirfd, const char* path) {
  int fd = ::openat(dirfd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  // When fdopendir fails, the raw descriptor is closed here and errno is restored. The caller then
  // gets a null Dir with fdopendir's error still readable.
  if (!d) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return Dir(d);
}

bool entryIsDir(int dirfd, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  // DT_UNKNOWN means the directory listing gave no type. fstatat then decides, without following
  // symlinks, so a link to a directory is not counted.
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

void FileBuffer::grow() {
  // Capacity starts at 16 KiB and doubles, capped at kMaxFile. Only the len_ bytes already read
  // are copied into the new, uninitialised block.
  std::size_t ncap = cap_ ? std::min(cap_ * 2, kMaxFile) : 16 * 1024;
  auto n = std::make_unique_for_overwrite<char[]>(ncap);
  if (len_) std::memcpy(n.get(), data_.get(), len_);
  data_ = std::move(n);
  cap_ = ncap;
}

IoStatus FileBuffer::load(int dirfd, const char* path, bool shortReadEnds) {
  // len_ is reset before opening, so a failed open leaves an empty view, not the previous file's
  // text.
  len_ = 0;
  Fd fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {"open", errno};
  return fill(fd.get(), false, shortReadEnds);
}

IoStatus FileBuffer::reread(int fd) {
  len_ = 0;
  // pread at offset len_ reads a kept descriptor from the start each time without moving its file
  // offset.
  return fill(fd, true, true);
}

IoStatus FileBuffer::fill(int fd, bool fromStart, bool shortReadEnds) {
  for (;;) {
    if (len_ == cap_) {
      // A file larger than kMaxFile is truncated and still reported as success.
      if (cap_ >= kMaxFile) return {};  // keep what fits, treat the rest as absent
      grow();
    }
    ssize_t n = fromStart ? ::pread(fd, data_.get() + len_, cap_ - len_, static_cast<off_t>(len_))
                          : ::read(fd, data_.get() + len_, cap_ - len_);
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return {"read", errno};
    }
    if (n == 0) return {};
    bool filled = static_cast<std::size_t>(n) == cap_ - len_;
    len_ += static_cast<std::size_t>(n);
    // Example: cap 16384, len 0 and a read of 900 bytes ends here with len 900. A read of all
    // 16384 bytes instead loops, grows to 32768 and reads on.
    if (shortReadEnds && !filled) return {};
  }
}

std::string errnoText(int err) {
  char tmp[128];
  // GNU strerror_r: returns a pointer that may or may not be tmp.
  const char* msg = ::strerror_r(err, tmp, sizeof tmp);
  std::string s(msg ? msg : "unknown error");
  // Lowercasing the first letter turns "No such file or directory" into the form used in ReadError
  // messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void throwOsError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  // Builds messages such as "open /proc/stat: no such file or directory".
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  throw ReadError(msg);
}

void throwOsError(const IoStatus& st, std::string_view path) { throwOsError(st.op, path, st.err); }

std::string_view loadWhole(FileBuffer& buf, const char* path) {
  IoStatus st = buf.load(path);
  // Any open or read failure throws here.
  if (!st.ok()) throwOsError(st, path);
  return buf.view();
}

std::string_view loadLines(FileBuffer& buf, const char* path) {
  IoStatus st = buf.load(path);
  // Only a failed open throws. After a read error, the bytes read so far are returned.
  if (st.openFailed()) throwOsError(st, path);
  return buf.view();
}

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

ParseErr parseUint(std::string_view s, uint64_t& out) {
  if (s.empty()) return ParseErr::syntax;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // from_chars on an unsigned type stops at a sign, so "-1", "+1" and "12x" all leave p short of
  // the end. Checking p first also makes "99999999999999999999" report range, not syntax.
  if (p != s.data() + s.size()) return ParseErr::syntax;  // also covers signs
  if (ec == std::errc::result_out_of_range) return ParseErr::range;
  if (ec != std::errc()) return ParseErr::syntax;
  return ParseErr::none;
}

ParseErr parseInt(std::string_view s, int64_t& out) {
  std::string_view d = s;
  // Example: "+42" parses to 42. "+-1" is rejected just below.
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);  // from_chars takes '-' but not '+'
  if (d.empty() || (d.data() != s.data() && d[0] == '-')) return ParseErr::syntax;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out, 10);
  if (p != d.data() + d.size()) return ParseErr::syntax;
  if (ec == std::errc::result_out_of_range) return ParseErr::range;
  if (ec != std::errc()) return ParseErr::syntax;
  return ParseErr::none;
}

namespace {

// Rough power of ten of a well-formed decimal number: positive when its
// integer part has digits, otherwise minus the zeros after the point; plus
// the exponent.
long decimalMagnitude(std::string_view d) {
  std::size_t i = 0;
  if (i < d.size() && (d[i] == '-' || d[i] == '+')) ++i;
  long intDigits = 0, fracZeros = 0;
  bool seenNonZero = false;
  for (; i < d.size() && d[i] >= '0' && d[i] <= '9'; ++i) {
    if (d[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < d.size() && d[i] == '.') {
    for (++i; i < d.size() && d[i] >= '0' && d[i] <= '9'; ++i) {
      // Leading fractional zeros are counted only while no nonzero digit has appeared. Example:
      // "0.00012" gives -3, and "123.4e5" gives 3 + 5 = 8.
      if (!seenNonZero && intDigits == 0) {
        if (d[i] == '0') {
          ++fracZeros;
        } else {
          seenNonZero = true;
        }
      }
    }
  }
  long exp = 0;
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    int64_t e = 0;
    // An exponent too large even for int64 becomes an extreme of its sign. The clamp keeps the sum
    // below from overflowing long.
    if (parseInt(d.substr(i + 1), e) != ParseErr::none) e = d.substr(i + 1).starts_with('-') ? -100000 : 100000;
    exp = static_cast<long>(std::clamp<int64_t>(e, -100000, 100000));
  }
  return (intDigits > 0 ? intDigits : -fracZeros) + exp;
}

}  // namespace

ParseErr parseFloat(std::string_view s, double& out) {
  std::string_view d = s;
  bool plus = false;
  if (!d.empty() && d[0] == '+') {
    d.remove_prefix(1);
    plus = true;
  }
  if (d.empty() || (plus && d[0] == '-')) return ParseErr::syntax;
  double v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, std::chars_format::general);
  if (p != d.data() + d.size()) return ParseErr::syntax;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; a value too small to
    // represent is zero, only one too large is an error.
    if (decimalMagnitude(d) > 0) return ParseErr::range;
    out = d[0] == '-' ? -0.0 : 0.0;
    return ParseErr::none;
  }
  if (ec != std::errc()) return ParseErr::syntax;
  out = v;
  return ParseErr::none;
}

void throwParseError(std::string_view s, ParseErr e) {
  std::string msg = "parse \"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      msg += '\\';
      msg += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      msg += "\\x";
      msg += hex[c >> 4];
      msg += hex[c & 15];
    } else {
      msg += static_cast<char>(c);
    }
  }
  msg += e == ParseErr::range ? "\": value out of range" : "\": invalid syntax";
  throw ReadError(msg);
}

}  // namespace metrics::procfs
