// Cost of one /metrics answer (the exposition of a host snapshot, the top
// applications out of 1,000 synthetic ones, the counters with 1,000 log
// sources' worth of labels, and the server's own process metrics), and
// the syslog forwarder's throughput to a TCP sink on loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fleet/counters.hpp"
#include "fleet/exposition.hpp"
#include "fleet/host_metrics.hpp"
#include "fleet/syslog.hpp"

namespace {

// The snapshot, the n applications and the n counter series are built before the timed loop, so
// each iteration measures only Registry::Render calling the three registered writers. With
// Arg(1000) that means 1,000 applications and 1,000 labelled log-source series.
void BM_MetricsAnswer(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  models::MetricsSnapshot snap;
  snap.Timestamp = util::Time::NowUTC();
  snap.MemoryTotal = 16ull << 30;
  snap.CPUPercent = 12.5;
  snap.Temperature = 48.0;
  std::vector<models::ApplicationUsage> apps;
  for (int i = 0; i < n; ++i) {
    models::ApplicationUsage a;
    a.Name = "app-" + std::to_string(i);
    // CPU share falls as 100/(i+1): app-0 gets 100, app-1 gets 50 and app-9 gets 10. Every
    // application therefore has a distinct, strictly decreasing value.
    a.CPUPercent = 100.0 / (i + 1);
    a.MemoryBytes = 1u << 20;
    a.ProcessCount = 1 + i % 7;
    apps.push_back(a);
  }
  fleet::Counters counters;
  // One call per source id from 0 to n-1, each with its own name, so the counters writer has n
  // separate label sets to format.
  for (int i = 0; i < n; ++i) counters.LogLinesIngested(i, "source " + std::to_string(i), 10);
  fleet::Registry reg;
  // The writers capture snap, apps and counters by reference. This holds because reg is declared
  // after them and is destroyed before them.
  reg.Register("host", [&](fleet::Exposition& e) {
    fleet::WriteSnapshot(e, snap);
    fleet::WriteApplications(e, apps);
  });
  reg.Register("counters", [&](fleet::Exposition& e) { counters.WriteTo(e); });
  reg.Register("process", [](fleet::Exposition& e) {
    // Process figures are written only when ReadProcessStats returns a value. Otherwise the
    // "process" writer adds nothing to the answer.
    if (auto p = fleet::ReadProcessStats()) fleet::WriteProcessStats(e, *p);
  });
  size_t bytes = 0;
  for (auto _ : state) {
    // The answer is rebuilt from scratch on every iteration. Only the last answer's size is kept
    // and reported as answer_bytes.
    std::string text = reg.Render();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsAnswer)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A sink that reads and throws away; returns its port.
struct Sink {
  // fd is the listening socket. The address is bound with sin_port left at zero, so the kernel
  // picks a free port, and getsockname then reads it back into port.
  int fd = -1, port = 0;
  std::thread t;
  std::atomic<bool> stop{false};
  Sink() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread accepts exactly one connection, the forwarder's. It reads and discards data until
    // recv returns 0 or an error.
    t = std::thread([this] {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[1 << 16];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  // Shutting down the listening socket before closing it lets an accept that is still blocked
  // return, so join cannot wait forever when no client ever connected.
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    t.join();
  }
};

// Each iteration enqueues 10,000 lines and then yields until syslogForwarded has grown by 10,000,
// so the time covers delivery to the sink, not only queuing. Real time is used because the
// benchmark thread only waits while the lines are sent.
void BM_SyslogForward(benchmark::State& state) {
  Sink sink;
  fleet::Counters counters;
  fleet::SyslogOptions o;
  o.target = {true, "127.0.0.1", sink.port};
  o.hostname = "bench-host";
  auto fw = std::make_unique<fleet::SyslogForwarder>(o, counters);
  const std::string raw =
      "Dec 15 10:00:00 web1 sshd[1234]: Failed password for invalid user admin from 192.0.2.7 port 52144 ssh2";
  const int batch = 10000;
  for (auto _ : state) {
    // The counter is read again at the start of each iteration, so lines counted in earlier
    // iterations are excluded.
    uint64_t start = counters.syslogForwarded.load();
    for (int i = 0; i < batch; ++i) fw->Enqueue({util::Time::NowUTC(), "sshd", "warning", raw});
    while (counters.syslogForwarded.load() - start < static_cast<uint64_t>(batch)) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  // The forwarder is stopped and destroyed before sink goes out of scope. The sink's recv loop
  // then sees the connection end, and its thread can be joined.
  fw->Stop();
  fw.reset();
}
BENCHMARK(BM_SyslogForward)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a caller pays per line (the queue only), the sender aside.
void BM_SyslogEnqueue(benchmark::State& state) {
  fleet::Counters counters;
  fleet::SyslogOptions o;
  // Beyond the port having no listener, the 10 s minimum backoff keeps reconnection attempts rare
  // during the run, and maxQueue bounds how many lines pile up.
  o.target = {true, "127.0.0.1", 9};  // nothing listens: lines stay queued
  o.maxQueue = 100000;
  o.minBackoff = std::chrono::seconds(10);
  fleet::SyslogForwarder fw(o, counters);
  const std::string raw = "upstream timed out (110: Connection timed out) while reading response header";
  // Each iteration times a single Enqueue call, including the construction of its entry.
  for (auto _ : state) fw.Enqueue({util::Time::NowUTC(), "nginx", "error", raw});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyslogEnqueue);

}  // namespace
