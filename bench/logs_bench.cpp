// Log line parsing per source type, end-to-end ingestion of an access log
// into SQLite, and searches and analytics over a million stored lines.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "database/time_codec.hpp"
#include "logs/engine.hpp"
#include "logs/parser.hpp"
#include "logs/store.hpp"

namespace {

// Pairs a source type name, as passed to logs::ParseLine, with one line written in that source's
// format.
struct Sample {
  const char* type;
  const char* line;
};

// Indexed 0 to 5 by BM_ParseLine's DenseRange(0, 5). Adding a sample means widening that range
// too.
const Sample kSamples[] = {
    {"syslog", "Jan 15 10:30:45 web01 systemd[1]: Started Session 42 of user deploy."},
    {"auth",
     "Jan 15 10:30:45 web01 sshd[812]: Failed password for invalid user admin from 203.0.113.9 "
     "port 22 ssh2"},
    {"nginx_access",
     R"x(203.0.113.5 - - [15/Jan/2025:10:30:45 +0000] "GET /api/items?page=2 HTTP/1.1" 200 5123 "-" "Mozilla/5.0 (X11; Linux x86_64)")x"},
    {"nginx_error",
     "2025/01/15 10:30:45 [error] 1234#0: *5 open() \"/var/www/x\" failed (2: No such file or "
     "directory), client: 203.0.113.5"},
    {"php", "[15-Jan-2025 10:30:45 UTC] PHP Warning:  Undefined variable $x in /var/www/a.php on line 3"},
    {"journalctl", "2025-01-15T10:30:45+0100 web01 kernel: eth0: link up, 1000Mbps, full-duplex"},
};

void BM_ParseLine(benchmark::State& state) {
  const Sample& s = kSamples[state.range(0)];
  state.SetLabel(s.type);
  // The reference time is read once outside the loop, so reading the clock is not part of the
  // measured parse cost.
  util::Time now = util::Time::NowLocal();
  for (auto _ : state) benchmark::DoNotOptimize(logs::ParseLine(s.type, s.line, now));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLine)->DenseRange(0, 5);

// Returns the number after a prefix in /proc/self/status. For example, "VmHWM:   51234 kB" gives
// 51234, because stol skips the leading spaces and stops at " kB". Returns 0 when no line starts
// with the key.
long RSSKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

struct TempDB {
  TempDB() {
    char tmpl[] = "/tmp/torvane-bench-logs-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Admin123!", 1);
    // The database sits in a data subdirectory of the scratch directory, so removing dir also
    // removes every file the database created.
    db = database::DB::Connect(dir + "/data");
  }
  ~TempDB() {
    db->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<database::DB> db;
};

std::string AccessLine(int i) {
  static const char* kPaths[] = {"/", "/api/items", "/login", "/static/app.js", "/health"};
  return "10.0." + std::to_string((i / 250) % 250) + "." + std::to_string(i % 250) +
         " - - [15/Jan/2025:10:30:45 +0000] \"GET " + kPaths[i % 5] + "?id=" + std::to_string(i) +
         " HTTP/1.1\" " + (i % 50 == 0 ? "500" : "200") + " 5123 \"-\" \"Mozilla/5.0\"\n";
}

// Appends state.range(0) access lines to a registered file and runs one
// ingestion pass until every line is stored.
void BM_Ingest(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  long peak = 0;
  for (auto _ : state) {
    // The scratch database, source registration and file preparation are all kept out of the
    // measured time.
    state.PauseTiming();
    TempDB t;
    logs::Engine engine(t.db->SQL);
    std::string path = t.dir + "/access.log";
    { std::ofstream(path).flush(); }
    auto s = engine.store().CreateSource({}, "bench", path);
    {
      auto c = t.db->SQL->Acquire();
      // The source is switched to nginx_access directly in SQL, so the appended access lines are
      // parsed as that type.
      c->Exec("UPDATE log_sources SET type = 'nginx_access' WHERE id = ?", s.ID);
    }
    // Because of this pass, the timed pass below reads exactly the n lines appended next.
    engine.IngestOnce();  // takes the end of the empty file
    {
      std::ofstream f(path, std::ios::app);
      for (int i = 0; i < n; ++i) f << AccessLine(i);
    }
    state.ResumeTiming();
    // Only this second pass, which reads and stores all n lines, is timed.
    engine.IngestOnce();
    state.PauseTiming();
    // VmHWM is the process's peak resident size so far. It therefore also includes memory used
    // earlier in the process, not only by this pass.
    peak = std::max(peak, RSSKiB("VmHWM:"));
    models::LogSearchQuery q;
    // Searching with an empty query and limit 1 still returns the full Total. Any count other than
    // n marks the run as errored.
    if (engine.store().SearchAdvanced({}, q, 1).Total != n) state.SkipWithError("lines missing");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
}
BENCHMARK(BM_Ingest)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One million stored lines, made once for the search benchmarks.
struct Seeded {
  // A million entries are parsed from AccessLine (minus its newline) and stamped 86 ms apart,
  // starting 24 hours back. The last one, i = 999,999, lands 85,999.9 s later, about 400 s before
  // construction.
  Seeded() {
    logs::Engine engine(t.db->SQL);
    {
      auto c = t.db->SQL->Acquire();
      c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('web', 'nginx_access', '/w')");
      source = c->LastInsertId();
    }
    util::Time base = util::Time::NowUTC().Add(-std::chrono::hours(24));
    std::vector<models::LogEntry> batch;
    for (int i = 0; i < 1000000; ++i) {
      std::string line = AccessLine(i);
      line.pop_back();
      auto e = logs::ParseLine("nginx_access", line);
      e.Timestamp = base.Add(std::chrono::milliseconds(i * 86));
      batch.push_back(std::move(e));
      // Entries are inserted in batches of 5,000. A million divides evenly, so the insert after
      // the loop receives an empty batch.
      if (batch.size() == 5000) {
        engine.store().InsertLogs(source, batch, std::nullopt);
        batch.clear();
      }
    }
    engine.store().InsertLogs(source, batch, std::nullopt);
    // The store the benchmarks use is a separate logs::Store on the same connection pool. The
    // local engine is destroyed when the constructor returns.
    store = std::make_unique<logs::Store>(t.db->SQL);
  }
  // t is initialised before the constructor body runs, so the body can already use t.db.
  TempDB t;
  int64_t source = 0;
  std::unique_ptr<logs::Store> store;
};

// The data is built on the first call, before that benchmark's timed loop, and is then shared by
// every search and analytics benchmark.
Seeded& Data() {
  static Seeded s;
  return s;
}

void BM_Search(benchmark::State& state) {
  auto& d = Data();
  models::LogSearchQuery q;
  switch (state.range(0)) {
    case 0:
      state.SetLabel("q");
      // Paths with static/app.js come from i % 5 == 3; the query adds the id text after that path.
      q.Q = "static/app.js?id=99";
      break;
    case 1:
      state.SetLabel("ip");
      q.IP = "10.0.3.1";
      break;
    case 2:
      state.SetLabel("severity+range");
      // Error severity, limited to a window from 12 to 6 hours before the benchmark starts.
      q.Severity = "error";
      q.From = database::FormatTime(util::Time::NowUTC().Add(-std::chrono::hours(12)));
      q.To = database::FormatTime(util::Time::NowUTC().Add(-std::chrono::hours(6)));
      break;
    case 3:
      state.SetLabel("regex");
      q.Regex = true;
      // \d+ needs at least one digit before the 7, so id=17 and id=127 match but id=7 does not.
      // Every i ending in 7 has i % 5 == 2, which is the /login path.
      q.Q = "GET /login\\?id=\\d+7 ";
      break;
    case 4:
      state.SetLabel("none");
      break;
  }
  int64_t total = 0;
  // The limit caps the returned rows at 500, while Total still reports the full count of matches.
  for (auto _ : state) total = d.store->SearchAdvanced({}, q, 500).Total;
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_Search)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Analytics(benchmark::State& state) {
  auto& d = Data();
  // Empty from and to strings are passed, so the time range is whatever GetAnalytics applies to
  // empty bounds.
  for (auto _ : state) benchmark::DoNotOptimize(d.store->GetAnalytics({}, "", ""));
}
BENCHMARK(BM_Analytics)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
