#!/usr/bin/env bash
# Installs everything the build, the tests and the benchmarks need on Debian 12.
# Safe to run again: packages already present are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  build-essential cmake pkg-config
  libboost-dev libsqlite3-dev nlohmann-json3-dev libre2-dev libcrypt-dev
  libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl wrk iproute2 procps
  sqlite3 ccache
  # iptables only for the namespace test and benchmark (unshare --net); every
  # other test uses a recording stand-in.
  iptables
  # Real engines for the fleet tests; the tests start their own foreground
  # instances on 127.0.0.1 (on Debian the packages' services start unless
  # policy-rc.d forbids it; see below).
  prometheus prometheus-alertmanager rsyslog
)
# Debian 12's own Node.js 18 is enough for the web tool chain. The machine may
# carry another Node.js build that bundles npm; Debian's npm package conflicts
# with it, so only ask for what is really missing.
command -v node >/dev/null 2>&1 || PKGS+=(nodejs)
command -v npm >/dev/null 2>&1 || PKGS+=(npm)
if [ "${WITH_BROWSER:-0}" = 1 ]; then PKGS+=(chromium); fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The test engines must not keep running as system services: stop any
  # that the packages started (containers without systemd start none).
  for svc in prometheus prometheus-alertmanager rsyslog; do
    case " ${missing[*]} " in *" $svc "*) ;; *) continue ;; esac
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
    elif command -v service >/dev/null 2>&1; then
      $SUDO service "$svc" stop >/dev/null 2>&1 || true
    fi
  done
fi

# Web console dependencies (pinned by package-lock.json).
if [ -f web/package.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
  fi
fi
