#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "metrics/app_tracker.hpp"
#include "metrics/fixture_tree.hpp"
#include "util/fd_budget.hpp"

namespace metrics {
namespace {

using testing::FixtureTree;
using namespace std::chrono_literals;
using Clock = ApplicationTracker::Clock;

TEST(AppTracker, NormalizeAppName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"php-fpm8.4", "php"},      {"php-fpm7.4", "php"},     {"php-fpm8.1", "php"},
      {"php8.2", "php"},          {"python3.12", "python"},  {"ruby3.2", "ruby"},
      {"PostgreSQL", "postgresql"}, {"postmaster", "postgresql"}, {"Node.js", "node"},
      {"gunicorn", "gunicorn"},   {"app.exe", "app"},        {"APP.EXE", "app"},
      {".hidden", ".hidden"},     {"[kworker/0:1]", ""},     {"  \n", ""},
      {"", ""},                   {"mysqld", "mysql"},       {"mariadbd", "mysql"},
      {"systemd-journal", "journald"}, {"redis-server", "redis"}, {"  sshd\n", "ssh"},
      {"dockerd", "docker"},      {"mongod.conf", "mongodb"}, {"foo.bar.baz", "foo"},
      {"torvane-monitor", "torvane-monitor"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(normalizeAppName(raw), want) << "raw: \"" << raw << "\"";
  }
}

TEST(AppTracker, ParseProcFiles) {
  // A process name holding blanks shifts the columns; the line is taken as is.
  EXPECT_EQ(parseProcStatCPU("1 (init) S 0 1 1 0 -1 4194560 100 200 3 4 70 30 0 0 20 0 1 0 5\n"), 100u);
  // Names with blanks or parentheses do not shift the columns.
  EXPECT_EQ(parseProcStatCPU("1 (a b) S 0 1 1 0 -1 4194560 100 200 3 4 70 30 0 0 20 0 1 0 5\n"), 100u);
  EXPECT_EQ(parseProcStatCPU("1 (x) (y) S 0 1 1 0 -1 4194560 100 200 3 4 70 30 0 0 20 0 1 0 5\n"), 100u);
  EXPECT_EQ(parseProcStatCPU("garbage without a name"), std::nullopt);
  EXPECT_EQ(parseProcStatCPU("1 (init) S 0 1 1 0 -1 4194560 100 200 3 4 x 30 0\n"), std::nullopt);  // 16 fields
  EXPECT_EQ(parseProcStatCPU("1 (init) S 0 1 1 0 -1 4194560 100 200 3 4 x 30 0 0\n"), 30u);


  procMetrics m;
  parseProcIO("rchar: 10\nwchar: 20\nsyscr: 1\nread_bytes: 30\nwrite_bytes: x\ncancelled_write_bytes: 9\n", m);
  EXPECT_EQ(m.rchar, 10u);
  EXPECT_EQ(m.wchar, 20u);
  EXPECT_EQ(m.readBytes, 30u);
  EXPECT_EQ(m.writeBytes, 0u);
}

// One process in the fixture /proc.
struct Proc {
  Proc(int pid, std::string comm, uint64_t utime, uint64_t stime, std::optional<uint64_t> rssKB,
       std::optional<procMetrics> io, bool status = true, std::string exe = {})
      : pid(pid), comm(std::move(comm)), utime(utime), stime(stime), rssKB(rssKB), io(io), status(status),
        exe(std::move(exe)) {}
  int pid;
  std::string comm;  // "<none>": no comm file
  uint64_t utime, stime;
  std::optional<uint64_t> rssKB;  // absent: no resident pages (a kernel thread)
  std::optional<procMetrics> io;  // absent: no io file
  bool status;                    // false: exited while being read
  std::string exe;                // target of the exe link, if any
};

void writeProc(const FixtureTree& t, const Proc& p) {
  const std::string dir = "proc/" + std::to_string(p.pid) + "/";
  // Files are rewritten in place, as a live process's files are: the tracker
  // keeps them open between scans. Only files the new state lacks go away.

  if (!p.io) t.remove(dir + "io");
  if (p.comm == "<none>") t.remove(dir + "comm");
  t.remove(dir + "exe");
  const uint64_t pages = p.rssKB ? *p.rssKB * 1024 / static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) : 0;
  if (p.status) {
    t.write(dir + "stat", std::to_string(p.pid) + " (" + p.comm + ") S 1 1 1 0 -1 4194304 0 0 0 0 " +
                              std::to_string(p.utime) + " " + std::to_string(p.stime) + " 0 0 20 0 1 0 100 " +
                              "8192000 " + std::to_string(pages) + " 18446744073709551615 1 1 0 0\n");
  } else {
    // Exited part-way: the kernel hands out a cut-off line.
    t.write(dir + "stat", std::to_string(p.pid) + " (" + p.comm + ") S 1 1 1 0 -1\n");
  }
  if (p.io) {
    t.write(dir + "io", "rchar: " + std::to_string(p.io->rchar) + "\nwchar: " + std::to_string(p.io->wchar) +
                            "\nsyscr: 1\nsyscw: 1\nread_bytes: " + std::to_string(p.io->readBytes) +
                            "\nwrite_bytes: " + std::to_string(p.io->writeBytes) + "\ncancelled_write_bytes: 0\n");
  }
  if (p.comm != "<none>") t.write(dir + "comm", p.comm + "\n");
  if (!p.exe.empty()) t.symlink(p.exe, dir + "exe");
}

procMetrics io(uint64_t rchar, uint64_t wchar, uint64_t readBytes, uint64_t writeBytes) {
  procMetrics m;
  m.rchar = rchar;
  m.wchar = wchar;
  m.readBytes = readBytes;
  m.writeBytes = writeBytes;
  return m;
}

// Baseline at t0 with system CPU total 2000, answer 2 s later with 2800: a
// system delta of 800 ticks (eight cores at 50 ticks per second, say).
const std::vector<Proc> kBefore = {
    {100, "php-fpm8.4", 100, 0, 1000, io(0, 0, 0, 0)},
    {101, "php-fpm7.4", 50, 0, 2000, io(0, 0, 0, 0)},
    {200, "nginx", 10, 0, 500, io(1000, 0, 0, 0)},
    {300, "sleepy", 5, 0, std::nullopt, io(0, 0, 0, 0)},
    {400, "worker", 0, 0, 100, std::nullopt},
    {500, "backup", 0, 0, 100, io(0, 0, 0, 0)},
    {600, "hog", 0, 0, 12, io(0, 0, 0, 0)},
    {700, "", 0, 0, 20, io(0, 0, 0, 0), true, "/usr/bin/redis-server"},
    {800, "[kworker/0:1]", 0, 0, std::nullopt, std::nullopt},
    {1000, "ghost", 0, 0, 10, io(0, 0, 0, 0), false},
};
const std::vector<Proc> kAfter = {
    {100, "php-fpm8.4", 140, 20, 1000, io(0, 0, 0, 0)},
    {101, "php-fpm7.4", 70, 0, 2000, io(0, 0, 0, 0)},
    {900, "php-fpm8.1", 500, 0, 9996, io(0, 0, 0, 0)},  // born after the baseline
    {200, "nginx", 50, 0, 500, io(1000 + 2000000, 4000, 0, 1000)},
    {300, "sleepy", 5, 0, std::nullopt, io(0, 0, 0, 0)},
    {400, "worker", 40, 0, 100, std::nullopt},
    {500, "backup", 0, 0, 100, io(100, 0, 5000, 0)},  // storage beyond its read calls
    {600, "hog", 2000, 0, 12, io(0, 0, 0, 0)},
    {700, "", 8, 0, 20, io(0, 0, 0, 0), true, "/usr/bin/redis-server"},
    {800, "[kworker/0:1]", 80, 0, std::nullopt, std::nullopt},
    {1000, "ghost", 900, 0, 10, io(0, 0, 0, 0), false},
};

void writeScenario(const FixtureTree& t, const std::vector<Proc>& procs, uint64_t systemTotal) {
  t.write("proc/stat", "cpu  " + std::to_string(systemTotal / 2) + " 0 0 " + std::to_string(systemTotal / 2) +
                           " 0 0 0 0 0 0\ncpu0 1 1 1 1\n");
  for (const auto& p : procs) writeProc(t, p);
}

struct Want {
  std::string name;
  double cpu;
  uint64_t mem;
  double diskRead, diskWrite, rx, tx;
  int count;
};

TEST(AppTracker, TopApplicationsFromBaseline) {
  const std::vector<Want> all = {
      {"hog", 100, 12 * 1024, 0, 0, 0, 0, 1},  // 2000 of 800 ticks: capped
      {"php", 10, 3000 * 1024, 0, 0, 0, 0, 2},
      {"nginx", 5, 500 * 1024, 0, 500, 1000000, 1500, 1},
      {"worker", 5, 100 * 1024, 0, 0, 0, 0, 1},  // no io file: counted, no I/O
      {"redis", 1, 20 * 1024, 0, 0, 0, 0, 1},    // named through the exe link
      {"backup", 0, 100 * 1024, 2500, 0, 0, 0, 1},
  };
  struct Case {
    int limit;
    std::size_t size;
  };
  const int fdsBefore = testing::openFdCount();
  for (const Case c : {Case{50, 6}, Case{0, 5}, Case{-1, 5}, Case{2, 2}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit));
    FixtureTree t;
    writeScenario(t, kBefore, 2000);
    ApplicationTracker tr(t.roots());
    const auto t0 = Clock::time_point{} + 1000s;
    tr.SampleAt(t0);
    writeScenario(t, kAfter, 2800);
    auto got = tr.TopApplicationsAt(c.limit, t0 + 2s);
    ASSERT_EQ(got.size(), c.size);
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(all[i].name);
      EXPECT_EQ(got[i].Name, all[i].name);
      EXPECT_DOUBLE_EQ(got[i].CPUPercent, all[i].cpu);
      EXPECT_EQ(got[i].MemoryBytes, all[i].mem);
      EXPECT_DOUBLE_EQ(got[i].DiskReadRate, all[i].diskRead);
      EXPECT_DOUBLE_EQ(got[i].DiskWriteRate, all[i].diskWrite);
      EXPECT_DOUBLE_EQ(got[i].NetworkRxRate, all[i].rx);
      EXPECT_DOUBLE_EQ(got[i].NetworkTxRate, all[i].tx);
      EXPECT_EQ(got[i].ProcessCount, all[i].count);
    }
  }
  EXPECT_EQ(testing::openFdCount(), fdsBefore);
}

TEST(AppTracker, EmptyAnswersTakeABaseline) {
  FixtureTree t;
  writeScenario(t, kBefore, 2000);
  ApplicationTracker tr(t.roots());
  const auto t0 = Clock::time_point{} + 1000s;

  EXPECT_TRUE(tr.TopApplicationsAt(5, t0).empty());  // no baseline yet: this call makes one
  writeScenario(t, kAfter, 2800);
  EXPECT_TRUE(tr.TopApplicationsAt(5, t0).empty());  // no time passed: baseline moves to "after"
  EXPECT_TRUE(tr.TopApplicationsAt(5, t0 + 1s).empty());  // same CPU total: no system delta

  // From the last baseline only the CPU total moves: nothing used CPU, and
  // the applications with resident memory appear with a zero share.
  t.write("proc/stat", "cpu 1500 0 0 1500 0\n");
  auto got = tr.TopApplicationsAt(50, t0 + 2s);
  // php (now with the newer worker as well), nginx, worker, backup, hog, redis.
  ASSERT_EQ(got.size(), 6u);
  for (const auto& a : got) EXPECT_EQ(a.CPUPercent, 0) << a.Name;
  EXPECT_EQ(got.front().Name, "backup");  // ties are ordered by name
  bool sawPhp = false;
  for (const auto& a : got) {
    if (a.Name == "php") {
      sawPhp = true;
      EXPECT_EQ(a.ProcessCount, 3);
      EXPECT_EQ(a.MemoryBytes, (1000u + 2000u + 9996u) * 1024);
    }
  }
  EXPECT_TRUE(sawPhp);

  // A /proc that cannot be listed gives an empty answer, not an error.
  ApplicationTracker none(Roots{t.path("nowhere"), t.path("sys"), t.root()});
  none.SampleAt(t0);
  EXPECT_TRUE(none.TopApplicationsAt(5, t0 + 1s).empty());
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

// The tracker keeps each process's files open between scans; those of a
// process that is gone must be closed, and a reused number read afresh.
TEST(AppTracker, KeptDescriptorsFollowTheProcesses) {
  FixtureTree t;
  writeScenario(t, {{100, "nginx", 10, 0, 500, io(0, 0, 0, 0)}, {101, "nginx", 10, 0, 500, io(0, 0, 0, 0)}},
                2000);
  const int fdsBefore = testing::openFdCount();
  ApplicationTracker tracker(Roots{t.path("proc"), t.path("sys"), t.root()});
  tracker.SampleAt(ApplicationTracker::Clock::time_point(std::chrono::seconds(1)));
  EXPECT_EQ(testing::openFdCount(), fdsBefore + 4) << "stat and io of two processes";

  t.remove("proc/101");
  tracker.SampleAt(ApplicationTracker::Clock::time_point(std::chrono::seconds(2)));
  EXPECT_EQ(testing::openFdCount(), fdsBefore + 2);

  // Number 100 now belongs to a new process with its own files.
  t.remove("proc/100");
  writeScenario(t, {{100, "redis-server", 500, 0, 700, io(0, 0, 0, 0)}}, 2000);
  tracker.SampleAt(ApplicationTracker::Clock::time_point(std::chrono::seconds(3)));
  writeScenario(t, {{100, "redis-server", 600, 0, 700, io(0, 0, 0, 0)}}, 2800);
  auto got = tracker.TopApplicationsAt(5, ApplicationTracker::Clock::time_point(std::chrono::seconds(4)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "redis");
  EXPECT_DOUBLE_EQ(got[0].CPUPercent, 100.0 / 800 * 100);
  EXPECT_EQ(got[0].MemoryBytes, 700u * 1024);
}

}  // namespace
}  // namespace metrics

namespace metrics {
namespace {

TEST(AppTracker, StatLineColumns) {
  auto st = parseProcStat("7 (a) b) S 1 1 1 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0 100 8192000 33 1\n");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->cpuTime, 11u);
  EXPECT_EQ(st->rssPages, 33u);
  auto kernelThread = parseProcStat("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 3 0 0 20 0 1 0 9 0 0 1\n");
  ASSERT_TRUE(kernelThread.has_value());
  EXPECT_EQ(kernelThread->rssPages, 0u);
}

}  // namespace
}  // namespace metrics

#include <thread>

namespace metrics {
namespace {

// Beyond its budget the tracker reads a process's files and closes them
// again, so a host with many processes cannot take the descriptors that
// connections and the database need.
TEST(AppTracker, KeptDescriptorsStayWithinTheBudget) {
  FixtureTree t;
  writeScenario(t,
                {{100, "nginx", 10, 0, 500, io(0, 0, 0, 0)},
                 {101, "nginx", 10, 0, 500, io(0, 0, 0, 0)},
                 {102, "redis-server", 10, 0, 700, io(0, 0, 0, 0)}},
                2000);
  const int fdsBefore = testing::openFdCount();
  ApplicationTracker tracker(Roots{t.path("proc"), t.path("sys"), t.root()}, 1);
  EXPECT_EQ(tracker.KeptProcessBudget(), 1u);
  tracker.SampleAt(Clock::time_point(1s));
  EXPECT_EQ(testing::openFdCount(), fdsBefore + 2) << "stat and io of one process only";

  writeScenario(t,
                {{100, "nginx", 50, 0, 500, io(0, 0, 0, 0)},
                 {101, "nginx", 50, 0, 500, io(0, 0, 0, 0)},
                 {102, "redis-server", 90, 0, 700, io(0, 0, 0, 0)}},
                2800);
  auto got = tracker.TopApplicationsAt(5, Clock::time_point(2s));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "nginx");  // 80 of 800 ticks
  EXPECT_DOUBLE_EQ(got[0].CPUPercent, 10);
  EXPECT_EQ(got[0].ProcessCount, 2);
  EXPECT_EQ(got[1].Name, "redis");
  EXPECT_DOUBLE_EQ(got[1].CPUPercent, 10);
  EXPECT_EQ(testing::openFdCount(), fdsBefore + 2);

  // The default budget comes from the descriptor plan, which keeps the
  // connections and a reserve out of the tracker's reach.
  ApplicationTracker planned(Roots{t.path("proc"), t.path("sys"), t.root()});
  EXPECT_EQ(planned.KeptProcessBudget(), util::CurrentFdBudget().trackerProcesses);
}

// Callers that arrive while a scan runs share its answer: N concurrent
// callers cost one scan, not N scans queued on the tracker's lock.
TEST(AppTracker, ConcurrentCallersShareOneScan) {
  FixtureTree t;
  writeScenario(t, kBefore, 2000);
  ApplicationTracker tracker(Roots{t.path("proc"), t.path("sys"), t.root()});
  tracker.SampleAt(Clock::now() - 2s);
  writeScenario(t, kAfter, 2800);

  constexpr int kCallers = 6;
  std::atomic<bool> hookTimedOut{false};
  tracker.SetScanHookForTest([&] {
    // Hold the first scan until every other caller waits on it.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (tracker.SharedWaiters() < kCallers - 1) {
      if (std::chrono::steady_clock::now() > until) {
        hookTimedOut = true;
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::vector<models::ApplicationUsage>> answers(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&, i] { answers[i] = tracker.TopApplications(i % 2 ? 2 : 50); });
  for (auto& th : threads) th.join();
  ASSERT_FALSE(hookTimedOut);
  EXPECT_EQ(tracker.TopScans(), 1u);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].size(), i % 2 ? 2u : 6u) << "each caller gets its own limit";
    EXPECT_EQ(answers[i][0].Name, "hog");
  }

  // A caller after the shared scan finished starts a scan of its own.
  tracker.SetScanHookForTest(nullptr);
  tracker.TopApplications(5);
  EXPECT_EQ(tracker.TopScans(), 2u);
}

}  // namespace
}  // namespace metrics
