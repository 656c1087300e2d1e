#include "firewall/iptables.hpp"

#include <unistd.h>


#include "firewall/address.hpp"
#include "util/process.hpp"

namespace firewall {

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string Target(std::string_view action) { return action == "deny" ? "DROP" : "ACCEPT"; }

// A token that iptables-restore reads back as exactly this one argument:
// no blanks, quotes, comment signs or line ends.
bool PlainToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '/' || c == ',' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

IPTables::IPTables(int monitorPort, IPTablesOptions opts)
    : monitorPort_(monitorPort), opts_(std::move(opts)) {}

util::ProcessResult IPTables::run(std::vector<std::string> args, bool collect) {
  args.insert(args.begin(), opts_.program);
  util::ProcessOptions po;
  po.timeout = opts_.timeout;
  po.mergeStderr = collect;
  // Only the availability check shows output; the rest keep a little for
  // nobody, so that a chatty program cannot fill memory.
  if (!collect) po.maxOutput = 4096;
  commands_.fetch_add(1);
  return util::RunProcess(args, po);
}

std::string IPTables::failureText(const util::ProcessResult& r) const {
  // The helper words its failures as "exit status 1", "signal: killed
  // (timed out)", "exec: ...: executable file not found in $PATH".
  if (!r.error.empty()) return r.error;
  return "exit status " + std::to_string(r.exitCode);
}

void IPTables::check(const util::ProcessResult& r) {
  if (!r.ok()) throw CommandError(failureText(r));
}

std::optional<std::string> IPTables::CheckAvailable() {
  auto r = run({"-L", "-n"}, true);
  if (r.ok()) return std::nullopt;
  return Trim(r.out) + ": " + failureText(r);
}

void IPTables::ensureJump(std::string_view builtin, std::string_view chain) {
  std::string b(builtin), c(chain);
  if (run({"-C", b, "-j", c}, false).ok()) return;
  check(run({"-I", b, "1", "-j", c}, false));
}

void IPTables::ensureChains() {
  // A chain that already exists makes -N fail; a chain that truly cannot be
  // created shows up in the jump or the flush.
  run({"-N", std::string(kChainIn)}, false);
  run({"-N", std::string(kChainOut)}, false);
  ensureJump("INPUT", kChainIn);
  ensureJump("OUTPUT", kChainOut);
}

void IPTables::flushChains() {
  check(run({"-F", std::string(kChainIn)}, false));
  check(run({"-F", std::string(kChainOut)}, false));
}

void IPTables::append(std::string_view chain, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.emplace_back("-A");
  argv.emplace_back(chain);
  argv.insert(argv.end(), args.begin(), args.end());
  check(run(std::move(argv), false));
}

void IPTables::disable() {
  try {
    flushChains();
  } catch (const CommandError&) {
  }
  for (auto chain : {kChainIn, kChainOut}) {
    try {
      append(chain, {"-j", "ACCEPT"});
    } catch (const CommandError&) {
    }
  }
}

std::vector<std::vector<std::string>> IPTables::RuleSet(int monitorPort,
                                                        std::string_view defaultInbound,
                                                        std::string_view defaultOutbound,
                                                        const std::vector<ApplyRule>& rules,
                                                        const std::vector<std::string>& blocked) {
  const std::string in(kChainIn), out(kChainOut);
  std::vector<std::vector<std::string>> set;
  set.reserve(7 + 2 * blocked.size() + 2 * rules.size());
  set.push_back({in, "-i", "lo", "-j", "ACCEPT"});
  set.push_back({out, "-o", "lo", "-j", "ACCEPT"});
  set.push_back({in, "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
  set.push_back({out, "-m", "state", "--state", "ESTABLISHED,RELATED", "-j", "ACCEPT"});
  set.push_back({in, "-p", "tcp", "--dport", std::to_string(monitorPort), "-j", "ACCEPT"});
  for (const auto& a : blocked) {
    // Stored addresses were checked on the way in; one that is not an
    // address (edited into the database by hand) must not become an option.
    if (!ValidBlockAddress(a)) continue;
    set.push_back({in, "-s", a, "-j", "DROP"});
    set.push_back({out, "-d", a, "-j", "DROP"});
  }
  for (const auto& r : rules) {
    if (!r.Enabled) continue;
    const std::string& chain = r.Direction == "outbound" ? out : in;
    std::string port = std::to_string(r.Port);
    std::string target = Target(r.Action);
    if (r.Protocol == "any") {
      set.push_back({chain, "-p", "tcp", "--dport", port, "-j", target});
      set.push_back({chain, "-p", "udp", "--dport", port, "-j", target});
    } else if (PlainProtocol(r.Protocol)) {
      // Any other protocol text is left out: iptables would refuse it, or
      // read it as something else ("!" negates).
      set.push_back({chain, "-p", r.Protocol, "--dport", port, "-j", target});
    }
  }
  set.push_back({in, "-j", Target(defaultInbound == "deny" ? "deny" : "allow")});
  set.push_back({out, "-j", Target(defaultOutbound == "deny" ? "deny" : "allow")});
  return set;
}

bool IPTables::applyBatch(const std::vector<std::vector<std::string>>& appends) {
  auto iptables = util::LookPath(opts_.program);
  if (!iptables) return false;
  // Only the restore program that belongs to this iptables: a stand-in on
  // PATH must never be paired with the host's real one.
  auto slash = iptables->rfind('/');
  std::string restore = (slash == std::string::npos ? std::string() : iptables->substr(0, slash + 1)) +
                        iptables->substr(slash + 1) + "-restore";
  if (::access(restore.c_str(), X_OK) != 0) return false;

  std::string input = "*filter\n-F " + std::string(kChainIn) + "\n-F " + std::string(kChainOut) + "\n";
  for (const auto& a : appends) {
    bool plain = true;
    for (const auto& t : a) plain = plain && PlainToken(t);
    // A value that the batch would read differently (or that could start a
    // line of its own) is left to the one-command-per-rule path.
    if (!plain) return false;
    // iptables (IPv4) refuses an IPv6 address; one command per rule would
    // leave that rule out, so the batch leaves it out too instead of failing.
    if (a.size() >= 3 && (a[1] == "-s" || a[1] == "-d") && a[2].find(':') != std::string::npos)
      continue;
    input += "-A";
    for (const auto& t : a) {
      input += ' ';
      input += t;
    }
    input += '\n';
  }
  input += "COMMIT\n";

  util::ProcessOptions po;
  po.timeout = opts_.timeout;
  po.mergeStderr = true;
  po.maxOutput = 4096;
  po.input = std::move(input);
  commands_.fetch_add(1);
  return util::RunProcess({restore, "--noflush"}, po).ok();
}

void IPTables::Apply(bool enabled, std::string_view defaultInbound,
                     std::string_view defaultOutbound, const std::vector<ApplyRule>& rules,
                     const std::vector<std::string>& blocked) {
  std::lock_guard lk(applyMu_);
  ensureChains();
  if (!enabled) {
    disable();
    return;
  }
  auto set = RuleSet(monitorPort_, defaultInbound, defaultOutbound, rules, blocked);
  // A batch is all or nothing: when it fails, the chains are as they were
  // and the commands below give each rule its own chance.
  if (opts_.batchAbove != 0 && set.size() > opts_.batchAbove && applyBatch(set)) return;
  flushChains();
  for (auto& a : set) {
    std::string chain = std::move(a.front());
    a.erase(a.begin());
    try {
      append(chain, a);
    } catch (const CommandError&) {
      // That rule is missing; the rest still go in.
    }
  }
}

}  // namespace firewall
