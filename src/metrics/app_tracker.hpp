#pragma once
// Per-application resource use: processes grouped by a normalised program
// name, measured as the difference between a baseline scan of /proc and a
// fresh one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/collector.hpp"
#include "models/metrics.hpp"

namespace metrics {

// Counters of one process.
struct procMetrics {
  uint64_t cpuTime = 0;     // user + system, clock ticks
  uint64_t rss = 0;         // resident bytes
  uint64_t readBytes = 0;   // storage bytes read
  uint64_t writeBytes = 0;  // storage bytes written
  uint64_t rchar = 0;       // bytes through read calls
  uint64_t wchar = 0;       // bytes through write calls
};

struct appAggregate {
  procMetrics metrics;  // sums of differences, and the summed rss
  int count = 0;
};

// Pure parsers of the per-process files.
// /proc/<pid>/stat: user + system time, or absent when the line is too short.
struct ProcStat {
  uint64_t cpuTime = 0;   // utime + stime, clock ticks
  uint64_t rssPages = 0;  // resident pages
};
// /proc/<pid>/stat; absent when the line is too short to read.
std::optional<ProcStat> parseProcStat(std::string_view statText);
std::optional<uint64_t> parseProcStatCPU(std::string_view statText);
// /proc/<pid>/io: fills the four I/O counters of m.
void parseProcIO(std::string_view ioText, procMetrics& m);

// Application name for a raw process name; empty for kernel threads and
// blank names.
std::string normalizeAppName(std::string_view raw);

class ApplicationTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // keptProcesses: how many processes' files may stay open between scans;
  // by default what the process's descriptor plan leaves for the tracker.
  explicit ApplicationTracker(Roots roots = {}, std::optional<std::size_t> keptProcesses = {});

  // Takes a new baseline under the lock.
  void Sample();
  // Applications by CPU share since the baseline, highest first; a limit of 0
  // or less means 5. Takes a new baseline afterwards. Callers that arrive
  // while another caller's scan runs share that scan's answer.
  std::vector<models::ApplicationUsage> TopApplications(int limit);

  // The same, at an explicit moment, so tests need not sleep.
  void SampleAt(Clock::time_point now);
  std::vector<models::ApplicationUsage> TopApplicationsAt(int limit, Clock::time_point now);

  // For tests: scans done for TopApplications, callers now waiting on
  // another caller's scan, and a hook run inside each such scan.
  uint64_t TopScans() const { return topScans_.load(); }
  int SharedWaiters() const { return sharedWaiters_.load(); }
  void SetScanHookForTest(std::function<void()> hook) { scanHook_ = std::move(hook); }
  std::size_t KeptProcessBudget() const { return keptBudget_; }

 private:
  using Usages = std::vector<models::ApplicationUsage>;
  using ProcMap = std::pmr::unordered_map<int64_t, procMetrics>;

  void sampleLocked(Clock::time_point now);
  std::vector<models::ApplicationUsage> topLocked(int limit, Clock::time_point now);
  // Fills out with every readable process; false when /proc cannot be listed.
  bool scanProcesses(ProcMap& out);
  bool readProcMetrics(int procFd, int64_t pid, procMetrics& m, uint64_t dirIno);

  // Descriptors kept open from one scan to the next, per process.
  struct KeptFiles {
    procfs::Fd stat, io;
    bool ioRefused = false;
    uint64_t generation = 0;  // the scan that last saw the process
    uint64_t dirIno = 0;      // the process directory the files belong to
    std::size_t open() const { return stat.valid() + io.valid(); }
  };
  using KeptMap = std::unordered_map<int64_t, KeptFiles>;
  procfs::IoStatus readKept(procfs::Fd& kept, int procFd, int64_t pid, std::string_view file,
                            bool keep);
  void dropKept(KeptMap::iterator it);
  void sweepKept();
  std::string processAppName(int procFd, int64_t pid);
  uint64_t systemCPU();

  Roots roots_;
  std::string statPath_;

  std::mutex mu_;
  procfs::FileBuffer buf_;
  // Both maps draw nodes from one pool, so clearing one and refilling it
  // reuses memory, and swapping the two is allowed.
  std::pmr::unsynchronized_pool_resource pool_;
  ProcMap prevProcs_{&pool_};
  ProcMap scratch_{&pool_};
  std::unordered_map<std::string, appAggregate> apps_;
  KeptMap kept_;
  uint64_t pageSize_ = 4096;
  std::size_t keptBudget_ = 0;  // processes whose files may stay open
  std::size_t keptFds_ = 0;
  uint64_t generation_ = 0;
  uint64_t prevSystemCPU_ = 0;
  Clock::time_point prevAt_{};
  bool ready_ = false;

  // The TopApplications scan in progress, whose full answer later callers share.
  std::mutex flightMu_;
  std::shared_ptr<std::shared_future<Usages>> flight_;
  std::atomic<uint64_t> topScans_{0};
  std::atomic<int> sharedWaiters_{0};
  std::function<void()> scanHook_;
};

}  // namespace metrics
