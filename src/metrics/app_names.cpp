// Mapping of process names to application names.
#include <array>
#include <utility>

#include "metrics/app_tracker.hpp"

namespace metrics {

namespace {

// Well-known daemons and interpreters whose process name differs from the
// name people know the application by, or that run as several binaries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kAppNames{{
    {"mysqld", "mysql"},
    {"mariadbd", "mysql"},
    {"postgres", "postgresql"},
    {"postmaster", "postgresql"},
    {"redis-server", "redis"},
    {"mongod", "mongodb"},
    {"httpd", "apache"},
    {"apache2", "apache"},
    {"nginx", "nginx"},
    {"node", "node"},
    {"nodejs", "node"},
    {"python3", "python"},
    {"python", "python"},
    {"python2", "python"},
    {"php-fpm", "php"},
    {"php-fpm8.3", "php"},
    {"php-fpm8.2", "php"},
    {"php-fpm8.1", "php"},
    {"php8.3", "php"},
    {"php8.2", "php"},
    {"php8.1", "php"},
    {"php", "php"},
    {"java", "java"},
    {"dockerd", "docker"},
    {"containerd", "containerd"},
    {"sshd", "ssh"},
    {"systemd", "systemd"},
    // The kernel keeps 15 characters of a process name: this is journald.
    {"systemd-journal", "journald"},
    {"torvane-monitor", "torvane-monitor"},
}};

const std::string_view* lookupApp(std::string_view name) {
  for (const auto& [proc, app] : kAppNames) {
    if (proc == name) return &app;
  }
  return nullptr;
}

}  // namespace

std::string normalizeAppName(std::string_view raw) {
  std::string_view t = procfs::trimSpace(raw);
  // Empty, or a kernel thread as ps shows it ("[kworker/0:1]").
  if (t.empty() || t.front() == '[') return {};
  std::string name(t);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.ends_with(".exe")) name.resize(name.size() - 4);

  if (const auto* app = lookupApp(name)) return std::string(*app);
  // Versioned binaries (php-fpm7.4, python3.12, ruby3.2, postgres forks).
  if (name.starts_with("php-fpm")) return "php";
  if (name.starts_with("python")) return "python";
  if (name.starts_with("ruby")) return "ruby";
  if (name.starts_with("postgres")) return "postgresql";
  // "Node.js" style names: the part before the first dot, unless the dot
  // leads the name (".hidden").
  if (std::size_t dot = name.find('.'); dot != std::string::npos && dot > 0) {
    std::string_view base = std::string_view(name).substr(0, dot);
    if (const auto* app = lookupApp(base)) return std::string(*app);
    return std::string(base);
  }
  return name;
}

}  // namespace metrics
