#pragma once
// Discovery of the host's log files and of the systemd journal.
#include <string>
#include <vector>

namespace logs {

// A discovery candidate.
struct discoveredSource {
  std::string Name;
  std::string Type;
  std::string Path;
};

// The journal pseudo-source's path.
inline constexpr const char* kJournalPath = "__journalctl__";
inline constexpr const char* kJournalType = "journalctl";

// The well-known log files and patterns that exist, in probing order, then
// the journal when `journalctl` is on PATH. `root` is put in front of every
// probed path and pattern (tests point it at a fixture tree); "" probes the
// host itself.
std::vector<discoveredSource> Discover(const std::string& root = "");

// Paths matching the shell-style pattern that are not directories, in
// lexical order; empty for a malformed pattern.
std::vector<std::string> GlobPaths(const std::string& pattern);

// True when an executable named journalctl is in a directory of PATH.
bool JournalctlAvailable();

}  // namespace logs
