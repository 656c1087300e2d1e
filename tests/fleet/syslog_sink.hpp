/*
 * Runs a loopback TCP listener whose background thread accepts one client at a time and parses the
 * byte stream as octet-counted frames, "LEN SP MSG", appending each message to a mutex-guarded
 * list. Tests read that list through Messages, Count and WaitFor while the thread is still
 * receiving. FramingError reports whether any length prefix held a non-digit. The destructor sets
 * stop_, then shuts down the listening socket and any live connection so that accept or recv
 * return and the thread can be joined.
 */
#pragma once
// A syslog receiver on 127.0.0.1 for tests: accepts TCP connections one
// after another and splits octet-counted frames into messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvtest {

class SyslogSink {
 public:
  // port 0 picks a free one.
  explicit SyslogSink(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // ok_ is false if either bind or listen fails; no thread is started then, but the destructor
    // still closes fd_.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // When port was 0 the kernel chose one, and getsockname reads it back so port() returns the
    // real number.
    port_ = ntohs(a.sin_port);
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  ~SyslogSink() {
    // Set before the shutdowns so that run, woken by a failing accept or recv, leaves its loop
    // instead of accepting again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Ends a connection the client still holds open, so the reader returns.
    int c = conn_.load();
    if (c >= 0) ::shutdown(c, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::vector<std::string> Messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return messages_.size();
  }
  // Polls until n messages have arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Count() >= n;
  }
  bool FramingError() const { return framingError_; }

 private:
  void run() {
    while (!stop_) {
      // Blocks until a client connects; it fails once the destructor shuts down fd_, and the
      // thread then ends.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // Published so the destructor can shut this connection down; the stop_ check on the next
      // line covers a destructor that read conn_ before this store.
      conn_ = c;
      if (stop_) ::shutdown(c, SHUT_RDWR);
      std::string buf;
      char tmp[65536];
      for (;;) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        for (;;) {
          // For example, the buffer "5 hello3 abc" yields "hello", and then sp=1 and len=3 yield
          // "abc". If the space or the whole body has not arrived yet, the partial frame stays in
          // buf until the next recv.
          size_t sp = buf.find(' ');
          if (sp == std::string::npos) break;
          size_t len = 0;
          for (size_t i = 0; i < sp; ++i) {
            // A non-digit byte is only flagged, and its value still goes into len, so tests check
            // FramingError rather than trusting the split.
            if (buf[i] < '0' || buf[i] > '9') framingError_ = true;
            len = len * 10 + static_cast<size_t>(buf[i] - '0');
          }
          if (buf.size() < sp + 1 + len) break;
          {
            std::lock_guard lk(mu_);
            messages_.push_back(buf.substr(sp + 1, len));
          }
          // Drops the consumed frame so the next search for a space starts at the following
          // frame's length.
          buf.erase(0, sp + 1 + len);
        }
      }
      conn_ = -1;
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> conn_{-1};
  std::atomic<bool> framingError_{false};
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
  std::thread thread_;
};

}  // namespace tvtest
