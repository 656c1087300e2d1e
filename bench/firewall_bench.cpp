// Firewall costs: one detection run over 100,000 stored log lines of the
// last hour and a 10,000-line connection table, the table parser alone,
// and one Apply (3 rules, 0 / 100 / 1,000 blocked addresses) against the
// real iptables. The Apply benchmarks run only inside a network namespace of
// their own: start the benchmark with `unshare --net`; in the host's
// namespace they are skipped and nothing is run.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/db.hpp"
#include "database/settings_store.hpp"
#include "firewall/detect.hpp"
#include "firewall/iptables.hpp"
#include "firewall/store.hpp"

namespace {

std::string Hex(unsigned a, unsigned b, unsigned c, unsigned d, unsigned port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
  return buf;
}

// 10,000 lines: a tenth in states 02/06 from a few public addresses, the
// rest established local connections.
std::string TCPTable() {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  for (int i = 0; i < 10000; ++i) {
    std::string remote = i % 10 == 0 ? Hex(198, 51, 100, 1 + i % 7, 443 + i % 3)
                                     : Hex(10, 0, (i / 250) % 250, 1 + i % 250, 40000 + i % 1000);
    const char* st = i % 10 == 0 ? (i % 20 == 0 ? "06" : "02") : "01";
    t += "  " + std::to_string(i) + ": 0100007F:1F90 " + remote + " " + st +
         " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(100000 + i) +
         " 1 0000000000000000 100 0 0 10 0\n";
  }
  return t;
}

void BM_ParseTCPTable10k(benchmark::State& state) {
  const std::string t = TCPTable();
  size_t n = 0;
  for (auto _ : state) n = firewall::parseTCPConnections(t).size();
  state.counters["kept"] = static_cast<double>(n);
}
BENCHMARK(BM_ParseTCPTable10k)->Unit(benchmark::kMicrosecond);

struct DetectionFixture {
  std::string dir;
  std::unique_ptr<database::DB> db;
  std::unique_ptr<database::SettingsStore> settings;
  std::unique_ptr<firewall::Store> store;
  std::string tcp;

  DetectionFixture() {
    char tmpl[] = "/tmp/torvane-fw-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ADMIN_PASSWORD", "Admin123!", 0);
    db = database::DB::Connect(dir);
    settings = std::make_unique<database::SettingsStore>(db->SQL);
    store = std::make_unique<firewall::Store>(db->SQL, *settings);
    auto c = db->SQL->Acquire();
    c->Exec("INSERT INTO log_sources (name, type, path) VALUES ('auth', 'file', '/var/log/auth.log')");
    c->ExecScript("BEGIN");
    const auto now = util::Time::NowUTC();
    // 100,000 lines of the last hour; one in twenty a failed login from one
    // of 200 public addresses.
    for (int i = 0; i < 100000; ++i) {
      std::string msg, ip;
      if (i % 20 == 0) {
        ip = "203.0." + std::to_string(113 + (i / 20) % 2) + "." + std::to_string(1 + (i / 40) % 100);
        msg = "Failed password for root from " + ip + " port " + std::to_string(40000 + i % 1000) + " ssh2";
      } else {
        msg = "Accepted publickey for deploy from 10.0.0." + std::to_string(i % 250) + " port 22";
        ip = "10.0.0." + std::to_string(i % 250);
      }
      c->Exec("INSERT INTO logs (source_id, timestamp, severity, hostname, service, message, raw, "
              "parsed_ip) VALUES (1, ?, 'info', 'h', 'sshd', ?, ?, ?)",
              now.Add(-std::chrono::milliseconds(i * 30)), msg, msg, ip);
    }
    c->ExecScript("COMMIT");
    tcp = dir + "/tcp";
    std::ofstream(tcp) << TCPTable();
  }
  ~DetectionFixture() { std::filesystem::remove_all(dir); }
};

void BM_DetectionRun(benchmark::State& state) {
  static DetectionFixture f;
  firewall::Detector d(*f.store, f.tcp);
  for (auto _ : state) d.DetectSuspicious();
  state.counters["findings"] = static_cast<double>(f.store->ListSuspicious({}, 100000).size());
}
BENCHMARK(BM_DetectionRun)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- Apply against the real iptables, in a namespace only ----

// True when this process runs in a network namespace other than its
// parent's (the shell that started `unshare --net <benchmark>`); false when
// either cannot be read.
bool InOwnNetNamespace() {
  struct stat self {}, parent {};
  const std::string parentNs = "/proc/" + std::to_string(::getppid()) + "/ns/net";
  if (::stat("/proc/self/ns/net", &self) != 0) return false;
  if (::stat(parentNs.c_str(), &parent) != 0) return false;
  return self.st_ino != parent.st_ino;
}

std::string RealIptables() {
  for (const char* p : {"/usr/sbin/iptables", "/sbin/iptables"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

void Apply(benchmark::State& state, size_t batchAbove) {
  if (!InOwnNetNamespace()) {
    state.SkipWithError("not in a network namespace of its own (run under unshare --net)");
    return;
  }
  const std::string program = RealIptables();
  if (program.empty()) {
    state.SkipWithError("iptables is not installed");
    return;
  }
  firewall::IPTablesOptions o;
  o.program = program;
  o.batchAbove = batchAbove;
  firewall::IPTables ipt(1987, o);
  if (ipt.CheckAvailable()) {
    state.SkipWithError("iptables cannot list the filter table here");
    return;
  }
  const std::vector<firewall::ApplyRule> rules = {{22, "tcp", "inbound", "allow", true},
                                                  {80, "tcp", "inbound", "allow", true},
                                                  {443, "tcp", "inbound", "allow", true}};
  std::vector<std::string> blocked;
  for (int i = 0; i < state.range(0); ++i)
    blocked.push_back("198.51." + std::to_string(100 + i / 250) + "." + std::to_string(1 + i % 250));
  ipt.Apply(true, "allow", "allow", rules, blocked);  // chains and jumps exist from here on
  const uint64_t before = ipt.CommandsRun();
  for (auto _ : state) ipt.Apply(true, "allow", "allow", rules, blocked);
  state.counters["processes"] =
      static_cast<double>(ipt.CommandsRun() - before) / static_cast<double>(state.iterations());
}

void BM_ApplyOneCommandPerRule(benchmark::State& state) { Apply(state, 0); }
void BM_ApplyBatched(benchmark::State& state) { Apply(state, 32); }
BENCHMARK(BM_ApplyOneCommandPerRule)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyBatched)->Arg(0)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
