#pragma once
// The program's version: printed by --version and seeded as the app_version
// setting of a new database.
#include <string_view>

namespace config {

inline constexpr std::string_view kVersion = "1.0.0";

}  // namespace config
