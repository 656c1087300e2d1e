/*
 * Finds remote addresses that look hostile and records them as suspicious through the store.
 * DetectSuspicious runs the auth-log pass first. That pass upserts the store's per-address failure
 * counts, then counts addresses pulled from recent failure messages. The connection pass follows:
 * it streams the IPv4 TCP table through LineFeeder and parseProcAddr and counts lines per remote
 * address and port. isPrivateIP filters out loopback, private and unparseable addresses before
 * anything is counted. Store exceptions are caught at each call site.
 */
#include "firewall/detect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>

#include <re2/re2.h>

namespace firewall {

namespace {

// Value of a non-empty run of hex digits that fits in 32 bits.
std::optional<uint32_t> ParseHex32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(digit);
    // Fails as soon as the value passes 0xFFFFFFFF, for example at the ninth digit of "100000000";
    // leading zeros are allowed.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<ProcAddr> parseProcAddr(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = field.substr(0, colon);
  std::string_view portText = field.substr(colon + 1);
  // Exactly one colon is allowed: "0100007F:0050:1" fails.
  if (portText.find(':') != std::string_view::npos) return std::nullopt;
  auto port = ParseHex32(portText);
  if (!port) return std::nullopt;
  // Only an eight-digit IPv4 host is read; any other length fails.
  if (host.size() != 8) return std::nullopt;
  uint32_t octet[4];
  // For "0100007F", i=0 reads "7F" (127) and i=3 reads "01" (1), which gives 127.0.0.1.
  for (int i = 0; i < 4; ++i) {
    // Little-endian: the last pair is the first number of the address.
    auto v = ParseHex32(host.substr(6 - 2 * i, 2));
    octet[i] = v ? *v : 0;
  }
  if (octet[0] == 0 && octet[1] == 0 && octet[2] == 0 && octet[3] == 0) return std::nullopt;
  ProcAddr a;
  a.IP = std::to_string(octet[0]) + "." + std::to_string(octet[1]) + "." +
         std::to_string(octet[2]) + "." + std::to_string(octet[3]);
  a.Port = *port;
  return a;
}

namespace {

bool PrivateV4(const unsigned char* b) {
  // The mask (b[1] & 0xF0) == 16 accepts second octets 16 through 31.
  return b[0] == 127 ||                               // loopback
         b[0] == 10 ||                                // 10.0.0.0/8
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||      // 172.16.0.0/12
         (b[0] == 192 && b[1] == 168) ||              // 192.168.0.0/16
         (b[0] == 169 && b[1] == 254);                // link-local
}

}  // namespace

bool isPrivateIP(std::string_view ip) {
  // inet_pton reads a C string: text with a NUL inside is no address.
  if (ip.empty() || ip.size() > 64 || ip.find('\0') != std::string_view::npos) return true;
  std::string text(ip);
  unsigned char b[16];
  if (inet_pton(AF_INET, text.c_str(), b) == 1) return PrivateV4(b);
  // Text that neither family parses counts as private, so it is never counted or upserted.
  if (inet_pton(AF_INET6, text.c_str(), b) != 1) return true;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, 12) == 0) return PrivateV4(b + 12);
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, 16) == 0) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string extractIP(std::string_view message) {
  // The failure pattern is tried first. In a message with several "from" phrases, the lazy .*?
  // picks the first one after the failure words.
  static const RE2 kFailure(
      R"((?:Failed password|Invalid user|authentication failure).*?from\s+(\d+\.\d+\.\d+\.\d+))");
  static const RE2 kFrom(R"(from\s+(\d+\.\d+\.\d+\.\d+))");
  std::string ip;
  re2::StringPiece in(message.data(), message.size());
  if (RE2::PartialMatch(in, kFailure, &ip)) return ip;
  if (RE2::PartialMatch(in, kFrom, &ip)) return ip;
  return "";
}

namespace {

// Longest line the table reader takes; a longer one counts as malformed.
constexpr size_t kMaxLine = 64 * 1024;

void ParseTCPLine(std::string_view line, std::vector<ProcAddr>& out) {
  std::string_view fields[4];
  int n = 0;
  size_t i = 0;
  // Only the first four whitespace-separated fields are split off; the rest of the line is never
  // examined.
  while (i < line.size() && n < 4) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    fields[n++] = line.substr(start, i - start);
  }
  if (n < 4) return;
  // Field 3 is the state column and field 2 the remote address.
  if (fields[3] != "02" && fields[3] != "06") return;
  if (auto a = parseProcAddr(fields[2])) out.push_back(std::move(*a));
}

// Splits text into lines for ParseTCPLine, skipping the header; `carry` is a
// partial last line for the streaming reader.
class LineFeeder {
 public:
  explicit LineFeeder(std::vector<ProcAddr>& out) : out_(out) {}
  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!tooLong_) {
        // Once a line passes kMaxLine, what it had gathered is dropped and the rest of it up to
        // its newline is ignored; EndLine then skips it.
        if (partial_.size() + piece.size() > kMaxLine) {
          tooLong_ = true;
          partial_.clear();
        } else {
          partial_.append(piece);
        }
      }
      // With no newline, the piece stays in partial_ until a later chunk or Finish ends the line.
      if (nl == std::string_view::npos) return;
      EndLine();
      chunk.remove_prefix(nl + 1);
    }
  }
  void Finish() {
    // A final line without a newline is still handled; an empty one is not.
    if (!partial_.empty() || tooLong_) EndLine();
  }

 private:
  void EndLine() {
    // The first line ended, even an overlong one, is taken as the header and never parsed.
    if (!header_ && !tooLong_) ParseTCPLine(partial_, out_);
    header_ = false;
    tooLong_ = false;
    partial_.clear();
  }
  std::vector<ProcAddr>& out_;
  std::string partial_;
  bool header_ = true;
  bool tooLong_ = false;
};

}  // namespace

std::vector<ProcAddr> parseTCPConnections(std::string_view text) {
  std::vector<ProcAddr> out;
  LineFeeder f(out);
  f.Feed(text);
  f.Finish();
  return out;
}

std::vector<ProcAddr> readTCPConnections(const std::string& path) {
  std::vector<ProcAddr> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  LineFeeder f(out);
  std::string buf(64 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried; end of file or any other error stops reading and
    // keeps the lines read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    f.Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  f.Finish();
  return out;
}

void Detector::upsert(const util::Deadline& d, const std::string& ip, int64_t port,
                      const std::string& reason) {
  try {
    // Protocol and direction are fixed for every finding, and the time is the current UTC time.
    store_.UpsertSuspicious(d, ip, port, "tcp", "inbound", reason, util::Time::NowUTC());
  } catch (const std::exception&) {
    // The next run tries again.
  }
}

void Detector::DetectSuspicious(const util::Deadline& d) {
  detectFromAuthLogs(d);
  detectFromConnections(d);
}

void Detector::detectFromAuthLogs(const util::Deadline& d) {
  const util::Time since = util::Time::NowUTC().Add(-std::chrono::hours(1));
  std::vector<AuthFailureCount> groups;
  try {
    groups = store_.AuthFailureCounts(d, since);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& g : groups) {
    // The store's grouped counts are upserted with no threshold, once for each public address.
    if (isPrivateIP(g.IP)) continue;
    upsert(d, g.IP, 22, std::to_string(g.Count) + " failed auth attempts in last hour");
  }

  std::vector<std::string> messages;
  try {
    // Only up to kMessageLimit messages are fetched, so the counts below come from those rows
    // alone.
    messages = store_.FailedAuthMessages(d, since, kMessageLimit);
  } catch (const std::exception&) {
    return;
  }
  std::unordered_map<std::string, int64_t> counts;
  for (const auto& m : messages) {
    std::string ip = extractIP(m);
    if (ip.empty() || isPrivateIP(ip)) continue;
    ++counts[ip];
  }
  for (const auto& [ip, n] : counts) {
    // An address needs five messages naming it: 4 gives no finding, 5 gives one with the reason "5
    // failed auth attempts in last hour".
    if (n < kAuthThreshold) continue;
    upsert(d, ip, 22, std::to_string(n) + " failed auth attempts in last hour");
  }
}

void Detector::detectFromConnections(const util::Deadline& d) {
  // Address -> port -> lines. Private addresses are never counted.
  std::unordered_map<std::string, std::map<uint32_t, int64_t>> counts;
  for (auto& c : readTCPConnections(procNetTCP_)) {
    if (isPrivateIP(c.IP)) continue;
    ++counts[c.IP][c.Port];
  }
  for (const auto& [ip, ports] : counts) {
    int64_t total = 0;
    for (const auto& [port, n] : ports) {
      total += n;
      // Each port is judged on its own. An address with 19 lines to port 22 and 31 to port 80 gets
      // a finding for port 80 only, and with 50 lines in total also a port-0 finding.
      if (n >= kPortThreshold)
        upsert(d, ip, port,
               std::to_string(n) + " connections to port " + std::to_string(port));
    }
    if (total >= kTotalThreshold)
      upsert(d, ip, 0, std::to_string(total) + " total inbound connections");
  }
}

}  // namespace firewall
