#pragma once
// The log engine: every two seconds reads what each enabled source has
// gained (file bytes since the saved position, the journal's newest
// entries), stores and broadcasts each line, and hourly deletes lines older
// than the retention period.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "database/sqlite.hpp"
#include "logs/hub.hpp"
#include "logs/store.hpp"
#include "util/periodic.hpp"

namespace logs {

struct EngineOptions {
  std::chrono::nanoseconds interval = std::chrono::seconds(2);
  std::chrono::nanoseconds retention = std::chrono::hours(1);
  // A journal reader that hangs must not stall ingestion.
  std::chrono::milliseconds journalTimeout = std::chrono::seconds(10);
  // Put in front of every path discovery probes (tests); "" is the host.
  std::string discoveryRoot;
  // Lines stored per transaction; each group is committed (with the
  // source's position) before its lines are broadcast.
  size_t batchLines = 2000;
  // Lines remembered per journal source.
  size_t journalSeenMax = 500;
  http::StreamLimits streamLimits{};
};

class Engine {
 public:
  using Options = EngineOptions;

  explicit Engine(std::shared_ptr<database::Pool> db, Options opts = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers the discovered sources (a failure is logged), then starts the
  // ingestion task (first pass one interval from now) and the retention task.
  void Start();
  // Ends both tasks. A pass in progress stops at its next group of lines;
  // what it stored keeps its saved position.
  void Stop();

  // Told of every line a pass handled: stored (with its id) or not (an
  // insert that failed). Runs on the ingestion thread; it must not block.
  // Set before Start.
  using LineObserver =
      std::function<void(const models::LogSource& s, const models::LogEntry& e, bool stored)>;
  void SetLineObserver(LineObserver o) { onLine_ = std::move(o); }

  Store& store() { return store_; }
  Hub& hub() { return hub_; }

  // One ingestion pass and one clean-up, as the tasks run them; for tests.
  void IngestOnce();
  void CleanupOnce();

 private:
  struct FileID {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileID&) const = default;
  };

  void ingestFile(const models::LogSource& s);
  void ingestJournal(const models::LogSource& s);
  void publish(const models::LogSource& s, std::vector<models::LogEntry>& entries);

  Store store_;
  Hub hub_;
  LineObserver onLine_;
  Options opts_;
  std::atomic<bool> stopping_{false};

  std::mutex passMu_;  // one pass at a time (the task, or a test)
  std::unordered_map<int64_t, FileID> fileIDs_;  // under passMu_

  std::mutex journalMu_;
  std::unordered_map<int64_t, std::unordered_set<std::string>> journalSeen_;

  util::PeriodicTask ingester_;
  util::PeriodicTask cleaner_;
};

}  // namespace logs
