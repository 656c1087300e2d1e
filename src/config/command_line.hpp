#pragma once
// The few options the executable answers without starting the server.
#include <optional>
#include <ostream>

namespace config {

// With no arguments returns nullopt: the caller starts the server. Otherwise
// answers the option and returns the exit status:
//   --help          usage on `out`, 0
//   --version       "torvane-monitor <version>" on `out`, 0
//   --has-accounts  0 when the database in DATA_DIR holds an account, 1 when
//                   it holds none or does not exist, 2 (message on `err`)
//                   when it cannot be read; changes nothing
//   anything else   usage on `err`, 2
std::optional<int> RunCommandLine(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err);

}  // namespace config
