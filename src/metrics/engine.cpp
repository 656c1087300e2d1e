/*
 * Runs the sampling pipeline. SampleOnce collects one snapshot from the Collector, appends it to
 * the ring buffer and hands it to the hub and the optional callback. The store task persists the
 * hub's latest snapshot, and the cleanup task deletes old rows. The monitoring switch gates
 * sampling and storing. It is read from the settings store, cached for switchCache, and
 * invalidated by change notifications through a generation counter. Stop waits for the three
 * tasks, and the destructor calls it before anything else is torn down.
 */
#include "metrics/engine.hpp"

#include <mutex>

#include "util/log.hpp"

namespace metrics {

using namespace std::chrono;
using Clock = steady_clock;

// ---- ring buffer ----

void ringBuffer::Add(const models::MetricsSnapshot& s) {
  std::unique_lock lk(mu_);
  // A zero capacity stores nothing, which also keeps the modulo below from dividing by zero.
  if (max_ == 0) return;
  if (points_.size() < max_) {
    points_.push_back(s);
    return;
  }
  // Once full, the oldest slot is overwritten and head_ moves on. Example with max 3: after A, B,
  // C, D the vector is [D, B, C] with head_ 1.
  points_[head_] = s;
  head_ = (head_ + 1) % max_;
}

std::vector<models::MetricsSnapshot> ringBuffer::Since(nanoseconds d) const {
  auto cutoff = util::Time::NowUTC().utc - d;
  std::shared_lock lk(mu_);
  std::vector<models::MetricsSnapshot> out;
  size_t n = points_.size();
  for (size_t i = 0; i < n; ++i) {
    // Until the buffer is full head_ stays 0, so insertion order is kept. Once full, starting at
    // head_ yields oldest first, e.g. B, C, D.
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

Engine::Engine(std::shared_ptr<database::Pool> db, database::SettingsStore& settings,
               std::unique_ptr<Collector> collector, std::unique_ptr<Hub> hub,
               std::unique_ptr<ringBuffer> buffer, std::unique_ptr<ApplicationTracker> tracker,
               Intervals intervals)
    : settings_(settings),
      store_(std::move(db)),
      collector_(std::move(collector)),
      hub_(std::move(hub)),
      buffer_(std::move(buffer)),
      tracker_(std::move(tracker)),
      intervals_(intervals) {
  settingsSub_ = settings_.Subscribe(
      [this](std::string_view key, std::string_view) { onSetting(key); });
}

Engine::~Engine() {
  // The tasks are stopped first so that no tick is still running. The subscription is then
  // released in the body, before any member is destroyed.
  Stop();
  settingsSub_.reset();
}

void Engine::Start() {
  // Prime the readers so the first snapshot, one tick from now, already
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
  // Takes the tracker's first baseline.
  tracker_->Sample();

  sampler_.Start("metrics sampler", intervals_.sample, [this] { SampleOnce(); });
  storer_.Start("metrics store", intervals_.store, [this] {
    if (IsEnabled()) StoreLatest();
  });
  cleaner_.Start("metrics cleanup", intervals_.retention, [this] { CleanupOnce(); });
}

void Engine::Stop() {
  sampler_.Stop();
  storer_.Stop();
  cleaner_.Stop();
}

bool Engine::SampleOnce() {
  // The tracker baseline is refreshed even while monitoring is off.
  tracker_->Sample();
  if (!IsEnabled()) return false;
  std::shared_ptr<const models::MetricsSnapshot> snap;
  try {
    // Any throwing reader drops the whole snapshot. Nothing reaches the buffer, the hub or the
    // callback, and false is returned.
    snap = std::make_shared<const models::MetricsSnapshot>(collect());
  } catch (const std::exception& e) {
    util::Log(std::string("metrics collect error: ") + e.what());
    return false;
  }
  buffer_->Add(*snap);
  hub_->Broadcast(snap);
  // A throwing callback is logged so that it cannot end the sampler's tick.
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
  // Nothing is stored until a first snapshot has been broadcast.
  if (!latest) return;
  try {
    store_.Insert(*latest);
  } catch (const std::exception& e) {
    util::Log(std::string("metrics store error: ") + e.what());
  }
}

void Engine::CleanupOnce() {
  try {
    // Deletes stored rows stamped more than 90000 seconds before now.
    store_.DeleteOlderThan(util::Time::NowUTC().Add(-seconds(90000)));
  } catch (const std::exception& e) {
    util::Log(std::string("metrics cleanup error: ") + e.what());
  }
}

models::MetricsSnapshot Engine::collect() {
  models::MetricsSnapshot s;
  s.CPUPercent = collector_->ReadCPU();
  auto mem = collector_->ReadMemory();
  auto swap = collector_->ReadSwap();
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

// ---- monitoring switch ----

bool Engine::IsEnabled() {
  {
    std::shared_lock lk(enabledMu_);
    // Fast path under the shared lock. A cached value younger than switchCache is returned without
    // touching the database.
    if (enabledCached_ && Clock::now() - enabledChecked_ < intervals_.switchCache)
      return enabledCache_;
  }
  return checkEnabled();
}

bool Engine::readSwitch() {
  // Off only for exactly "false"; no row or a failed read means on.
  try {
    auto v = settings_.Get({}, database::settings::kLiveMonitoringEnabled);
    return !(v && *v == "false");
  } catch (const std::exception&) {
    return true;
  }
}

bool Engine::checkEnabled() {
  for (int attempt = 0;; ++attempt) {
    uint64_t gen;
    {
      std::shared_lock lk(enabledMu_);
      // The generation is captured before the read so that a change notified during the read can
      // be detected.
      gen = enabledGen_;
    }
    // Read without the lock: the query may wait on the database.
    bool enabled = readSwitch();
    if (afterSwitchRead_) afterSwitchRead_();
    std::unique_lock lk(enabledMu_);
    // An unchanged generation means no notification landed during the read, so the value may be
    // cached. Example: gen 5 read, onSetting raises it to 6, the comparison fails and the loop
    // reads again. At most three reads are made.
    if (gen == enabledGen_) {
      enabledCache_ = enabled;
      enabledCached_ = true;
      enabledChecked_ = Clock::now();
      return enabled;
    }
    // A change was notified during the read, which may have seen the value
    // before it: read again rather than cache what may be old. A switch
    // flipped faster than it can be read gets the latest read, uncached.
    if (attempt == 2) return enabled;
  }
}

void Engine::onSetting(std::string_view key) {
  if (key != database::settings::kLiveMonitoringEnabled) return;
  std::unique_lock lk(enabledMu_);
  // The exclusive lock orders this bump against checkEnabled's comparison, so a read already in
  // flight will not cache its result.
  ++enabledGen_;
  enabledCached_ = false;
}

std::vector<models::MetricsSnapshot> Engine::History(const util::Deadline& dl, seconds d) {
  // Short windows are served from the in-memory buffer. If it holds no point in the window, e.g.
  // right after start or while monitoring is off, the store is queried instead.
  if (d <= seconds(120)) {
    auto pts = buffer_->Since(d);
    if (!pts.empty()) return pts;
  }
  return store_.Since(dl, util::Time::NowUTC().Add(-d));
}

}  // namespace metrics
