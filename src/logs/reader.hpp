#pragma once
// Reading what was appended to a log file since a saved position, and the
// newest journal entries.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace logs {

// The longest line kept whole; a longer one is stored cut to this length
// and the reader moves on past its end.
inline constexpr size_t kMaxLineBytes = 1 << 20;

// An open log file read line by line from a position. Lines end at "\n"; a
// "\r" before it is dropped; text after the last "\n" is a final line.
// Lines that are empty after trimming white space are passed over.
class FileTail {
 public:
  FileTail() = default;
  ~FileTail();
  FileTail(FileTail&& o) noexcept;
  FileTail& operator=(FileTail&&) = delete;
  FileTail(const FileTail&) = delete;

  // Opens the file; on failure returns nullopt and sets `error`.
  static std::optional<FileTail> Open(const std::string& path, std::string& error);

  // The file's status at opening.
  int64_t Size() const { return size_; }
  bool Regular() const { return regular_; }
  dev_t Device() const { return dev_; }
  ino_t Inode() const { return ino_; }

  // Starts reading at `pos`, or at 0 when the file is now smaller than that
  // (truncated or replaced). False (with `error`) when seeking fails.
  bool Seek(int64_t pos, std::string& error);
  // Appends up to `maxLines` kept lines; false (with `error`) on a read
  // error. Done() tells whether the end of the file was reached.
  bool Read(std::vector<std::string>& out, size_t maxLines, std::string& error);
  bool Done() const { return eof_ && pending_.empty() && start_ == end_; }
  // Offset just past the data consumed so far.
  int64_t Offset() const { return offset_; }

 private:
  explicit FileTail(int fd) : fd_(fd) {}
  bool Fill(std::string& error);
  void Emit(std::vector<std::string>& out, std::string line);

  int fd_ = -1;
  int64_t size_ = 0;
  bool regular_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t offset_ = 0;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes of buf_
  std::string pending_;         // start of a line whose end is not read yet
  bool cutting_ = false;        // dropping the rest of an over-long line
  bool eof_ = false;
};

struct ReadResult {
  std::vector<std::string> lines;
  int64_t position = 0;
  std::optional<std::string> error;
};

// Every kept line appended since `position` (from the start when the file
// is now smaller), and the offset after them.
ReadResult ReadNewLines(const std::string& path, int64_t position);

// Lines of the journal's newest entries, oldest first, without its own
// marker lines ("-- No entries --", "-- Boot ... --"). Empty without an
// error when journalctl is not on PATH; an error when it cannot start,
// exits non-zero or outlives `timeout`.
struct JournalBatch {
  std::vector<std::string> lines;
  std::optional<std::string> error;
};
JournalBatch ReadJournalBatch(std::chrono::milliseconds timeout);

// Splits journalctl's output into the lines worth storing.
std::vector<std::string> SplitJournalOutput(const std::string& out);

}  // namespace logs
