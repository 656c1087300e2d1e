// The live metrics hub over real WebSocket sessions on loopback: the latest
// snapshot goes first to a new stream and never behind a later broadcast,
// every stream gets every broadcast in order, and unregistering is idempotent.
#include "metrics/hub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "models/metrics.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using SessionPtr = std::shared_ptr<http::WsSession>;
using tvtest::RawWsClient;
using tvtest::WsClient;
using tvtest::WsTestServer;

// A snapshot whose processes_count carries a sequence number.
std::shared_ptr<const models::MetricsSnapshot> Snap(int seq) {
  auto s = std::make_shared<models::MetricsSnapshot>();
  s->Timestamp = util::Time::NowUTC();
  s->CPUPercent = 12.5;
  s->MemoryTotal = 8ull << 30;
  s->MemoryUsed = 3ull << 30;
  s->ProcessesCount = seq;
  return s;
}

int SeqOf(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("processes_count")) return -1;
  return j["processes_count"].get<int>();
}

class HubTest : public ::testing::Test {
 protected:
  // Sessions join and leave the hub's streams as AcceptStream makes them do,
  // with the hub's limits.
  void StartServer(WsTestServer::Options opts = {}) {
    hub_ = std::make_unique<metrics::Hub>(opts.limits);
    server_ = std::make_unique<WsTestServer>(
        [this](const SessionPtr& s) {
          hub_->streams().Register(s);
          std::lock_guard lk(mu_);
          opened_.push_back(s);
          cv_.notify_all();
        },
        [this](const SessionPtr& s) {
          hub_->streams().Unregister(s);
          std::lock_guard lk(mu_);
          ++closed_;
          cv_.notify_all();
        },
        opts);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    {
      std::lock_guard lk(mu_);
      opened_.clear();
    }
    hub_.reset();  // its sessions go while the server's context still exists
    server_.reset();
  }

  int port() const { return server_->port(); }

  std::unique_ptr<WsClient> Connect() {
    auto r = WsClient::Connect(port(), "/api/metrics/ws");
    EXPECT_TRUE(r) << r.status << " " << r.error;
    return std::move(r.client);
  }

  SessionPtr Opened(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return opened_.size() >= n; });
    return opened_.size() >= n ? opened_[n - 1] : nullptr;
  }

  bool WaitClients(size_t n, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (hub_->Clients() != n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<metrics::Hub> hub_;
  std::unique_ptr<WsTestServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionPtr> opened_;
  int closed_ = 0;
};

TEST_F(HubTest, LatestIsKeptAndSentEncodedAsTheSnapshotJson) {
  StartServer();
  EXPECT_EQ(hub_->Latest(), nullptr);
  auto early = Connect();
  ASSERT_TRUE(early);
  ASSERT_TRUE(Opened(1));
  EXPECT_FALSE(early->ReadText(300ms).has_value()) << "a message before any broadcast";

  auto snap = Snap(7);
  hub_->Broadcast(snap);
  EXPECT_EQ(hub_->Latest(), snap);
  const std::string expected = models::Dump(models::ToJson(*snap));
  EXPECT_EQ(early->ReadText(2s), expected);

  auto late = Connect();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->ReadText(2s), expected) << "the latest snapshot was not sent first";
  EXPECT_FALSE(late->ReadText(200ms).has_value());
  EXPECT_FALSE(early->ReadText(200ms).has_value()) << "registering sent to others too";
  EXPECT_EQ(hub_->Clients(), 2u);
}

TEST_F(HubTest, UnregisterTwiceIsHarmlessAndClosesTheStream) {
  StartServer();
  hub_->Broadcast(Snap(1));
  // One at a time: the server may finish two handshakes in either order.
  auto a = Connect();
  SessionPtr sa = Opened(1);
  auto b = Connect();
  SessionPtr sb = Opened(2);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(WaitClients(2));

  hub_->streams().Unregister(sa);
  hub_->streams().Unregister(sa);
  EXPECT_EQ(hub_->Clients(), 1u);
  EXPECT_TRUE(a->WaitEnded(5s)) << "the unregistered stream stayed open";
  // Its reader notices the end and unregisters once more.
  {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, 5s, [&] { return closed_ >= 1; }));
  }
  EXPECT_EQ(hub_->Clients(), 1u);

  hub_->Broadcast(Snap(2));
  auto m = b->ReadText(5s);  // the latest at registration
  ASSERT_TRUE(m);
  EXPECT_EQ(SeqOf(*m), 1);
  m = b->ReadText(5s);
  ASSERT_TRUE(m) << b->EndReason();
  EXPECT_EQ(SeqOf(*m), 2);
  EXPECT_EQ(hub_->Clients(), 1u);
}

TEST_F(HubTest, ClientThatGoesAwayIsUnregistered) {
  StartServer();
  auto a = Connect();
  ASSERT_TRUE(a);
  ASSERT_TRUE(WaitClients(1));
  a->Close();
  EXPECT_TRUE(WaitClients(0)) << "a closed stream stayed registered";
  auto b = Connect();
  ASSERT_TRUE(b);
  ASSERT_TRUE(WaitClients(1));
  b->Drop();
  EXPECT_TRUE(WaitClients(0)) << "a dropped connection stayed registered";
  hub_->Broadcast(Snap(3));  // nobody left to send to
  EXPECT_EQ(hub_->Latest()->ProcessesCount, 3);
}

TEST_F(HubTest, StalledStreamIsDroppedWhileOthersGetEveryBroadcast) {
  // 300 snapshots are about 140 KiB: far over this byte limit for the
  // stalled stream, far under it for the one that reads.
  StartServer({.threads = 2, .sendBuffer = 4096, .limits = {.maxQueuedBytes = 32 * 1024}});
  auto stalled = RawWsClient::Connect(port(), "/api/metrics/ws");
  ASSERT_TRUE(stalled);
  auto reader = Connect();
  ASSERT_TRUE(reader);
  ASSERT_TRUE(WaitClients(2));

  std::vector<int> got;
  std::thread readThread([&] {
    while (got.size() < 300) {
      auto m = reader->ReadText(3s);
      if (!m) break;
      got.push_back(SeqOf(*m));
    }
  });
  for (int i = 1; i <= 300; ++i) {
    hub_->Broadcast(Snap(i));
    std::this_thread::sleep_for(1ms);
  }
  readThread.join();
  EXPECT_TRUE(WaitClients(1)) << "the stream that never reads is still registered";
  ASSERT_EQ(got.size(), 300u) << reader->EndReason();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(got[i], i + 1);
}

// Broadcasts run in a tight paced loop on one thread while streams register
// on another. Each broadcast carries the next number. Every stream must get
// a run of consecutive numbers that starts no earlier than the latest number
// at the moment it began to connect and ends with the last broadcast: the
// first message is the latest snapshot, nothing overtakes it, nothing is lost.
TEST_F(HubTest, FirstMessageIsNeverOvertakenByAConcurrentBroadcast) {
  StartServer({.threads = 2});
  constexpr int kBroadcasts = 1000;
  constexpr int kClients = 12;
  std::atomic<bool> done{false};

  struct Stream {
    int latestBefore = 0;
    std::vector<int> seqs;
    std::string end;
  };
  std::vector<Stream> streams(kClients);
  std::vector<std::thread> readers;

  std::thread broadcaster([&] {
    for (int i = 1; i <= kBroadcasts; ++i) {
      hub_->Broadcast(Snap(i));
      std::this_thread::sleep_for(2ms);
    }
    done = true;
  });

  for (int k = 0; k < kClients; ++k) {
    std::this_thread::sleep_for(120ms);
    auto latest = hub_->Latest();
    streams[k].latestBefore = latest ? latest->ProcessesCount : 0;
    auto r = WsClient::Connect(port(), "/api/metrics/ws");
    if (!r) {
      streams[k].end = "connect: " + r.error;
      continue;
    }
    readers.emplace_back(
        [&st = streams[k], c = std::shared_ptr<WsClient>(std::move(r.client)), &done] {
          for (;;) {
            auto m = c->ReadText(done ? 500ms : 3000ms);
            if (!m) break;
            st.seqs.push_back(SeqOf(*m));
            if (st.seqs.back() == kBroadcasts) break;
          }
          st.end = c->Ended() ? c->EndReason() : "";
        });
  }
  broadcaster.join();
  for (auto& t : readers) t.join();

  for (int k = 0; k < kClients; ++k) {
    SCOPED_TRACE("stream " + std::to_string(k));
    const auto& s = streams[k];
    ASSERT_FALSE(s.seqs.empty()) << s.end;
    EXPECT_GE(s.seqs.front(), std::max(1, s.latestBefore))
        << "the first message was older than the latest when the stream connected";
    for (size_t i = 1; i < s.seqs.size(); ++i)
      ASSERT_EQ(s.seqs[i], s.seqs[i - 1] + 1) << "at message " << i;
    EXPECT_EQ(s.seqs.back(), kBroadcasts) << "the stream ended early";
    EXPECT_EQ(s.end, "") << "the stream was dropped";
  }
}

}  // namespace
