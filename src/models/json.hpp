#pragma once
// JSON helpers shared by every record: ordered keys, compact output, times.
#include <nlohmann/json.hpp>
#include <string>

#include "util/time.hpp"

namespace models {

using Json = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than failing.
inline std::string Dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

inline Json TimeJson(const util::Time& t) { return util::FormatRFC3339Nano(t); }

}  // namespace models
