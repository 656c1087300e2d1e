#pragma once
// Suspicious-traffic detection: failed authentication in the stored log
// lines of the last hour, and connection counts per remote address from the
// kernel's IPv4 TCP table. Findings go to the firewall store; nothing is
// blocked here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/store.hpp"
#include "util/deadline.hpp"

namespace firewall {

// One remote end of a connection: dotted IPv4 address and port.
struct ProcAddr {
  std::string IP;
  uint32_t Port = 0;
  friend bool operator==(const ProcAddr&, const ProcAddr&) = default;
};

// A /proc/net/tcp address field such as "0100007F:0050" (little-endian hex
// address, hex port) as 127.0.0.1 and 80; nothing for a malformed field or
// the address 0.0.0.0.
std::optional<ProcAddr> parseProcAddr(std::string_view field);

// True when the text is no IPv4 or IPv6 address, or a loopback, private or
// link-local unicast one (IPv4-mapped IPv6 addresses count as their IPv4
// address).
bool isPrivateIP(std::string_view ip);

// The address a failed-authentication message names after "from", or "".
std::string extractIP(std::string_view message);

// The remote ends of the table's lines in state 02 or 06 (SYN_SENT,
// TIME_WAIT), one entry per line, header skipped, malformed lines skipped.
std::vector<ProcAddr> parseTCPConnections(std::string_view text);
// The same from a file; empty when it cannot be opened.
std::vector<ProcAddr> readTCPConnections(const std::string& path);

class Detector {
 public:
  static constexpr int64_t kAuthThreshold = 5;
  static constexpr int64_t kPortThreshold = 20;
  static constexpr int64_t kTotalThreshold = 50;
  static constexpr int64_t kMessageLimit = 500;

  explicit Detector(Store& store, std::string procNetTCP = "/proc/net/tcp")
      : store_(store), procNetTCP_(std::move(procNetTCP)) {}

  // Both log passes, then the connection table. Reports nothing: a failed
  // query ends its pass, a failed upsert is skipped.
  void DetectSuspicious(const util::Deadline& d = {});
  void detectFromAuthLogs(const util::Deadline& d);
  void detectFromConnections(const util::Deadline& d);

 private:
  void upsert(const util::Deadline& d, const std::string& ip, int64_t port,
              const std::string& reason);

  Store& store_;
  std::string procNetTCP_;
};

}  // namespace firewall
