#include "fleet/syslog.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "util/log.hpp"

namespace fleet {

namespace {

// Printable US-ASCII without blanks, at most maxLen; NILVALUE when empty.
void appendHeaderField(std::string& out, std::string_view v, size_t maxLen) {
  // An empty value becomes the NILVALUE "-".
  if (v.empty()) {
    out += '-';
    return;
  }
  // Cuts to maxLen, then replaces any byte outside 33-126 (space, controls, non-ASCII) with '_',
  // so "web app" becomes "web_app".
  size_t n = std::min(v.size(), maxLen);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    out += (c >= 33 && c <= 126) ? static_cast<char>(c) : '_';
  }
}

// Writes the last two decimal digits of v, zero-padded: 7 gives "07", 23 gives "23".
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string SyslogTarget::Text() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tcp ? "tcp://" : "udp://") + h + ":" + std::to_string(port);
}

// Trailing slashes are ignored. Each failure writes its reason to why, when why is given, and
// returns nullopt.
std::optional<SyslogTarget> ParseSyslogTarget(std::string_view url, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<SyslogTarget> {
    if (why) *why = reason;
    return std::nullopt;
  };
  SyslogTarget t;
  std::string_view rest;
  // The scheme must match exactly and in lower case.
  if (url.substr(0, 6) == "tcp://") {
    t.tcp = true;
    rest = url.substr(6);
  } else if (url.substr(0, 6) == "udp://") {
    t.tcp = false;
    rest = url.substr(6);
  } else {
    return fail("must start with tcp:// or udp://");
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host, port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("has an unclosed [ in its host");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest[0] != ':') return fail("needs a port (host:port)");
    port = rest.substr(1);
  } else {
    // The unbracketed form splits at the last ':'. A ':' left in the host is refused, because
    // "a:b:514" cannot be told apart from an IPv6 address.
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("needs a port (host:port)");
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("needs an IPv6 host in brackets");
  }
  if (host.empty()) return fail("has no host");
  // Rejects control characters, space, DEL and non-ASCII bytes, and the URL delimiters '/', '@',
  // '?' and '#'.
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '/' || c == '@' || c == '?' || c == '#')
      return fail("has a character that a host name cannot hold");
  }
  int p = 0;
  // The whole port text must be a decimal number from 1 to 65535: "0", "70000", "514x" and an
  // empty port all fail.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535)
    return fail("needs a port between 1 and 65535");
  t.host = std::string(host);
  t.port = p;
  return t;
}

// Matches exact lower-case texts only, so "info", "Error" and any unknown text all fall to
// informational (6).
int SyslogSeverity(std::string_view s) {
  if (s == "emergency" || s == "emerg" || s == "panic") return 0;
  if (s == "alert") return 1;
  if (s == "critical" || s == "crit" || s == "fatal") return 2;
  if (s == "error" || s == "err") return 3;
  if (s == "warning" || s == "warn") return 4;
  if (s == "notice") return 5;
  if (s == "debug") return 7;
  return 6;
}

std::string FormatRFC5424(const SyslogLine& line, std::string_view hostname, int facility,
                          size_t maxMessage) {
  std::string out;
  out.reserve(80 + std::min(line.message.size(), maxMessage));
  // Facility is clamped to 0-23 before PRI = facility * 8 + severity; facility 1 with severity
  // "error" gives 1 * 8 + 3 = 11, so the message starts "<11>1 ".
  int pri = std::clamp(facility, 0, 23) * 8 + SyslogSeverity(line.severity);
  out += '<';
  out += std::to_string(pri);
  out += ">1 ";
  util::Civil c = util::ToCivil(line.timestamp.InUTC());
  // A year that cannot be written in four digits turns the whole timestamp into the NILVALUE "-".
  if (c.year < 0 || c.year > 9999) {
    out += '-';
  } else {
    char y[16];
    std::snprintf(y, sizeof y, "%04d", c.year);
    out += y;
    out += '-';
    append2(out, c.month);
    out += '-';
    append2(out, c.day);
    out += 'T';
    append2(out, c.hour);
    out += ':';
    append2(out, c.minute);
    out += ':';
    append2(out, c.second);
    char frac[16];
    // Nanoseconds are cut, not rounded, to microseconds: 123456789 ns gives ".123456".
    std::snprintf(frac, sizeof frac, ".%06u", c.nanos / 1000);
    out += frac;
    out += 'Z';
  }
  out += ' ';
  appendHeaderField(out, hostname, 255);
  out += ' ';
  appendHeaderField(out, line.appName, 48);
  // PROCID, MSGID and STRUCTURED-DATA are all written as NILVALUE.
  out += " - - - ";
  std::string_view msg = line.message;
  // Only the message body is cut to maxMessage bytes; the header is not counted against it.
  if (msg.size() > maxMessage) msg = msg.substr(0, maxMessage);
  out += msg;
  return out;
}

// Options are clamped before the thread starts: queue and batch sizes are at least 1, the minimum
// back-off is at least 1 ms so doubling always grows it, and the maximum is no smaller than the
// minimum. The thread starts last, once every member it reads is set.
SyslogForwarder::SyslogForwarder(SyslogOptions options, Counters& counters)
    : opts_(std::move(options)), counters_(counters) {
  if (opts_.maxQueue < 1) opts_.maxQueue = 1;
  if (opts_.batchLines < 1) opts_.batchLines = 1;
  if (opts_.minBackoff.count() < 1) opts_.minBackoff = std::chrono::milliseconds(1);
  if (opts_.maxBackoff < opts_.minBackoff) opts_.maxBackoff = opts_.minBackoff;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

SyslogForwarder::~SyslogForwarder() { Stop(); }

// The socket is closed only after the thread has joined, so run() is never using fd_ when it goes
// away. A second call finds the thread not joinable and only closes again.
void SyslogForwarder::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
  closeSocket();
}

void SyslogForwarder::Enqueue(SyslogLine line) {
  {
    std::lock_guard lk(mu_);
    // At the bound, the oldest queued line makes room and is counted as dropped, so Enqueue never
    // waits for the sender.
    if (queue_.size() >= opts_.maxQueue) {
      queue_.pop_front();
      counters_.syslogDropped.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(std::move(line));
  }
  // The notification comes after the lock is released, so the woken sender can take mu_ at once.
  cv_.notify_one();
}

size_t SyslogForwarder::Pending() const {
  std::lock_guard lk(mu_);
  // inFlight_ covers the batch taken off the queue but not yet settled, so lines being sent still
  // count.
  return queue_.size() + inFlight_;
}

bool SyslogForwarder::Connected() const { return connected_.load(); }

// With no socket open, this only clears the connected flag.
void SyslogForwarder::closeSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

// The predicate is always false, so Enqueue's notifications do not end the wait; only the time-out
// d or a stop request does. That keeps new lines from cutting a back-off short.
void SyslogForwarder::waitFor(std::stop_token& st, std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, st, d, [] { return false; });
}

// Tries each resolved address in turn. When all fail, error holds the reason of the last failure,
// or "no address" if resolution gave none.
bool SyslogForwarder::connect(std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = opts_.target.tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts_.target.port);
  int rc = ::getaddrinfo(opts_.target.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    error = std::string("resolve: ") + gai_strerror(rc);
    return false;
  }
  error = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking for the connect, so poll can bound it by connectTimeout.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      error = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A pending connect is finished by waiting until the socket is writable and then reading
    // SO_ERROR, whose value stands in for errno below.
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(opts_.connectTimeout.count()));
      if (pr <= 0) {
        error = pr == 0 ? "connect timed out" : std::strerror(errno);
        ::close(fd);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (r != 0) {
      error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    // Blocking from here, each send bounded by the send time-out.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // sendTimeout is split into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(opts_.sendTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(opts_.sendTimeout.count() % 1000 * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fd_ = fd;
    connected_ = true;
    ::freeaddrinfo(res);
    return true;
  }
  ::freeaddrinfo(res);
  return false;
}

// Only TCP can report a closed peer; UDP, or no socket, gives false. It polls without waiting: a
// hang-up, an error or a zero-length read means closed, and any data is read, discarded and polled
// again until none is left. An empty poll means the connection is still open.
bool SyslogForwarder::peerClosed() {
  if (!opts_.target.tcp || fd_ < 0) return false;
  for (;;) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    // A would-block or interrupted read means only that the data has run out; any other error
    // counts as closed.
    if (n < 0) return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    // Whatever a server says is read and ignored.
  }
}

// sent reports how many whole messages were written, so run() can put the rest back in the queue.
bool SyslogForwarder::sendAll(const std::vector<std::string>& msgs, size_t& sent,
                              std::string& error) {
  sent = 0;
  // Over UDP each message is one datagram. Sending stops at the first error, with sent holding the
  // number that went out before it.
  if (!opts_.target.tcp) {
    for (const auto& m : msgs) {
      ssize_t n = ::send(fd_, m.data(), m.size(), MSG_NOSIGNAL);
      if (n < 0) {
        error = std::strerror(errno);
        return false;
      }
      ++sent;
    }
    return true;
  }
  // Octet-counting frames, written as one buffer per batch.
  std::string buf;
  std::vector<size_t> ends;
  ends.reserve(msgs.size());
  // Each frame is "<size> <message>": a 3-byte "abc" followed by a 5-byte "hello" gives "3 abc5
  // hello", with frame ends at 5 and 12.
  for (const auto& m : msgs) {
    buf += std::to_string(m.size());
    buf += ' ';
    buf += m;
    ends.push_back(buf.size());
  }
  size_t off = 0;
  // Loops over partial writes and retries EINTR; a time-out from SO_SNDTIMEO shows up as EAGAIN or
  // EWOULDBLOCK.
  while (off < buf.size()) {
    ssize_t n = ::send(fd_, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno == EAGAIN || errno == EWOULDBLOCK ? "send timed out" : std::strerror(errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Counts the frames that end within the bytes written: with ends at 5 and 12, stopping at 8
  // gives sent 1, so the half-written second frame is sent again from its start.
  sent = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), off) - ends.begin());
  return off == buf.size();
}

// Each pass sleeps until a line is queued, checks the connection and rebuilds it when needed,
// takes up to batchLines lines and sends them. backoff doubles after each failed connect or send,
// capped at maxBackoff, and returns to minBackoff after a full send. outage limits logging to one
// line when an outage starts and one on recovery.
void SyslogForwarder::run(std::stop_token st) {
  auto backoff = opts_.minBackoff;
  bool outage = false;
  std::vector<SyslogLine> batch;
  std::vector<std::string> msgs;
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, st, [&] { return !queue_.empty(); });
      // The wait also returns on a stop request, which ends the thread with any lines still
      // queued.
      if (st.stop_requested()) return;
    }
    if (fd_ >= 0 && peerClosed()) closeSocket();
    if (fd_ < 0) {
      std::string error;
      if (!connect(error)) {
        if (!outage) util::Log("syslog: cannot reach " + opts_.target.Text() + ": " + error + "; retrying");
        outage = true;
        waitFor(st, backoff);
        // With the default 250 ms minimum and 30000 ms maximum, the waits run 250, 500, 1000 ms
        // and so on until capped.
        backoff = std::min(backoff * 2, opts_.maxBackoff);
        continue;
      }
      if (outage) util::Log("syslog: connected to " + opts_.target.Text());
      outage = false;
    }

    batch.clear();
    {
      std::lock_guard lk(mu_);
      size_t n = std::min(queue_.size(), opts_.batchLines);
      for (size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // inFlight_ is set under the same lock as the pops, so Pending() never misses the batch.
      inFlight_ = batch.size();
    }
    msgs.clear();
    for (const auto& l : batch) msgs.push_back(FormatRFC5424(l, opts_.hostname, opts_.facility, opts_.maxMessage));

    size_t sent = 0;
    std::string error;
    bool ok = sendAll(msgs, sent, error);
    // Lines that went out are counted even when the batch failed part-way.
    counters_.syslogForwarded.fetch_add(sent, std::memory_order_relaxed);
    if (!ok) {
      closeSocket();
      // The unsent rest goes back in front; the oldest give way when the
      // queue filled up meanwhile.
      std::lock_guard lk(mu_);
      // Walks the unsent lines from the newest back and pushes each to the front, so they keep
      // their order ahead of lines queued meanwhile. When the queue is at its bound, the unsent
      // line itself is dropped and counted instead.
      for (size_t i = batch.size(); i > sent; --i) {
        if (queue_.size() >= opts_.maxQueue) {
          counters_.syslogDropped.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        queue_.push_front(std::move(batch[i - 1]));
      }
      inFlight_ = 0;
      if (!outage) util::Log("syslog: sending to " + opts_.target.Text() + " failed: " + error + "; reconnecting");
      outage = true;
      // A server that accepts and then drops every connection must not
      // make this a busy loop.
      waitFor(st, backoff);
      backoff = std::min(backoff * 2, opts_.maxBackoff);
    } else {
      // A complete send resets the back-off.
      backoff = opts_.minBackoff;
      std::lock_guard lk(mu_);
      inFlight_ = 0;
    }
  }
}

}  // namespace fleet
