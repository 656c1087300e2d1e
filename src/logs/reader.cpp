/*
 * Reads log files incrementally and runs journalctl. FileTail owns one descriptor and a 64 KiB
 * buffer; Open stats the file once, Seek sets the start and clears all line state, and Read hands
 * out whole lines while Offset tracks bytes consumed, so a caller that saves Offset after a Read
 * resumes right after the last consumed byte. ReadNewLines wraps one open, seek and read to the
 * end; ReadJournalBatch runs journalctl and filters its output with SplitJournalOutput.
 */
#include "logs/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logs/parser.hpp"
#include "util/process.hpp"

namespace logs {

namespace {

constexpr size_t kBufferBytes = 64 * 1024;

std::string SysError(const char* op, const std::string& path) {
  // strerror is read first, before other calls can change errno; only the first letter is
  // lower-cased.
  std::string msg = std::strerror(errno);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return std::string(op) + " " + path + ": " + msg;
}

}  // namespace

FileTail::~FileTail() {
  if (fd_ >= 0) ::close(fd_);
}

FileTail::FileTail(FileTail&& o) noexcept
    : fd_(o.fd_),
      size_(o.size_),
      regular_(o.regular_),
      dev_(o.dev_),
      ino_(o.ino_),
      offset_(o.offset_),
      buf_(std::move(o.buf_)),
      start_(o.start_),
      end_(o.end_),
      pending_(std::move(o.pending_)),
      cutting_(o.cutting_),
      eof_(o.eof_) {
  // The moved-from object gives up the descriptor, so only one destructor closes it.
  o.fd_ = -1;
}

std::optional<FileTail> FileTail::Open(const std::string& path, std::string& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = SysError("open", path);
    return std::nullopt;
  }
  FileTail t(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = SysError("stat", path);
    return std::nullopt;
  }
  t.size_ = st.st_size;
  t.regular_ = S_ISREG(st.st_mode);
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  return t;
}

bool FileTail::Seek(int64_t pos, std::string& error) {
  if (size_ < pos) pos = 0;
  if (::lseek(fd_, pos, SEEK_SET) < 0) {
    error = std::string("seek: ") + std::strerror(errno);
    return false;
  }
  offset_ = pos;
  start_ = end_ = 0;
  pending_.clear();
  cutting_ = false;
  eof_ = false;
  return true;
}

bool FileTail::Fill(std::string& error) {
  if (buf_.empty()) buf_.resize(kBufferBytes);
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      // Interrupted reads are retried; zero bytes marks end of file.
      if (errno == EINTR) continue;
      error = std::string("read: ") + std::strerror(errno);
      return false;
    }
    start_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    return true;
  }
}

void FileTail::Emit(std::vector<std::string>& out, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (TrimSpace(line).empty()) return;
  out.push_back(std::move(line));
}

bool FileTail::Read(std::vector<std::string>& out, size_t maxLines, std::string& error) {
  // maxLines counts lines added by this call, on top of any already in out.
  size_t kept = out.size() + maxLines;
  while (out.size() < kept) {
    if (start_ == end_) {
      if (eof_) break;
      if (!Fill(error)) return false;
      if (eof_) {
        // Text after the last line end is a line of its own.
        if (!pending_.empty() || cutting_) {
          cutting_ = false;
          Emit(out, std::move(pending_));
          pending_.clear();
        }
        break;
      }
    }
    const char* begin = buf_.data() + start_;
    size_t avail = end_ - start_;
    const void* nl = std::memchr(begin, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : avail;
    if (!cutting_) {
      // pending_ never exceeds kMaxLineBytes, so room is at most the limit. Example: with the 1
      // MiB limit and a 3 MiB line, the first 1 MiB is kept, cutting_ skips the rest, and offset_
      // still advances over every byte.
      size_t room = kMaxLineBytes - pending_.size();
      if (take > room) {
        // The line is longer than the limit: keep its start, drop the rest.
        pending_.append(begin, room);
        cutting_ = true;
      } else {
        pending_.append(begin, take);
      }
    }
    size_t consumed = nl ? take + 1 : take;
    start_ += consumed;
    // Counts bytes consumed, newline included, even those dropped while cutting.
    offset_ += static_cast<int64_t>(consumed);
    if (nl) {
      // The newline ends the cut, so the next line starts fresh.
      cutting_ = false;
      Emit(out, std::move(pending_));
      pending_.clear();
    }
  }
  return true;
}

ReadResult ReadNewLines(const std::string& path, int64_t position) {
  ReadResult r;
  r.position = position;
  std::string err;
  auto tail = FileTail::Open(path, err);
  if (!tail) {
    r.error = err;
    return r;
  }
  if (!tail->Seek(position, err)) {
    r.error = err;
    return r;
  }
  // SIZE_MAX / 2 means no line limit while keeping out.size() + maxLines from wrapping.
  bool ok = tail->Read(r.lines, SIZE_MAX / 2, err);
  r.position = tail->Offset();
  if (!ok) r.error = err;
  return r;
}

std::vector<std::string> SplitJournalOutput(const std::string& out) {
  std::vector<std::string> lines;
  size_t i = 0;
  // The <= bound makes the text after the last newline a final piece; output ending in a newline
  // leaves an empty piece, which is skipped.
  while (i <= out.size()) {
    size_t nl = out.find('\n', i);
    if (nl == std::string::npos) nl = out.size();
    std::string_view piece(out.data() + i, nl - i);
    std::string_view t = TrimSpace(piece);
    // journalctl's own notes ("-- No entries --", "-- Boot 3f2a... --") are
    // not entries.
    bool marker = t.size() >= 5 && t.substr(0, 3) == "-- " && t.substr(t.size() - 3) == " --";
    // The kept line is the untrimmed piece; trimming only serves the tests.
    if (!t.empty() && !marker) lines.emplace_back(piece);
    i = nl + 1;
  }
  return lines;
}

JournalBatch ReadJournalBatch(std::chrono::milliseconds timeout) {
  JournalBatch b;
  if (!util::LookPath("journalctl")) return b;
  util::ProcessOptions opts;
  opts.timeout = timeout;
  // Always the newest 50 entries; the engine drops those already stored.
  auto r = util::RunProcess({"journalctl", "--no-pager", "-n", "50", "-o", "short-iso"}, opts);
  if (!r.ok()) {
    b.error = r.error.empty() ? std::string("journalctl failed") : r.error;
    return b;
  }
  b.lines = SplitJournalOutput(r.out);
  return b;
}

}  // namespace logs
