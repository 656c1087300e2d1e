#pragma once
// Log lines to a central syslog server: RFC 5424 messages over TCP (with
// RFC 6587 octet-counting framing, "<length> <message>") or UDP (one
// datagram per message).
//
// Enqueue() only appends the line to a bounded in-memory queue and returns;
// one sender thread formats and sends, reconnecting with a doubling back-off
// when the server is away. When the queue is full the oldest line is
// dropped and counted, so log ingestion and storage never wait for the
// network. Lines sent are counted in fleet::Counters::syslogForwarded,
// dropped ones in syslogDropped.
//
// Before each batch on TCP the sender checks whether the server has closed
// the connection (a syslog server never talks back, so anything readable
// means the end) and reconnects first, so lines queued while the server was
// restarting are not written into a dead connection. A batch that fails
// part-way is sent again whole after the reconnect: a line may arrive twice,
// none is lost while it is queued.
//
// Hook point for log ingestion (the start-up code builds one forwarder when
// SYSLOG_FORWARD is set), for every stored line:
//   forwarder->Enqueue({entry.Timestamp, entry.Service, entry.Severity, entry.Raw});
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fleet/counters.hpp"
#include "util/time.hpp"

namespace fleet {

struct SyslogTarget {
  bool tcp = true;
  std::string host;  // without brackets for IPv6
  int port = 0;
  std::string Text() const;  // tcp://host:port
};

// "tcp://host:port" or "udp://host:port" (IPv6 hosts in brackets); nullopt
// with a reason otherwise.
std::optional<SyslogTarget> ParseSyslogTarget(std::string_view url, std::string* why = nullptr);

struct SyslogLine {
  util::Time timestamp;
  std::string appName;   // the source's service; "-" when empty
  std::string severity;  // the stored line's severity ("debug" ... "critical")
  std::string message;   // the raw line
};

// Syslog severity (0-7) of a stored severity; unknown texts count as info (6).
int SyslogSeverity(std::string_view severity);
// "<PRI>1 TIMESTAMP HOSTNAME APP-NAME - - - MSG" with PRI = facility*8 +
// severity, the time in UTC with microseconds, header fields cut to their
// RFC 5424 lengths and printable ASCII (others become '_'), and the
// message cut to maxMessage bytes.
std::string FormatRFC5424(const SyslogLine& line, std::string_view hostname, int facility,
                          size_t maxMessage = 60000);

struct SyslogOptions {
  SyslogTarget target;
  std::string hostname;
  int facility = 1;  // user-level messages
  size_t maxQueue = 100000;
  size_t maxMessage = 60000;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds sendTimeout{10000};
  std::chrono::milliseconds minBackoff{250};
  std::chrono::milliseconds maxBackoff{30000};
  size_t batchLines = 512;
};

class SyslogForwarder {
 public:
  SyslogForwarder(SyslogOptions options, Counters& counters);
  ~SyslogForwarder();
  SyslogForwarder(const SyslogForwarder&) = delete;
  SyslogForwarder& operator=(const SyslogForwarder&) = delete;

  // Queues the line and returns at once; drops the oldest line when full.
  void Enqueue(SyslogLine line);
  // Ends the sender; lines still queued are given up.
  void Stop();

  // Lines queued or in the batch being sent.
  size_t Pending() const;
  bool Connected() const;

 private:
  void run(std::stop_token st);
  bool connect(std::string& error);
  bool peerClosed();
  bool sendAll(const std::vector<std::string>& msgs, size_t& sent, std::string& error);
  void closeSocket();
  void waitFor(std::stop_token& st, std::chrono::milliseconds d);

  SyslogOptions opts_;
  Counters& counters_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SyslogLine> queue_;
  size_t inFlight_ = 0;
  int fd_ = -1;
  std::atomic<bool> connected_{false};
  std::jthread thread_;
};

}  // namespace fleet
