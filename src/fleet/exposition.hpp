#pragma once
// Prometheus text exposition (format 0.0.4) and the registry of collectors
// that fill one answer of GET /metrics.
//
// Exposition: collectors add samples by family; Text() writes every family
// once, sorted by name, with its "# HELP" and "# TYPE" lines, and the
// samples of a family sorted by their labels, so two answers over the same
// values are byte for byte the same. Help text escapes \ and line breaks;
// label values escape \, " and line breaks, and bytes that are not UTF-8
// become U+FFFD (the scraper refuses such a label). Values: integers are
// written exactly, doubles in their shortest round-trip form, NaN as "NaN",
// infinities as "+Inf" and "-Inf".
//
// A sample whose metric or label name is not a valid Prometheus name, or
// that names a family already added with another type, is dropped and
// Add answers false: one bad collector cannot spoil the whole answer.
// A second sample with the same labels replaces the first.
//
// Registry: the start-up code registers collector callbacks
// (`void(fleet::Exposition&)`) under a name; Render() runs them in the order
// of registration on the requesting thread and returns the text. A
// collector that throws is logged ("metrics: collector <name>: <what>") and
// the rest of the answer still goes out. Collectors of other subsystems read
// those subsystems' own stores and counters, for example:
//
//   registry.Register("alerts", [&](fleet::Exposition& e) {
//     fleet::WriteOpenAlerts(e, alertStore.ListOpen(...));
//   });
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fleet {

enum class MetricType { Gauge, Counter, Untyped };

// Label name and value pairs, in any order (they are written sorted).
using Labels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
 public:
  bool Add(std::string_view name, std::string_view help, MetricType type, const Labels& labels,
           double value);
  // Exact for every 64-bit count.
  bool AddInt(std::string_view name, std::string_view help, MetricType type, const Labels& labels,
              uint64_t value);

  bool Gauge(std::string_view name, std::string_view help, double value, const Labels& labels = {}) {
    return Add(name, help, MetricType::Gauge, labels, value);
  }
  bool Counter(std::string_view name, std::string_view help, uint64_t value,
               const Labels& labels = {}) {
    return AddInt(name, help, MetricType::Counter, labels, value);
  }

  std::string Text() const;
  size_t Families() const { return families_.size(); }

 private:
  struct Family {
    std::string help;
    MetricType type;
    // Escaped label text ("{a=\"x\"}" or "") -> formatted value.
    std::map<std::string, std::string> samples;
  };
  bool put(std::string_view name, std::string_view help, MetricType type, const Labels& labels,
           std::string value);

  std::map<std::string, Family, std::less<>> families_;
};

bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);
// Appends the value in the exposition's number form.
void AppendValue(std::string& out, double v);
// Appends the label value escaped (\\, \", \n) with invalid UTF-8 replaced.
void AppendLabelValue(std::string& out, std::string_view v);
// Appends the help text escaped (\\, \n).
void AppendHelp(std::string& out, std::string_view help);

class Registry {
 public:
  using Collector = std::function<void(Exposition&)>;

  // A later registration under the same name replaces the earlier one.
  void Register(std::string name, Collector fn);
  // Runs every collector into one exposition and returns its text.
  std::string Render() const;
  // The same, into a caller's exposition (tests, benchmarks).
  void Collect(Exposition& e) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Collector>> collectors_;
};

}  // namespace fleet
