// WebSocket sessions, the stream hub and AcceptStream, in process over
// loopback: handshake refusal, message order, the queue's byte and age
// limits, bursts, pings, the incoming size limit and closing from either side.
#include "http/websocket.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/stream.hpp"
#include "support/sanitizer.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using SessionPtr = std::shared_ptr<http::WsSession>;
using tvtest::RawWsClient;
using tvtest::WsClient;
using tvtest::WsTestServer;

http::Message Msg(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

class WsSessionTest : public ::testing::Test {
 protected:
  // Runs on the session's strand when a client has opened a stream.
  std::function<void(const SessionPtr&)> onOpen;

  void StartServer(WsTestServer::Options opts = {}) {
    server_ = std::make_unique<WsTestServer>(
        [this](const SessionPtr& s) {
          if (onOpen) onOpen(s);
          std::lock_guard lk(mu_);
          opened_.push_back(s);
          cv_.notify_all();
        },
        [this](const SessionPtr& s) {
          std::lock_guard lk(mu_);
          closed_.push_back(s);
          cv_.notify_all();
        },
        opts);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    {
      std::lock_guard lk(mu_);
      opened_.clear();
      closed_.clear();
    }
    onOpen = nullptr;
    server_.reset();
  }

  int port() const { return server_->port(); }

  std::unique_ptr<WsClient> Connect() {
    auto r = WsClient::Connect(port(), "/stream");
    EXPECT_TRUE(r) << r.status << " " << r.error;
    return std::move(r.client);
  }

  // The n-th session opened (from 1), waiting for it.
  SessionPtr Opened(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return opened_.size() >= n; });
    return opened_.size() >= n ? opened_[n - 1] : nullptr;
  }

  bool WaitClosedCount(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return closed_.size() >= n; });
  }

  size_t ClosedCount() {
    std::lock_guard lk(mu_);
    return closed_.size();
  }

  size_t OpenedCount() {
    std::lock_guard lk(mu_);
    return opened_.size();
  }

  std::unique_ptr<WsTestServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionPtr> opened_;
  std::vector<SessionPtr> closed_;
};

TEST_F(WsSessionTest, RefusedHandshakeIsAnsweredAndNeverOpens) {
  StartServer();
  auto plain = tvtest::Request(port(), "GET", "/stream");
  EXPECT_EQ(plain.status, 400) << plain.raw;
  EXPECT_NE(plain.body.find("WebSocket"), std::string::npos) << plain.body;
  auto bad = tvtest::Request(port(), "GET", "/stream", {},
                             {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(bad.status, 400) << bad.raw;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server_->Handed(), 2);
  EXPECT_EQ(OpenedCount(), 0u);
  EXPECT_EQ(ClosedCount(), 0u) << "a refused handshake is not a closed stream";
}

TEST_F(WsSessionTest, MessagesArriveInQueueOrderAndClientMessagesAreIgnored) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  for (int i = 0; i < 30; ++i) s->Send(Msg("m" + std::to_string(i)));
  for (int i = 0; i < 30; ++i) {
    auto m = c->ReadText(2s);
    ASSERT_TRUE(m) << i << " " << c->EndReason();
    EXPECT_EQ(*m, "m" + std::to_string(i));
  }
  EXPECT_EQ(c->BinaryCount(), 0u) << "text messages only";

  // Sends from several threads at once keep each thread's order.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&s, t] {
      for (int i = 0; i < 8; ++i) s->Send(Msg(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& t : senders) t.join();
  std::vector<int> next(4, 0);
  for (int i = 0; i < 32; ++i) {
    auto m = c->ReadText(2s);
    ASSERT_TRUE(m) << i << " " << c->EndReason();
    int t = (*m)[0] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << *m;
    EXPECT_EQ(*m, std::to_string(t) + ":" + std::to_string(next[t]++));
  }

  // Whatever the client sends is read and dropped.
  EXPECT_TRUE(c->SendText("hello"));
  EXPECT_TRUE(c->SendBinary(std::string(4096, '\0')));
  s->Send(Msg("still here"));
  EXPECT_EQ(c->ReadText(2s), "still here") << c->EndReason();
  EXPECT_EQ(ClosedCount(), 0u);
}

TEST_F(WsSessionTest, ClientCloseEndsTheSessionOnce) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  c->Close();
  ASSERT_TRUE(WaitClosedCount(1));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(closed_[0], s);
  }
  // Late sends and closes are ignored.
  s->Send(Msg("late"));
  s->Close();
  s->Close();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ClosedCount(), 1u);
}

TEST_F(WsSessionTest, ServerCloseDropsTheClientAndRunsOnClosedOnce) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  s->Send(Msg("before"));
  EXPECT_EQ(c->ReadText(2s), "before");
  s->Close();
  EXPECT_TRUE(c->WaitEnded(2s));
  ASSERT_TRUE(WaitClosedCount(1));
  s->Close();
  s->Send(Msg("after"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ClosedCount(), 1u);
}

TEST_F(WsSessionTest, CloseWhileWritingFromAnotherThread) {
  StartServer();
  auto c = Connect();
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  auto big = Msg(std::string(256 * 1024, 'z'));
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) s->Send(big);
  });
  std::thread closer([&] { s->Close(); });
  writer.join();
  closer.join();
  EXPECT_TRUE(c->WaitEnded(3s));
  ASSERT_TRUE(WaitClosedCount(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ClosedCount(), 1u);
}

TEST_F(WsSessionTest, IncomingMessagesUpToTheLimitAreIgnoredLargerOnesEndTheStream) {
  StartServer();
  auto fits = Connect();
  ASSERT_TRUE(fits);
  SessionPtr a = Opened(1);
  auto tooBig = Connect();
  ASSERT_TRUE(tooBig);
  SessionPtr b = Opened(2);
  ASSERT_TRUE(a && b);

  EXPECT_TRUE(fits->SendText(std::string(http::WsSession::kMaxIncoming, 'f')));
  tooBig->SendText(std::string(http::WsSession::kMaxIncoming + 1, 'g'));
  EXPECT_TRUE(tooBig->WaitEnded(3s)) << "a message over the limit was accepted";
  ASSERT_TRUE(WaitClosedCount(1));
  {
    std::lock_guard lk(mu_);
    EXPECT_EQ(closed_[0], b);
  }
  a->Send(Msg("after"));
  EXPECT_EQ(fits->ReadText(2s), "after") << fits->EndReason();

  // Fragments count together.
  auto raw = RawWsClient::Connect(port(), "/stream");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(Opened(3));
  const size_t half = http::WsSession::kMaxIncoming / 2 + 1;
  raw->SendRaw(tvtest::ClientFrame(0x1, std::string(half, 'a'), true, false));
  raw->SendRaw(tvtest::ClientFrame(0x0, std::string(half, 'b'), true, true));
  EXPECT_TRUE(raw->WaitEnded(3s));
  EXPECT_TRUE(WaitClosedCount(2));
}

const std::vector<std::pair<std::string, std::string>>& Violations() {
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"unmasked frame", tvtest::ClientFrame(0x1, "hi", false)},
      {"reserved opcode", tvtest::ClientFrame(0x3, "hi")},
      {"continuation without a start", tvtest::ClientFrame(0x0, "hi")},
      {"reserved bits and a huge length", std::string(16, '\xff')},
      {"control frame over 125 bytes", tvtest::ClientFrame(0x9, std::string(200, 'p'))},
      {"text that is not UTF-8", tvtest::ClientFrame(0x1, "\xc3\x28")},
  };
  return cases;
}

TEST_F(WsSessionTest, ProtocolViolationsEndTheStream) {
  StartServer();
  size_t n = 0;
  for (const auto& [name, bytes] : Violations()) {
    SCOPED_TRACE(name);
    auto raw = RawWsClient::Connect(port(), "/stream");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(Opened(++n));
    raw->SendRaw(bytes);
    // The server answers with a close frame and ends its side...
    EXPECT_TRUE(raw->WaitEnded(3s));
    // ...and the session is over once the client has gone too.
    raw.reset();
    EXPECT_TRUE(WaitClosedCount(n));
  }
}

// A client that breaks the protocol and then keeps its socket open: the
// session should end at the latest with the next message sent to it, not
// only once the queue's limits are passed (half a minute or more).
TEST_F(WsSessionTest, ProtocolViolationEndsTheSessionWhileTheClientLingers) {
  StartServer();
  size_t n = 0;
  for (const auto& [name, bytes] : Violations()) {
    SCOPED_TRACE(name);
    auto raw = RawWsClient::Connect(port(), "/stream");
    ASSERT_TRUE(raw);
    SessionPtr s = Opened(++n);
    ASSERT_TRUE(s);
    raw->SendRaw(bytes);
    EXPECT_TRUE(raw->WaitEnded(3s));
    for (int i = 0; i < 3; ++i) {
      s->Send(Msg("tick"));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(WaitClosedCount(n, 2s)) << "the session outlived the violation";
  }
}

// A reader slower than the sender, but never far enough behind to pass the
// limits: it gets everything.
TEST_F(WsSessionTest, SlowReaderWithinTheLimitsLosesNothing) {
  StartServer({.threads = 2, .sendBuffer = 4096});
  auto c = Connect();  // reads only when asked, so its socket fills up
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  const size_t n = 32;  // 2 MiB in all, half the default byte limit
  for (size_t i = 0; i < n; ++i)
    s->Send(Msg(std::to_string(i) + ":" + std::string(64 * 1024, static_cast<char>('a' + i % 26))));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ClosedCount(), 0u);
  for (size_t i = 0; i < n; ++i) {
    auto m = c->ReadText(3s);
    ASSERT_TRUE(m) << i << " " << c->EndReason();
    EXPECT_EQ(m->substr(0, m->find(':')), std::to_string(i));
    EXPECT_EQ(m->size(), std::to_string(i).size() + 1 + 64 * 1024);
    EXPECT_EQ(m->back(), static_cast<char>('a' + i % 26));
  }
  EXPECT_EQ(ClosedCount(), 0u);
  // The last write's completion may still be on its way.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (s->QueuedBytes() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(s->QueuedBytes(), 0u);
}

size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A client that never reads is dropped once the bytes waiting for it pass
// the byte limit, or once the oldest of them has waited longer than the age
// limit (then without any further message). Until then the session holds no
// more than the byte limit allows, whatever is sent to it.
TEST_F(WsSessionTest, ClientThatNeverReadsIsDroppedOnceALimitIsPassed) {
  struct Case {
    const char* name;
    http::StreamLimits limits;
    size_t messages;  // each one a fresh 64 KiB text
  };
  const Case cases[] = {
      {"bytes", {.maxQueuedBytes = 1024 * 1024, .maxWait = std::chrono::hours(1)}, 400},
      {"age", {.maxQueuedBytes = 64 * 1024 * 1024, .maxWait = 300ms}, 16},
  };
  constexpr size_t kSize = 64 * 1024;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    StartServer({.threads = 2, .sendBuffer = 4096, .limits = tc.limits});
    auto stalled = RawWsClient::Connect(port(), "/stream");
    ASSERT_TRUE(stalled);
    SessionPtr s = Opened(1);
    ASSERT_TRUE(s);

    const size_t rssBefore = ResidentBytes();
    size_t rssPeak = rssBefore, queuedPeak = 0;
    for (size_t i = 0; i < tc.messages; ++i) {
      s->Send(Msg(std::string(kSize, static_cast<char>('a' + i % 26))));
      queuedPeak = std::max(queuedPeak, s->QueuedBytes());
      if (i % 8 == 0) rssPeak = std::max(rssPeak, ResidentBytes());
    }
    ASSERT_TRUE(WaitClosedCount(1, 5s)) << "a client that never reads was kept";
    EXPECT_TRUE(stalled->WaitEnded(3s));
    EXPECT_LE(queuedPeak, tc.limits.maxQueuedBytes);
    EXPECT_EQ(s->QueuedBytes(), 0u) << "a dropped session still holds its queue";
    // 400 fresh 64 KiB messages are 25 MiB; a session that kept them all
    // would show here.
    if (!testsupport::kAddressSanitizer)
      EXPECT_LT(rssPeak - rssBefore, 12u * 1024 * 1024) << "resident memory grew too much";

    s->Send(Msg("late"));  // ignored once closed
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ClosedCount(), 1u);
  }
}

// What the HTTP side leaves on the connection (its read time limit) does not
// end a quiet stream, and the stream sets no idle limit of its own; the read
// loop answers the client's pings all the while.
TEST_F(WsSessionTest, QuietStreamOutlivesTheHttpTimeLimitAndAnswersPings) {
  StartServer({.threads = 2, .expiry = 200ms});
  auto c = Connect();
  ASSERT_TRUE(c);
  SessionPtr s = Opened(1);
  ASSERT_TRUE(s);
  EXPECT_TRUE(c->Ping("first")) << c->EndReason();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(c->Ping("after a quiet spell")) << c->EndReason();
  EXPECT_FALSE(c->Ended()) << c->EndReason();
  s->Send(Msg("still open"));
  EXPECT_EQ(c->ReadText(2s), "still open") << c->EndReason();
  EXPECT_EQ(ClosedCount(), 0u);
  // A close frame is answered and ends the session.
  c->Close();
  EXPECT_TRUE(WaitClosedCount(1));
}

// ---- StreamHub ----

TEST_F(WsSessionTest, HubKeepsThePublishedMessageFirstFiltersByTagAndUnregistersOnce) {
  http::StreamHub hub;
  int opened = 0;
  onOpen = [&](const SessionPtr& s) { hub.Register(s, opened++ == 0 ? "a" : "b"); };
  StartServer();
  // The server's threads stop before the hub and the counter go away.
  struct StopFirst {
    WsTestServer* server;
    ~StopFirst() { server->Stop(); }
  } stopFirst{server_.get()};
  auto a = Connect();
  ASSERT_TRUE(a);
  SessionPtr sa = Opened(1);
  ASSERT_TRUE(sa);
  EXPECT_FALSE(a->ReadText(200ms).has_value()) << "a first message before anything was published";
  hub.Publish(Msg("kept"));
  EXPECT_EQ(a->ReadText(2s), "kept");
  auto b = Connect();
  ASSERT_TRUE(b);
  SessionPtr sb = Opened(2);
  ASSERT_TRUE(sb);
  EXPECT_EQ(hub.Size(), 2u);
  EXPECT_EQ(b->ReadText(2s), "kept") << "the kept message was not sent first";

  hub.Broadcast(Msg("only a"), [](std::string_view tag) { return tag == "a"; });
  hub.Broadcast(Msg("everyone"));
  EXPECT_EQ(a->ReadText(2s), "only a");
  EXPECT_EQ(a->ReadText(2s), "everyone");
  EXPECT_EQ(b->ReadText(2s), "everyone") << "the filter was not applied";
  hub.Broadcast(nullptr);  // nothing to send, nothing happens

  hub.Unregister(sa);
  hub.Unregister(sa);
  EXPECT_EQ(hub.Size(), 1u);
  EXPECT_TRUE(a->WaitEnded(2s)) << "an unregistered session is closed";
  hub.Broadcast(Msg("after"));
  EXPECT_EQ(b->ReadText(2s), "after");
  hub.Unregister(sa);
  EXPECT_EQ(hub.Size(), 1u);
  hub.Unregister(sb);
  EXPECT_EQ(hub.Size(), 0u);
  EXPECT_TRUE(b->WaitEnded(2s));
}

// Streams opened the way routes open them: AcceptStream with a tag taken
// from the request, the hub's limits, registration on open and removal on
// close; a refused handshake registers nothing.
class AcceptStreamTest : public ::testing::Test {
 protected:
  void Start(http::StreamLimits limits = {}) {
    hub_ = std::make_unique<http::StreamHub>(limits);
    server_ = std::make_unique<WsTestServer>(
        [this](http::Response& res, std::string_view target) {
          auto q = target.find("?tag=");
          http::AcceptStream(res, *hub_, q == std::string_view::npos ? "" : std::string(target.substr(q + 5)));
        },
        WsTestServer::Options{});
  }
  void TearDown() override {
    if (server_) server_->Stop();
    hub_.reset();  // its sessions go while the server's context still exists
    server_.reset();
  }
  bool WaitSize(size_t n, std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (hub_->Size() != n) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::unique_ptr<http::StreamHub> hub_;
  std::unique_ptr<WsTestServer> server_;
};

TEST_F(AcceptStreamTest, RegistersUnderTheTagAndUnregistersWhenTheClientGoes) {
  Start();
  auto plain = tvtest::Request(server_->port(), "GET", "/stream?tag=7");
  EXPECT_EQ(plain.status, 400) << plain.raw;
  auto all = WsClient::Connect(server_->port(), "/stream?tag=0");
  auto seven = WsClient::Connect(server_->port(), "/stream?tag=7");
  ASSERT_TRUE(all && seven) << all.error << " " << seven.error;
  ASSERT_TRUE(WaitSize(2)) << "a refused handshake was registered, or an open one was not";

  // The filter of the log stream: 0 takes every source, others only theirs.
  for (std::string source : {"7", "8"})
    hub_->Broadcast(Msg("line of " + source),
                    [source](std::string_view tag) { return tag == "0" || tag == source; });
  EXPECT_EQ(all.client->ReadText(2s), "line of 7");
  EXPECT_EQ(all.client->ReadText(2s), "line of 8");
  EXPECT_EQ(seven.client->ReadText(2s), "line of 7");
  EXPECT_FALSE(seven.client->ReadText(200ms).has_value()) << "got another source's line";

  seven.client->Close();
  EXPECT_TRUE(WaitSize(1)) << "a closed stream stayed registered";
  all.client->Drop();
  EXPECT_TRUE(WaitSize(0)) << "a dropped connection stayed registered";
}

// The burst the live log stream sends after a file pass: ten thousand small
// messages in a row reach a client that reads, complete and in order.
TEST_F(AcceptStreamTest, ReadingClientGetsABurstOfTenThousandMessagesInOrder) {
  Start();
  auto r = WsClient::Connect(server_->port(), "/stream");
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(WaitSize(1));
  constexpr int kBurst = 10000;
  std::vector<std::string> got;
  got.reserve(kBurst);
  std::thread reader([&] {
    while (got.size() < kBurst) {
      auto m = r.client->ReadText(10s);
      if (!m) break;
      got.push_back(std::move(*m));
    }
  });
  for (int i = 0; i < kBurst; ++i) hub_->Broadcast(Msg("line " + std::to_string(i)));
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kBurst)) << r.client->EndReason();
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(got[i], "line " + std::to_string(i)) << "at " << i;
  EXPECT_FALSE(r.client->Ended()) << r.client->EndReason();
  EXPECT_EQ(hub_->Size(), 1u);
}

}  // namespace
