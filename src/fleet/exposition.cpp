/*
 * Formats Prometheus text exposition. put validates names and labels, sorts the labels into a
 * canonical key and stores the formatted value per family. Text walks the name-sorted families and
 * their key-sorted samples. Label values and help text pass through escaping that swaps malformed
 * UTF-8 for U+FFFD. Registry keeps named collectors in registration order and runs them against
 * one Exposition for each Render.
 */
#include "fleet/exposition.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "util/log.hpp"

namespace fleet {

namespace {

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // The lead byte gives the length and its payload bits; for C3 A9, n is 2 and cp = (0x03 << 6) |
  // 0x29 = 0xE9.
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp > 0x10FFFF) return 0;
  return n;
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Counter:
      return "counter";
    default:
      return "untyped";
  }
}

}  // namespace

bool ValidMetricName(std::string_view name) {
  if (name.empty() || !(nameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return nameStart(c) || digit(c) || c == ':'; });
}

bool ValidLabelName(std::string_view name) {
  if (name.empty() || !nameStart(name[0])) return false;
  // Names starting with "__" are reserved for Prometheus' own use.
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return nameStart(c) || digit(c); });
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Whole numbers within the exact range of a double are written without an
  // exponent, as people read them.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, r.ptr);
    return;
  }
  // to_chars without a format gives the shortest form that reads back to the same double, such as
  // "0.1" or "1e+20".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendLabelValue(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      size_t n = utf8Len(v, i);
      if (n == 0) {
        // U+FFFD in UTF-8; only the one bad byte is skipped, so each invalid byte becomes one
        // replacement character.
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(v.data() + i, n);
      i += n;
      continue;
    }
    ++i;
  }
}

void AppendHelp(std::string& out, std::string_view help) {
  for (size_t i = 0; i < help.size();) {
    char c = help[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      size_t n = utf8Len(help, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(help.data() + i, n);
      i += n;
      continue;
    }
    ++i;
  }
}

bool Exposition::put(std::string_view name, std::string_view help, MetricType type,
                     const Labels& labels, std::string value) {
  // Every check runs before anything is stored, so a rejected sample leaves no empty family
  // behind.
  if (!ValidMetricName(name)) return false;
  for (const auto& [k, v] : labels)
    if (!ValidLabelName(k)) return false;

  // Labels sorted by name, each name once, so equal sets give equal keys.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(labels.size());
  for (const auto& l : labels) sorted.push_back(&l);
  // Pointers are sorted so that the caller's labels are not copied; {b=1,a=2} and {a=2,b=1} both
  // give the key {a="2",b="1"}.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  // After sorting, a repeated label name sits next to its twin and rejects the sample.
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i]->first == sorted[i - 1]->first) return false;

  std::string key;
  if (!sorted.empty()) {
    key += '{';
    for (size_t i = 0; i < sorted.size(); ++i) {
      if (i) key += ',';
      key += sorted[i]->first;
      key += "=\"";
      AppendLabelValue(key, sorted[i]->second);
      key += '"';
    }
    key += '}';
  }

  auto it = families_.find(name);
  if (it == families_.end()) {
    // The help text of a family's first sample is kept, and later help is ignored.
    it = families_.emplace(std::string(name), Family{std::string(help), type, {}}).first;
  } else if (it->second.type != type) {
    return false;
  }
  // A sample with a key already present replaces the earlier value.
  it->second.samples.insert_or_assign(std::move(key), std::move(value));
  return true;
}

bool Exposition::Add(std::string_view name, std::string_view help, MetricType type,
                     const Labels& labels, double value) {
  std::string v;
  AppendValue(v, value);
  return put(name, help, type, labels, std::move(v));
}

bool Exposition::AddInt(std::string_view name, std::string_view help, MetricType type,
                        const Labels& labels, uint64_t value) {
  // to_string is exact for any uint64_t, whereas passing through a double would round counts above
  // 2^53.
  return put(name, help, type, labels, std::to_string(value));
}

std::string Exposition::Text() const {
  std::string out;
  out.reserve(families_.size() * 160);
  for (const auto& [name, f] : families_) {
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendHelp(out, f.help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += typeName(f.type);
    out += '\n';
    // The unlabelled key "" sorts before any "{...}" key, so the bare sample comes first.
    for (const auto& [labels, value] : f.samples) {
      out += name;
      out += labels;
      out += ' ';
      out += value;
      out += '\n';
    }
  }
  return out;
}

void Registry::Register(std::string name, Collector fn) {
  std::lock_guard lk(mu_);
  // A repeated name replaces the collector in place and keeps its original position in the run
  // order.
  for (auto& [n, c] : collectors_) {
    if (n == name) {
      c = std::move(fn);
      return;
    }
  }
  collectors_.emplace_back(std::move(name), std::move(fn));
}

void Registry::Collect(Exposition& e) const {
  std::vector<std::pair<std::string, Collector>> list;
  {
    std::lock_guard lk(mu_);
    // The list is copied so that collectors run without holding mu_, and a collector can call
    // Register without deadlocking.
    list = collectors_;
  }
  for (const auto& [name, fn] : list) {
    try {
      fn(e);
    } catch (const std::exception& ex) {
      util::Log("metrics: collector " + name + ": " + ex.what());
    }
  }
}

std::string Registry::Render() const {
  Exposition e;
  Collect(e);
  return e.Text();
}

}  // namespace fleet
