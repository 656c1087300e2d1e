#pragma once
// A stand-in for `iptables` (and `iptables-restore` beside it) in a scratch
// directory: it records every argument list, one line per call, and answers
// with exit codes, output or a hang chosen per argument list. It never
// touches a packet filter.
#include <string>
#include <vector>

#include "support/server_harness.hpp"

namespace tvtest {

class FakeIPTables {
 public:
  FakeIPTables();

  // Directory to put first on PATH; path of the stand-in iptables.
  const std::string& Dir() const { return bin_; }
  std::string Program() const { return bin_ + "/iptables"; }

  // The argument lists recorded so far ("$*", oldest first).
  std::vector<std::string> Calls() const;
  void ClearCalls();

  // A call whose argument list is exactly `args` exits with `code` after
  // writing `output` to standard error.
  void FailOn(const std::string& args, int code = 1, const std::string& output = "");
  // A call whose argument list is exactly `args` sleeps for a minute.
  void HangOn(const std::string& args);
  // Every call exits with this code (after the per-list answers above).
  void FailAll(int code);

  // Installs iptables-restore beside iptables: it records its arguments and
  // its standard input (one file per call) and exits with `code`.
  void InstallRestore(int code = 0);
  std::vector<std::string> RestoreInputs() const;

 private:
  void Write();
  TempDir dir_{"torvane-fake-iptables"};
  std::string bin_;
  std::vector<std::pair<std::string, std::string>> answers_;  // args -> shell lines
  int defaultCode_ = 0;
};

}  // namespace tvtest
