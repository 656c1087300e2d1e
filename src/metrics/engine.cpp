#include "metrics/engine.hpp"

#include <mutex>

#include "util/log.hpp"

namespace metrics {

using namespace std::chrono;
using Clock = steady_clock;

namespace {

constexpr const char* kColumns =
    "recorded_at, cpu_percent, memory_used, memory_total, swap_used, swap_total, disk_used, "
    "disk_total, disk_read_bytes, disk_write_bytes, disk_read_rate, disk_write_rate, "
    "network_rx_bytes, network_tx_bytes, network_rx_rate, network_tx_rate, load_1, load_5, "
    "load_15, temperature, uptime_seconds, processes_count";

const std::string kInsertSQL = std::string("INSERT INTO metrics_snapshots (") + kColumns +
                               ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                               "?, ?, ?, ?)";
const std::string kHistorySQL = std::string("SELECT ") + kColumns +
                                " FROM metrics_snapshots WHERE recorded_at >= ? ORDER BY "
                                "recorded_at ASC";

}  // namespace

// ---- ring buffer ----

void ringBuffer::Add(const models::MetricsSnapshot& s) {
  std::unique_lock lk(mu_);
  if (max_ == 0) return;
  if (points_.size() < max_) {
    points_.push_back(s);
    return;
  }
  points_[head_] = s;
  head_ = (head_ + 1) % max_;
}

std::vector<models::MetricsSnapshot> ringBuffer::Since(nanoseconds d) const {
  auto cutoff = util::Time::NowUTC().utc - d;
  std::shared_lock lk(mu_);
  std::vector<models::MetricsSnapshot> out;
  size_t n = points_.size();
  for (size_t i = 0; i < n; ++i) {
    const auto& p = points_[(head_ + i) % n];
    if (p.Timestamp.utc >= cutoff) out.push_back(p);
  }
  return out;
}

size_t ringBuffer::Size() const {
  std::shared_lock lk(mu_);
  return points_.size();
}

// ---- engine ----

Engine::Engine(std::shared_ptr<database::Pool> db, std::unique_ptr<Collector> collector,
               std::unique_ptr<Hub> hub, std::unique_ptr<ringBuffer> buffer,
               std::unique_ptr<ApplicationTracker> tracker)
    : db_(std::move(db)),
      collector_(std::move(collector)),
      hub_(std::move(hub)),
      buffer_(std::move(buffer)),
      tracker_(std::move(tracker)) {}

Engine::~Engine() { Stop(); }

void Engine::Start() {
  sampler_ = std::jthread([this](std::stop_token st) { run(st); });
  cleaner_ = std::jthread([this](std::stop_token st) { cleanupLoop(st); });
}

void Engine::Stop() {
  sampler_.request_stop();
  cleaner_.request_stop();
  waitCv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  if (cleaner_.joinable()) cleaner_.join();
}

bool Engine::sleepUntil(std::stop_token& st, Clock::time_point until) {
  std::unique_lock lk(waitMu_);
  waitCv_.wait_until(lk, st, until, [] { return false; });
  return !st.stop_requested();
}

void Engine::run(std::stop_token st) {
  // Prime the readers so the first snapshot, a second from now, already
  // carries a real CPU percent and real rates.
  try {
    collector_->ReadCPU();
  } catch (const std::exception&) {
  }
  try {
    collector_->ReadDiskIO();
  } catch (const std::exception&) {
  }
  try {
    collector_->ReadNetwork();
  } catch (const std::exception&) {
  }
  tracker_->Sample();

  auto next1 = Clock::now() + seconds(1);
  auto next10 = Clock::now() + seconds(10);
  while (sleepUntil(st, std::min(next1, next10))) {
    auto now = Clock::now();
    if (now >= next1) {
      // Like a ticker: ticks missed while a step ran late are dropped.
      while (next1 <= now) next1 += seconds(1);
      SampleOnce();
    }
    if (now >= next10) {
      while (next10 <= now) next10 += seconds(10);
      if (IsEnabled()) StoreLatest();
    }
  }
}

bool Engine::SampleOnce() {
  tracker_->Sample();
  if (!IsEnabled()) return false;
  std::shared_ptr<const models::MetricsSnapshot> snap;
  try {
    snap = std::make_shared<const models::MetricsSnapshot>(collect());
  } catch (const std::exception& e) {
    util::Log(std::string("metrics collect error: ") + e.what());
    return false;
  }
  buffer_->Add(*snap);
  hub_->Broadcast(snap);
  if (onSnapshot_) {
    try {
      onSnapshot_(*snap);
    } catch (const std::exception& e) {
      util::Log(std::string("metrics snapshot callback error: ") + e.what());
    }
  }
  return true;
}

void Engine::StoreLatest() {
  auto latest = hub_->Latest();
  if (!latest) return;
  try {
    store(*latest);
  } catch (const std::exception& e) {
    util::Log(std::string("metrics store error: ") + e.what());
  }
}

models::MetricsSnapshot Engine::collect() {
  models::MetricsSnapshot s;
  s.CPUPercent = collector_->ReadCPU();
  auto mem = collector_->ReadMemory();
  auto swap = readSwapInfo();
  auto disk = collector_->ReadDisk();
  auto io = collector_->ReadDiskIO();
  auto net = collector_->ReadNetwork();
  auto load = collector_->ReadLoad();
  auto uptime = collector_->ReadUptime();
  int procs = collector_->ReadProcessCount();
  s.Timestamp = util::Time::NowUTC();
  s.Temperature = collector_->ReadTemperature();
  s.MemoryUsed = mem.used;
  s.MemoryTotal = mem.total;
  s.SwapUsed = swap.used;
  s.SwapTotal = swap.total;
  s.DiskUsed = disk.used;
  s.DiskTotal = disk.total;
  s.DiskReadBytes = io.a;
  s.DiskWriteBytes = io.b;
  s.DiskReadRate = io.rateA;
  s.DiskWriteRate = io.rateB;
  s.NetworkRxBytes = net.a;
  s.NetworkTxBytes = net.b;
  s.NetworkRxRate = net.rateA;
  s.NetworkTxRate = net.rateB;
  s.Load1 = load.l1;
  s.Load5 = load.l5;
  s.Load15 = load.l15;
  s.UptimeSeconds = uptime;
  s.ProcessesCount = procs;
  return s;
}

void Engine::store(const models::MetricsSnapshot& s) {
  auto c = db_->Acquire();
  auto st = c->Prepare(kInsertSQL);
  st.Bind(s.Timestamp, s.CPUPercent, s.MemoryUsed, s.MemoryTotal, s.SwapUsed, s.SwapTotal,
          s.DiskUsed, s.DiskTotal, s.DiskReadBytes, s.DiskWriteBytes, s.DiskReadRate,
          s.DiskWriteRate, s.NetworkRxBytes, s.NetworkTxBytes, s.NetworkRxRate, s.NetworkTxRate,
          s.Load1, s.Load5, s.Load15, s.Temperature, s.UptimeSeconds, s.ProcessesCount);
  st.Exec();
}

void Engine::cleanupLoop(std::stop_token st) {
  auto next = Clock::now() + hours(1);
  while (sleepUntil(st, next)) {
    if (Clock::now() < next) continue;
    next += hours(1);
    try {
      auto c = db_->Acquire();
      c->Exec("DELETE FROM metrics_snapshots WHERE recorded_at < ?",
              util::Time::NowUTC().Add(-seconds(90000)));
    } catch (const std::exception& e) {
      util::Log(std::string("metrics cleanup error: ") + e.what());
    }
  }
}

bool Engine::IsEnabled() {
  {
    std::shared_lock lk(enabledMu_);
    if (enabledCached_ && Clock::now() - enabledChecked_ < seconds(3)) return enabledCache_;
  }
  return checkEnabled();
}

bool Engine::checkEnabled() {
  bool enabled = true;
  try {
    auto c = db_->Acquire();
    auto st = c->Prepare("SELECT value FROM settings WHERE key = ?");
    st.Bind("live_monitoring_enabled");
    if (st.Step() && st.Text(0) == "false") enabled = false;
  } catch (const std::exception&) {
    enabled = true;
  }
  std::unique_lock lk(enabledMu_);
  enabledCache_ = enabled;
  enabledCached_ = true;
  enabledChecked_ = Clock::now();
  return enabled;
}

void Engine::InvalidateEnabledCache() {
  std::unique_lock lk(enabledMu_);
  enabledCached_ = false;
}

std::vector<models::MetricsSnapshot> Engine::History(const util::Deadline& dl, seconds d) {
  if (d <= seconds(120)) {
    auto pts = buffer_->Since(d);
    if (!pts.empty()) return pts;
  }
  std::vector<models::MetricsSnapshot> out;
  auto c = db_->Acquire(dl);
  auto st = c->Prepare(kHistorySQL);
  st.Bind(util::Time::NowUTC().Add(-d));
  while (st.Step()) {
    models::MetricsSnapshot s;
    s.Timestamp = st.Time(0);
    s.CPUPercent = st.Double(1);
    s.MemoryUsed = static_cast<uint64_t>(st.Int64(2));
    s.MemoryTotal = static_cast<uint64_t>(st.Int64(3));
    s.SwapUsed = static_cast<uint64_t>(st.Int64(4));
    s.SwapTotal = static_cast<uint64_t>(st.Int64(5));
    s.DiskUsed = static_cast<uint64_t>(st.Int64(6));
    s.DiskTotal = static_cast<uint64_t>(st.Int64(7));
    s.DiskReadBytes = static_cast<uint64_t>(st.Int64(8));
    s.DiskWriteBytes = static_cast<uint64_t>(st.Int64(9));
    s.DiskReadRate = st.Double(10);
    s.DiskWriteRate = st.Double(11);
    s.NetworkRxBytes = static_cast<uint64_t>(st.Int64(12));
    s.NetworkTxBytes = static_cast<uint64_t>(st.Int64(13));
    s.NetworkRxRate = st.Double(14);
    s.NetworkTxRate = st.Double(15);
    s.Load1 = st.Double(16);
    s.Load5 = st.Double(17);
    s.Load15 = st.Double(18);
    s.Temperature = st.OptDouble(19);
    s.UptimeSeconds = static_cast<uint64_t>(st.Int64(20));
    s.ProcessesCount = static_cast<int>(st.Int64(21));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace metrics
