/*
 * Handles the single optional argument of the program before any server starts. RunCommandLine
 * returns nullopt when there is no argument, telling the caller to start the server; otherwise it
 * prints help or the version to out, or probes the database, and returns the exit code to use.
 * More than one argument, or an unknown one, prints a message and the usage text to err and
 * returns 2.
 */
#include "config/command_line.hpp"

#include <exception>
#include <string_view>

#include "config/config.hpp"
#include "config/version.hpp"
#include "database/account_probe.hpp"

namespace config {

namespace {

constexpr std::string_view kUsage = R"(Usage: torvane-monitor [--help | --version | --has-accounts]

Without an option, starts the server. It is configured by environment
variables only (defaults in brackets):
  HOST                address to listen on [0.0.0.0]
  PORT                port to listen on [1987]
  DATA_DIR            directory that holds the database torvane.db [./data]
  JWT_SECRET          key that signs sign-in tokens and seals the stored channel
                      secrets [none: required]; at least 32 random bytes, e.g.
                      `head -c 48 /dev/urandom | base64`
  JWT_EXPIRY_HOURS    lifetime of a sign-in token in hours [24]
  RATE_LIMIT_PER_MIN  requests a minute allowed to one client address [60]
  ADMIN_PASSWORD      first password of the account "admin"; read only while
                      the database holds no account
  TELEGRAM_API_URL    base address of the Telegram Bot API
                      [https://api.telegram.org]
  METRICS_TOKEN       bearer token that opens GET /metrics to Prometheus [none:
                      /metrics is off]
  ALERTMANAGER_URL    Alertmanager to post opened and resolved alerts to, e.g.
                      http://127.0.0.1:9093 [none: off]
  SYSLOG_FORWARD      syslog server that receives every stored log line, e.g.
                      tcp://logs.example:514 or udp://... [none: off]

Options:
  --help          print this text and exit
  --version       print the version and exit
  --has-accounts  exit 0 when the database in DATA_DIR holds an account, 1 when
                  it holds none or does not exist yet, 2 when it cannot be
                  read; changes nothing
)";

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  // argv[0] is the program name, so only argc of 2 or more carries an option.
  if (argc < 2) return std::nullopt;
  const std::string_view option = argv[1];
  // Each option is accepted only as the sole argument; "-h" is taken as a short form of "--help".
  if (argc == 2 && (option == "--help" || option == "-h")) {
    out << kUsage;
    return 0;
  }
  if (argc == 2 && option == "--version") {
    out << "torvane-monitor " << kVersion << "\n";
    return 0;
  }
  if (argc == 2 && option == "--has-accounts") {
    try {
      // Reads the configuration only for the data directory; any exception from that load or from
      // the probe, an unreadable database for one, becomes exit code 2 with its message on err.
      return database::HasAccounts(Load().DataDir) ? 0 : 1;
    } catch (const std::exception& e) {
      err << "torvane-monitor: " << e.what() << "\n";
      return 2;
    }
  }
  // Both the too-many and the unknown case end in the usage text and code 2, the same code a
  // failed probe gives.
  if (argc > 2)
    err << "torvane-monitor: takes at most one option\n\n";
  else
    err << "torvane-monitor: unknown option \"" << option << "\"\n\n";
  err << kUsage;
  return 2;
}

}  // namespace config
