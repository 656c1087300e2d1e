#pragma once
// A real rsyslogd for tests: run in the foreground with its own
// configuration (a TCP input on a loopback port, every message written to
// out.log as APP-NAME|severity|HOSTNAME|MSG), pid file and work directory,
// all inside the given scratch directory.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fleet/daemon.hpp"
#include "support/server_harness.hpp"

namespace tvtest {

class Rsyslog {
 public:
  Rsyslog(const TempDir& dir, std::string binary, int port)
      : dir_(dir), binary_(std::move(binary)), port_(port) {
    ::mkdir(dir.Join("work").c_str(), 0755);
    std::string conf =
        "global(workDirectory=\"" + dir.Join("work") + "\")\n"
        "module(load=\"imtcp\")\n"
        "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n"
        "template(name=\"probe\" type=\"string\" "
        "string=\"%app-name%|%syslogseverity%|%hostname%|%msg%\\n\")\n"
        "action(type=\"omfile\" file=\"" + dir.Join("out.log") + "\" template=\"probe\")\n";
    FILE* f = std::fopen(dir.Join("rsyslog.conf").c_str(), "w");
    std::fputs(conf.c_str(), f);
    std::fclose(f);
  }
  bool Start() {
    if (!d_.Start({binary_, "-n", "-f", dir_.Join("rsyslog.conf"), "-i", dir_.Join("rsyslogd.pid")},
                  dir_.Join("rsyslogd.log")))
      return false;
    return Eventually([&] { return PortAccepts(port_); }, std::chrono::seconds(10));
  }
  void Stop() { d_.Stop(); }
  std::vector<std::string> Lines() const { return SplitLines(ReadFile(dir_.Join("out.log"))); }
  std::string Log() const { return d_.Log(); }

 private:
  const TempDir& dir_;
  std::string binary_;
  int port_;
  Daemon d_;
};

}  // namespace tvtest
