// Parsers of the host-wide kernel files.
#include <array>

#include "metrics/collector.hpp"

namespace metrics {

using procfs::forEachLine;
using procfs::nextField;
using procfs::parseUintOr0;
using procfs::splitFields;

// --- /proc/stat ---

cpuSample parseCPUSample(std::string_view text) {
  std::optional<cpuSample> found;
  forEachLine(text, [&](std::string_view line) {
    // The aggregate line; per-CPU lines carry a number right after "cpu".
    if (!line.starts_with("cpu ")) return true;
    std::array<std::string_view, 5> f;
    if (splitFields(line, f) < 5) throw ReadError("invalid cpu stat");
    cpuSample s;
    std::string_view rest = line;
    nextField(rest);  // label
    for (int i = 0;; ++i) {
      std::string_view field = nextField(rest);
      if (field.empty()) break;
      uint64_t v = 0;
      if (auto e = procfs::parseUint(field, v); e != procfs::ParseErr::none) procfs::throwParseError(field, e);
      s.total += v;
      if (i == 3) s.idle = v;  // iowait is deliberately not idle
    }
    found = s;
    return false;
  });
  if (!found) throw ReadError("cpu line not found");
  return *found;
}

cpuSample readCPUSample(procfs::FileBuffer& buf, const char* statPath) {
  return parseCPUSample(procfs::loadLines(buf, statPath));
}

// --- /proc/meminfo ---

namespace {

// Values of two labels in /proc/meminfo, in bytes; the last line of a label
// wins, a missing label stays 0.
std::pair<uint64_t, uint64_t> meminfoPair(std::string_view text, std::string_view la, std::string_view lb) {
  uint64_t a = 0, b = 0;
  forEachLine(text, [&](std::string_view line) {
    std::array<std::string_view, 2> f;
    if (splitFields(line, f) < 2) return true;
    if (f[0] == la) {
      a = parseUintOr0(f[1]) * 1024;
    } else if (f[0] == lb) {
      b = parseUintOr0(f[1]) * 1024;
    }
    return true;
  });
  return {a, b};
}

}  // namespace

MemInfo parseMemInfo(std::string_view text) {
  auto [total, avail] = meminfoPair(text, "MemTotal:", "MemAvailable:");
  return {total, avail};
}

SwapInfo parseSwapInfo(std::string_view text) {
  auto [total, free] = meminfoPair(text, "SwapTotal:", "SwapFree:");
  return {free < total ? total - free : 0, total};
}

// --- /proc/diskstats ---

ioSample parseDiskIOSample(std::string_view text) {
  uint64_t rd = 0, wr = 0;
  forEachLine(text, [&](std::string_view line) {
    std::array<std::string_view, 14> f;
    if (splitFields(line, f) < 14) return true;
    std::string_view dev = f[2];
    // Loop, RAM and device-mapper devices would count the same bytes again
    // (or none that reach a disk).
    if (dev.starts_with("loop") || dev.starts_with("ram") || dev.starts_with("dm-")) return true;
    rd += parseUintOr0(f[5]);  // sectors read
    wr += parseUintOr0(f[9]);  // sectors written
    return true;
  });
  return {rd * 512, wr * 512};
}

// --- /proc/net/dev ---

netSample parseNetSample(std::string_view text) {
  netSample s;
  int lineNo = 0;
  forEachLine(text, [&](std::string_view line) {
    if (++lineNo <= 2) return true;  // column headers
    std::size_t colon = line.find(':');
    // Exactly one colon: an interface name holding one cannot be told apart.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) return true;
    if (procfs::trimSpace(line.substr(0, colon)) == "lo") return true;
    std::array<std::string_view, 9> f;
    if (splitFields(line.substr(colon + 1), f) < 9) return true;
    s.rx += parseUintOr0(f[0]);
    s.tx += parseUintOr0(f[8]);
    return true;
  });
  return s;
}

// --- /proc/loadavg, /proc/uptime, thermal zones ---

LoadAvg parseLoadAvg(std::string_view text) {
  std::array<std::string_view, 3> f;
  if (splitFields(text, f) < 3) throw ReadError("invalid loadavg");
  return {procfs::parseFloatOr0(f[0]), procfs::parseFloatOr0(f[1]), procfs::parseFloatOr0(f[2])};
}

uint64_t parseUptime(std::string_view text) {
  std::string_view first = nextField(text);
  if (first.empty()) throw ReadError("invalid uptime");
  double v = 0;
  if (auto e = procfs::parseFloat(first, v); e != procfs::ParseErr::none) procfs::throwParseError(first, e);
  // Truncate toward zero; keep values the counter cannot hold in range.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(v);
}

std::optional<double> parseThermalZone(std::string_view text) {
  double v = 0;
  // NaN is treated as unreadable: it would poison the maximum and the JSON.
  if (procfs::parseFloat(procfs::trimSpace(text), v) != procfs::ParseErr::none || v != v) return std::nullopt;
  return v / 1000;  // millidegrees
}

}  // namespace metrics
