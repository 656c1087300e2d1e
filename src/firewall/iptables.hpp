#pragma once
// The packet-filter driver: the only code that runs `iptables`. All of the
// system's filtering lives in two chains of its own, hooked at the top of
// INPUT and OUTPUT; every change flushes both and writes the whole rule set
// again from the configuration passed in.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace util {
struct ProcessResult;
}

namespace firewall {

inline constexpr std::string_view kChainIn = "TORVANE-FW-IN";
inline constexpr std::string_view kChainOut = "TORVANE-FW-OUT";

// One port rule as the driver needs it.
struct ApplyRule {
  int64_t Port = 0;
  std::string Protocol;   // "tcp", "udp", "any"; anything else goes to iptables as it is
  std::string Direction;  // "outbound" selects the OUT chain, anything else the IN chain
  std::string Action;     // "deny" gives DROP, anything else ACCEPT
  bool Enabled = false;   // false: left out
};

// A command that failed; its text is the failure only ("exit status 1",
// a time-out, the program missing), never the command's own messages.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct IPTablesOptions {
  // Found on PATH unless it holds a slash.
  std::string program = "iptables";
  // Each command is killed after this long, so that a hung iptables cannot
  // hold the apply lock for ever.
  std::chrono::milliseconds timeout{10000};
  // When a rule set has more appends than this, it is first written in one
  // `iptables-restore --noflush` batch (with the restore program that sits
  // beside `program`); 0 never batches.
  size_t batchAbove = 32;
};

class IPTables {
 public:
  explicit IPTables(int monitorPort, IPTablesOptions opts = {});

  int MonitorPort() const { return monitorPort_; }

  // The failure, or nothing when the packet filter can be listed: the
  // combined output of `iptables -L -n` (trimmed), ": ", the command's failure.
  std::optional<std::string> CheckAvailable();

  // Makes the two chains hold exactly the given configuration. Throws
  // CommandError when a jump cannot be inserted or a chain cannot be
  // flushed; single rules that iptables rejects are left out silently.
  void Apply(bool enabled, std::string_view defaultInbound, std::string_view defaultOutbound,
             const std::vector<ApplyRule>& rules, const std::vector<std::string>& blocked);

  // The appends an enabled Apply writes, in order: each is the chain
  // followed by the rule's own arguments.
  static std::vector<std::vector<std::string>> RuleSet(
      int monitorPort, std::string_view defaultInbound, std::string_view defaultOutbound,
      const std::vector<ApplyRule>& rules, const std::vector<std::string>& blocked);

  // Programs started so far (iptables and iptables-restore).
  uint64_t CommandsRun() const { return commands_.load(); }

 private:
  void ensureChains();
  void ensureJump(std::string_view builtin, std::string_view chain);
  void flushChains();
  void disable();
  // Throws CommandError when the command fails.
  void append(std::string_view chain, const std::vector<std::string>& args);
  // Writes the appends as one batch; false when that cannot be done or fails
  // (the chains are then unchanged).
  bool applyBatch(const std::vector<std::vector<std::string>>& appends);

  util::ProcessResult run(std::vector<std::string> args, bool collect);
  void check(const util::ProcessResult& r);
  std::string failureText(const util::ProcessResult& r) const;

  int monitorPort_;
  IPTablesOptions opts_;
  std::mutex applyMu_;
  std::atomic<uint64_t> commands_{0};
};

}  // namespace firewall
