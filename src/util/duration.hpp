#pragma once
// Lengths of time as text: "1h30m", "2.5s", "300ms", "-1.5h", "0".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// An optional sign, then one or more decimal numbers each with an optional
// fraction and a unit among ns, us, µs, ms, s, m, h ("2h45m", ".5s", "1.s");
// or "0" alone. nullopt for anything else, also for lengths beyond the
// 64-bit nanosecond range.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Hours, minutes and seconds with leading zero units left out and seconds
// always present, the seconds' fraction without trailing zeros ("1h0m0s",
// "1m30s", "2.5s"); under one second in ms, µs or ns with a fraction
// ("500ms", "1.5µs"); zero as "0s"; negative lengths with a leading minus.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace util
