// Reference HTTP responder for calibrating the throughput figures on this
// machine: the least work a keep-alive HTTP/1.1 server can do per request
// (one recv, one send, a fixed 291-byte answer the size of GET /api/health's),
// on two threads. wrk against it shows what the machine itself allows while
// wrk shares its cores; the server's figure is then read as a share of that.
//
// Build: g++ -O2 -std=c++20 bench/http_ceiling.cpp -o build/http_ceiling -lpthread
// Usage: http_ceiling PORT SECONDS   (listens on 127.0.0.1; exits by itself
//                                    after SECONDS, at most 600, or on SIGTERM)
//
// bench/CMakeLists.txt compiles every bench/*.cpp into the micro-benchmark
// binary, whose main() comes from Google Benchmark. That build puts src/ on
// the include path and the direct g++ command above does not, so inside it
// this file compiles to nothing.
#if !__has_include("metrics/collector.hpp")

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kBody = R"({"status":"ok","service":"torvane-monitor"})";

std::string Answer() {
  std::string a =
      "HTTP/1.1 200 OK\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Origin, Content-Type, Authorization\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Content-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n";
  a += kBody;
  return a;
}

std::atomic<bool> stop{false};

int Listener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) {
    std::perror("http_ceiling: bind/listen");
    std::exit(1);
  }
  return fd;
}

void Serve(int port, const std::string& answer) {
  int lfd = Listener(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, std::string> pending;  // partial request bytes per connection
  std::vector<epoll_event> events(256);
  std::string out;
  char buf[16384];
  while (!stop.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        ::close(fd);
        pending.erase(fd);
        continue;
      }
      std::string& p = pending[fd];
      p.append(buf, static_cast<size_t>(r));
      out.clear();
      size_t pos;
      while ((pos = p.find("\r\n\r\n")) != std::string::npos) {
        p.erase(0, pos + 4);  // requests without bodies only (GET)
        out += answer;
      }
      if (!out.empty()) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
  ::close(ep);
  ::close(lfd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: http_ceiling PORT SECONDS\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int seconds = std::clamp(std::atoi(argv[2]), 1, 600);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  const std::string answer = Answer();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back(Serve, port, std::cref(answer));
  timespec limit{seconds, 0};
  sigtimedwait(&sigs, nullptr, &limit);
  stop = true;
  for (auto& t : threads) t.join();
  return 0;
}

#endif  // built directly, outside the CMake benchmark target
