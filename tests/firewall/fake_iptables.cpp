/*
 * Writes shell scripts into a scratch directory that stand in for iptables and, when installed,
 * iptables-restore. Each call appends its joined arguments ("$*") to a shared calls file. The
 * script then tries each recorded answer in the order added; the first match exits, and otherwise
 * it exits with the default code. Every change to answers_ or defaultCode_ rewrites the whole
 * script, so it applies from the next call. Calls and RestoreInputs read the files back.
 */
#include "firewall/fake_iptables.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tvtest {

namespace {

// Single-quoted for /bin/sh.
std::string Quote(const std::string& s) {
  // A single quote cannot appear inside single quotes. So each one closes the quote, adds an
  // escaped quote and reopens: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void WriteScript(const std::string& path, const std::string& text) {
  {
    // The inner scope closes the stream, so the text is flushed before the file is made
    // executable.
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace

FakeIPTables::FakeIPTables() : bin_(dir_.Join("bin")) {
  std::filesystem::create_directories(bin_);
  Write();
}

void FakeIPTables::Write() {
  std::string s = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + Quote(dir_.Join("calls")) + "\n";
  // Each answer body ends in exit or exec, so only the first matching answer runs.
  for (const auto& [args, body] : answers_)
    s += "if [ \"$*\" = " + Quote(args) + " ]; then\n" + body + "\nfi\n";
  s += "exit " + std::to_string(defaultCode_) + "\n";
  WriteScript(bin_ + "/iptables", s);
}

std::vector<std::string> FakeIPTables::Calls() const { return SplitLines(ReadFile(dir_.Join("calls"))); }

void FakeIPTables::ClearCalls() { std::filesystem::remove(dir_.Join("calls")); }

void FakeIPTables::FailOn(const std::string& args, int code, const std::string& output) {
  answers_.emplace_back(args, "printf '%s\\n' " + Quote(output) + " >&2\nexit " + std::to_string(code));
  Write();
}

void FakeIPTables::HangOn(const std::string& args) {
  answers_.emplace_back(args, "exec sleep 60");
  Write();
}

void FakeIPTables::FailAll(int code) {
  defaultCode_ = code;
  Write();
}

void FakeIPTables::InstallRestore(int code) {
  // The script counts the restore- files already present to name the next one. Calls therefore
  // give restore-0, restore-1 and so on, in order.
  std::string s = "#!/bin/sh\nprintf '%s\\n' \"restore $*\" >> " + Quote(dir_.Join("calls")) +
                  "\nn=$(ls " + Quote(dir_.path()) + " | grep -c '^restore-')\n" +
                  "cat > " + Quote(dir_.path()) + "/restore-$n\nexit " + std::to_string(code) +
                  "\n";
  WriteScript(bin_ + "/iptables-restore", s);
}

std::vector<std::string> FakeIPTables::RestoreInputs() const {
  std::vector<std::string> out;
  // Reading stops at the first missing index, which matches the numbering the script uses.
  for (int i = 0;; ++i) {
    std::string p = dir_.Join("restore-" + std::to_string(i));
    if (!std::filesystem::exists(p)) break;
    out.push_back(ReadFile(p));
  }
  return out;
}

}  // namespace tvtest
