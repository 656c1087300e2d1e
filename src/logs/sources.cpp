/*
 * Probes the host for log sources: a fixed table of well-known log files and a few glob patterns,
 * each tried under the given root, then the systemd journal when journalctl is on PATH. Discover
 * sends every candidate path through one filter that drops empty, already-seen and unstatable
 * paths, so the first candidate to claim a path keeps its name and type. GlobPaths supplies the
 * pattern matches and leaves out directories.
 */
#include "logs/sources.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <unordered_set>

#include "util/process.hpp"

namespace logs {

namespace {

struct Candidate {
  const char* name;
  const char* type;
  const char* path;
};

constexpr Candidate kFixed[] = {
    {"Syslog", "syslog", "/var/log/syslog"},
    {"System Messages", "system", "/var/log/messages"},
    {"Auth Log", "auth", "/var/log/auth.log"},
    {"Auth Log (secure)", "auth", "/var/log/secure"},
    {"Nginx Access", "nginx_access", "/var/log/nginx/access.log"},
    {"Nginx Error", "nginx_error", "/var/log/nginx/error.log"},
    {"Apache Access", "apache_access", "/var/log/apache2/access.log"},
    {"Apache Error", "apache_error", "/var/log/apache2/error.log"},
    {"Apache Access (httpd)", "apache_access", "/var/log/httpd/access_log"},
    {"Apache Error (httpd)", "apache_error", "/var/log/httpd/error_log"},
    {"MySQL Error", "mysql", "/var/log/mysql/error.log"},
    {"MySQL Error (mysqld)", "mysql", "/var/log/mysqld.log"},
};

struct PatternCandidate {
  const char* pattern;
  const char* prefix;
  const char* type;
};

constexpr PatternCandidate kPatterns[] = {
    {"/var/log/php*.log", "PHP Log: ", "php"},
    {"/var/log/postgresql/postgresql*.log", "PostgreSQL: ", "postgresql"},
    {"/var/log/postgresql/*.log", "PostgreSQL: ", "postgresql"},
};

}  // namespace

std::vector<std::string> GlobPaths(const std::string& pattern) {
  std::vector<std::string> out;
  // c_str() would end the pattern at the NUL and glob a different, shorter pattern, so such a
  // pattern matches nothing instead.
  if (pattern.find('\0') != std::string::npos) return out;
  glob_t g{};
  // GLOB_PERIOD: "*" also matches names that begin with a dot. The result
  // comes sorted.
  int rc = ::glob(pattern.c_str(), GLOB_PERIOD, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st {};
      // Matches that cannot be stat'ed (removed since the match, dangling links) are dropped, as
      // are directories.
      if (::stat(g.gl_pathv[i], &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  // Runs on every return code, so whatever glob stored in g is released on failure as well as on
  // success.
  globfree(&g);
  return out;
}

bool JournalctlAvailable() { return util::LookPath("journalctl").has_value(); }

std::vector<discoveredSource> Discover(const std::string& root) {
  std::vector<discoveredSource> out;
  std::unordered_set<std::string> seen;
  auto offer = [&](std::string name, const char* type, const std::string& path) {
    // Duplicates are checked before the stat, so a path reached twice (the first PostgreSQL
    // pattern's matches also match the second) keeps its first name and type. A path enters seen
    // only once it exists.
    if (path.empty() || seen.count(path)) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    seen.insert(path);
    out.push_back({std::move(name), type, path});
  };
  for (const auto& c : kFixed) offer(c.name, c.type, root + c.path);
  for (const auto& p : kPatterns)
    for (const auto& path : GlobPaths(root + p.pattern)) offer(p.prefix + path, p.type, path);
  // The journal is appended without the stat check or the seen set, under a path that names no
  // file.
  if (JournalctlAvailable())
    out.push_back({"Journalctl (systemd)", kJournalType, kJournalPath});
  return out;
}

}  // namespace logs
