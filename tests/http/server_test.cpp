// The HTTP server in process, with short limits: header safety, redirects
// to the target as sent, slow and idle connections, the connection cap,
// the two worker pools, transfer codings and "Expect: 100-continue".
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/stream.hpp"
#include "support/server_harness.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A raw client connection over loopback for what the harness's one-shot
// requests cannot do: hold a connection, send in pieces, read in steps.
class Conn {
 public:
  // A failed socket() leaves fd_ at -1, and a failed connect closes the descriptor and sets it
  // back to -1, so ok() is the only sign of failure; the constructor does not throw.
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Only a valid descriptor is closed, so an object whose connect failed destroys quietly.
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so two objects can never close the same descriptor.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Loops because send may write only part of the data; each pass drops the bytes already written.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      // MSG_NOSIGNAL makes a write to a connection the server has closed fail with an error
      // instead of raising SIGPIPE, so the test sees false rather than dying.
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `until` appears in what arrived, the peer closes or the time
  // passes; returns everything read so far.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds timeout = 5s) {
    // The deadline is fixed once, so the whole call is bounded by timeout however many polls and
    // reads it takes.
    auto end = Clock::now() + timeout;
    // got_ keeps growing across calls and is searched as a whole, so text from an earlier reply
    // still counts as a match; tests call Clear() between requests for this reason.
    while (got_.find(until) == std::string::npos && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      // With a 0 ms timeout nothing is read at all, and the call returns what is already buffered;
      // the tests use this to check that no reply came.
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error ends the wait without marking the connection closed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A recv of 0 is an orderly close, and a negative result (a reset, for example) is treated
      // the same way.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  // True when the server has closed the connection (within the time given).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    // The tests' replies do not contain this three-byte marker, so ReadUntil keeps reading until
    // the server closes or the time runs out, buffering whatever arrives on the way.
    ReadUntil(std::string_view("\x01\x02\x03", 3), timeout);
    return closed_;
  }
  void Clear() { got_.clear(); }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_ = false;
};

// The request has no "Connection: close", so the server keeps the connection open and a test can
// send a second request on it.
const std::string kHealth = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

class ServerTest : public ::testing::Test {
 protected:
  // Routes are registered before any test starts the server, and each test calls StartServer with
  // its own limits; the three Dispatch modes put handlers inline, on the worker pool or on the
  // waiting pool.
  void SetUp() override {
    auto api = router_.MakeGroup("/api");
    api.GET("/health", [](auto&, auto& r) { r.Message(200, "ok"); }, http::Dispatch::Inline);
    api.POST("/login", [](auto&, auto& r) { r.Message(200, "signed in"); }, http::Dispatch::Worker);
    api.POST("/echo", [](auto& q, auto& r) { r.Text(200, "text/plain", q.Body()); },
             http::Dispatch::Worker);
    api.GET("/items/:id", [](auto& q, auto& r) { r.Message(200, q.Param("id")); },
            http::Dispatch::Worker);
    // slowFor_ is read when a request arrives, so a test can set it after the server has started.
    api.GET("/slow", [this](auto&, auto& r) {
      std::this_thread::sleep_for(slowFor_);
      r.Message(200, "slow");
    }, http::Dispatch::Worker);
    // The header name and value are read on each request, so one running server can serve every
    // case of the header test.
    api.GET("/header", [this](auto&, auto& r) {
      r.SetHeader(headerName_, headerValue_);
      r.Message(200, "header");
    }, http::Dispatch::Inline);
    // Counts itself in waiting_ so the test knows the waiting thread is busy, then blocks until
    // releaser_ is set by the test or by TearDown.
    api.POST("/notify", [this](auto&, auto& r) {
      waiting_.fetch_add(1);
      release_.wait();
      r.Message(200, "sent");
    }, http::Dispatch::Wait);
    api.GET("/stream", [this](auto&, auto& r) { http::AcceptStream(r, *hub_); },
            http::Dispatch::Inline);
    router_.NoRoute([](auto&, auto& r) { r.Error(404, "not found"); });
  }
  // The order matters: a /notify handler still blocked must be released before Stop, or its thread
  // would keep waiting.
  void TearDown() override {
    // Setting a promise's value twice throws std::future_error, so released_ records whether a
    // test has already set it.
    if (!released_) releaser_.set_value();
    if (server_) server_->Stop();
    hub_.reset();  // its sessions go while the server's context still exists
    server_.reset();
  }

  // Port "0" lets the system choose a free port, which is read back from the server after it
  // starts.
  void StartServer(http::ServerOptions opts) {
    server_ = std::make_unique<http::Server>(router_, std::vector<http::Middleware>{}, opts);
    server_->Listen("127.0.0.1", "0");
    server_->Start(2);
    port_ = server_->Port();
  }
  // Polls until the server counts this many open connections.
  bool WaitForOpen(size_t n, std::chrono::milliseconds timeout = 10s) {
    auto end = Clock::now() + timeout;
    while (server_->OpenConnections() != n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  http::Router router_;
  std::unique_ptr<http::StreamHub> hub_ = std::make_unique<http::StreamHub>();
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
  std::chrono::milliseconds slowFor_ = 0ms;
  std::string headerName_ = "X-Ok";
  std::string headerValue_ = "fine";
  // releaser_ is declared before release_, so it is built first; the initializer of release_
  // relies on this order when it takes the future.
  std::atomic<int> waiting_{0};
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
  bool released_ = false;
};

TEST_F(ServerTest, HeaderWithLineBreakOrNulIsNeverWritten) {
  StartServer({});
  struct Case {
    const char* name;
    std::string header;
    std::string value;
    int status;
  };
  // Each bad case must give 500 with an empty body, and no case may let "X-Injected" out as a
  // header of its own. The NUL case passes its length, 17 bytes ("a", the NUL and 15 more),
  // because the const char* constructor of std::string would stop at the NUL.
  const Case cases[] = {
      {"plain", "X-Ok", "fine", 200},
      {"CR LF in value", "X-Ok", "a\r\nX-Injected: yes", 500},
      {"LF in value", "X-Ok", "a\nX-Injected: yes", 500},
      {"CR in value", "X-Ok", "a\rX-Injected: yes", 500},
      {"NUL in value", "X-Ok", std::string("a\0X-Injected: yes", 17), 500},
      {"CR LF in name", "X-Injected: yes\r\nX-Ok", "v", 500},
      {"colon in name", "X-Injected:", "v", 500},
      {"empty name", "", "v", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headerName_ = c.header;
    headerValue_ = c.value;
    tvtest::HttpResponse r = tvtest::Request(port_, "GET", "/api/header");
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_FALSE(r.HasHeader("X-Injected")) << r.raw;
    if (c.status == 500) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.Header(c.header), c.value);
    }
  }
  // After every rejected header the same server still answers a plain request.
  EXPECT_EQ(tvtest::Request(port_, "GET", "/api/health").status, 200);
}

TEST_F(ServerTest, TrailingSlashRedirectsToThePathAsSent) {
  StartServer({});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  // A trailing-slash redirect uses 301 for GET and 307 for POST, since 307 keeps the method and
  // the body. The Location header is built from the path as it was sent, still escaped, without
  // the query and without the scheme and host of an absolute-form target.
  const Case cases[] = {
      {"GET", "/api/items/7/", 301, "/api/items/7"},
      {"POST", "/api/login/", 307, "/api/login"},
      // escapes stay escaped, so no line end reaches the header
      {"GET", "/api/items/foo%0d%0aX-Injected:%20yes/", 301,
       "/api/items/foo%0d%0aX-Injected:%20yes"},
      {"GET", "/api/items/a%20b/", 301, "/api/items/a%20b"},
      // an escaped trailing slash goes as a whole
      {"GET", "/api/items/7%2F", 301, "/api/items/7"},
      {"GET", "/api/items/7%2f", 301, "/api/items/7"},
      // the query is not carried over
      {"GET", "/api/items/7/?a=1", 301, "/api/items/7"},
      // absolute form: the path only
      {"GET", "http://example.com/api/items/7/", 301, "/api/items/7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    tvtest::HttpResponse r = tvtest::Request(port_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.Header("Location"), c.location) << r.raw;
    EXPECT_FALSE(r.HasHeader("X-Injected")) << r.raw;
  }
  // The link text is HTML-escaped: characters the parser lets through in a
  // target cannot open markup.
  tvtest::HttpResponse r = tvtest::RawExchange(
      port_, "GET /api/items/<b>\"x'&/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The parser may refuse this target with 400; if it accepts it, the redirect body must show
  // every character escaped.
  if (r.status == 301) {
    EXPECT_EQ(r.Header("Location"), "/api/items/<b>\"x'&");
    EXPECT_EQ(r.body,
              "<a href=\"/api/items/&lt;b&gt;&#34;x&#39;&amp;\">Moved Permanently</a>.\n\n");
  } else {
    EXPECT_EQ(r.status, 400) << r.raw;
  }
  // HtmlEscape writes the double quote as &#34; and the apostrophe as &#39;, as well as escaping
  // <, > and &.
  EXPECT_EQ(http::HtmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Read and idle limits of 3 s are set against 500 connections that stall in the middle of a
// request head.
TEST_F(ServerTest, SlowClientsDoNotStopOthersAndAreDroppedAfterTheReadLimit) {
  StartServer({.readTimeout = 3s, .idleTimeout = 3s});
  constexpr int kSlow = 500;
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<Conn>(port_);
    ASSERT_TRUE(c->ok()) << i;
    // Half a head, and then nothing.
    ASSERT_TRUE(c->Send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Le"));
    slow.push_back(std::move(c));
  }
  // One that sends its head but keeps the body back.
  Conn body(port_);
  // The head declares 10 bytes of body but only 3 are sent, so the request is never complete.
  ASSERT_TRUE(body.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));

  // A complete request still gets its answer while all those stalled connections are held.
  tvtest::HttpResponse r = tvtest::Request(port_, "POST", "/api/login", "{}");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, R"({"message":"signed in"})");

  // 15 s leaves room well past the 3 s read limit for the server to get round to every stalled
  // connection.
  for (int i = 0; i < kSlow; ++i)
    ASSERT_TRUE(slow[i]->ClosedWithin(15s)) << "slow client " << i << " still open";
  EXPECT_TRUE(body.ClosedWithin(15s));
  // Nothing was answered to them.
  EXPECT_EQ(body.ReadUntil("HTTP/", 0ms), "");
  // The server's own count must fall to zero, so no stalled connection is left behind.
  EXPECT_TRUE(WaitForOpen(0));
}

TEST_F(ServerTest, KeptAliveConnectionGetsTheIdleLimitBetweenRequests) {
  // The 500 ms read limit is shorter than the 1200 ms pause below; if it applied between requests,
  // the connection would already be closed before the second request.
  StartServer({.readTimeout = 500ms, .idleTimeout = 5s});
  Conn c(port_);
  ASSERT_TRUE(c.Send(kHealth));
  EXPECT_NE(c.ReadUntil(R"("ok"})").find("HTTP/1.1 200"), std::string::npos);
  // Longer than the read limit, well inside the idle limit.
  std::this_thread::sleep_for(1200ms);
  c.Clear();
  ASSERT_TRUE(c.Send(kHealth));
  EXPECT_NE(c.ReadUntil(R"("ok"})").find("HTTP/1.1 200"), std::string::npos);
  // Then silence: the server closes it after the idle limit.
  EXPECT_TRUE(c.ClosedWithin(15s));
  EXPECT_TRUE(WaitForOpen(0));
}

TEST_F(ServerTest, HandlerOnAWorkerIsNotCutByTheReadLimit) {
  StartServer({.readTimeout = 1s, .idleTimeout = 1s});
  // 2.5 s is longer than both 1 s limits, so the answer arriving shows the limits do not apply
  // while the handler runs.
  slowFor_ = 2500ms;
  tvtest::HttpResponse r = tvtest::Request(port_, "GET", "/api/slow");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, R"({"message":"slow"})");
}

TEST_F(ServerTest, StreamsOutliveTheReadAndIdleLimits) {
  StartServer({.readTimeout = 1s, .idleTimeout = 1s});
  auto ws = tvtest::WsClient::Connect(port_, "/api/stream");
  ASSERT_TRUE(ws) << ws.error;
  auto until = Clock::now() + 5s;
  while (hub_->Size() != 1 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub_->Size(), 1u);
  // Sleeping 2.5 s outlasts both 1 s limits before the stream is checked with a ping and a
  // broadcast.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(ws.client->Ping("still there"));
  hub_->Broadcast(std::make_shared<const std::string>("sample"));
  EXPECT_EQ(ws.client->ReadText(3s), "sample");
  EXPECT_FALSE(ws.client->Ended()) << ws.client->EndReason();
}

TEST_F(ServerTest, ConnectionsOverTheCapAreClosedAtOnce) {
  // The long read limit keeps the three held connections from timing out during the test.
  StartServer({.readTimeout = 30s, .maxConnections = 3});
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(held.back()->ok());
  }
  // The server must count all three before the fourth connects, so the fourth is surely over the
  // cap.
  ASSERT_TRUE(WaitForOpen(3));
  {
    Conn over(port_);
    // The kernel completes the TCP handshake from the listen backlog before the server sees the
    // connection, so connect succeeds even over the cap.
    ASSERT_TRUE(over.ok());  // the kernel accepts; the server closes it
    EXPECT_TRUE(over.ClosedWithin(5s));
    EXPECT_EQ(over.ReadUntil("HTTP/", 0ms), "");
  }
  // The connections within the cap still work.
  ASSERT_TRUE(held[0]->Send(kHealth));
  EXPECT_NE(held[0]->ReadUntil(R"("ok"})").find("HTTP/1.1 200"), std::string::npos);
  // Once one closes there is room again.
  held.pop_back();
  ASSERT_TRUE(WaitForOpen(2));
  tvtest::HttpResponse r = tvtest::Request(port_, "GET", "/api/health");
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(ServerTest, WaitingHandlersDoNotDelayWorkerRoutes) {
  // One thread in each pool, so a blocked /notify handler would hold up /login if both routes
  // shared a pool.
  StartServer({.workers = 1, .waitWorkers = 1});
  // Occupies the only waiting thread until released.
  auto notify = std::async(std::launch::async, [this] {
    return tvtest::Request(port_, "POST", "/api/notify", "{}", {}, {.timeout = 30s});
  });
  auto until = Clock::now() + 10s;
  while (waiting_.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting_.load(), 1);
  // The worker route answers while the waiting handler still waits.
  for (int i = 0; i < 3; ++i) {
    tvtest::HttpResponse r = tvtest::Request(port_, "POST", "/api/login", "{}");
    EXPECT_EQ(r.status, 200) << r.raw;
  }
  // A zero wait shows the /notify reply is still pending, so the handler was still blocked while
  // /login answered.
  EXPECT_EQ(notify.wait_for(0ms), std::future_status::timeout);
  releaser_.set_value();
  // Marks the promise as set so TearDown does not set it a second time.
  released_ = true;
  EXPECT_EQ(notify.get().status, 200);
}

TEST_F(ServerTest, UnknownTransferCodingIsRefusedAndItsBodyNeverParsed) {
  StartServer({});
  // A whole GET placed where a body would go: if the server read the body as a new request, a
  // second response would appear.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* coding : {"foo", "gzip", "chunked, foo", "gzip, chunked", "identity"}) {
    SCOPED_TRACE(coding);
    std::string req = "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                      std::string(coding) + "\r\n\r\n" + smuggled;
    tvtest::HttpResponse r = tvtest::RawExchange(port_, req, false, {.timeout = 5s});
    EXPECT_EQ(r.status, 501) << r.raw;
    EXPECT_EQ(r.body, R"({"error":"unsupported transfer encoding"})");
    // Exactly one answer, and the connection ended.
    EXPECT_EQ(r.raw.find("HTTP/1.1", 1), std::string::npos) << r.raw;
  }
  // Chunked alone is read as the body.
  tvtest::HttpResponse r = tvtest::RawExchange(
      port_,
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
      "\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  StartServer({});
  Conn c(port_);
  ASSERT_TRUE(c.Send(
      "POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  std::string got = c.ReadUntil("\r\n\r\n");
  // Only the interim status line may arrive before the body is sent.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  c.Clear();
  ASSERT_TRUE(c.Send("hello"));
  got = c.ReadUntil("hello");
  // rfind with position 0 checks that the reply starts with the 200 status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;

  // A body over the limit is refused without the interim answer.
  Conn big(port_);
  // The declared length is over the body limit this test relies on, so the server answers 413 at
  // once and does not invite the body.
  ASSERT_TRUE(big.Send("POST /api/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                       "Content-Length: 2000000\r\n\r\n"));
  got = big.ReadUntil("}");
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
}

}  // namespace
