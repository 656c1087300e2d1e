#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#  1. the web console's tests (Vitest);
#  2. the C++ suite in ./build through CTest, then the console's end-to-end
#     run (web/e2e) against ./build/torvane-monitor in headless chromium;
#  3. the same C++ suite built with AddressSanitizer and
#     UndefinedBehaviorSanitizer in ./build-asan (its black-box tests start
#     the sanitized server), through CTest; its summary ends the output.
# Fails when any of them fails. The two C++ trees are built one after the
# other so that each build has every core; the benchmarks are not built here
# (bench/run.sh builds them).
# SKIP_SANITIZE=1 leaves out step 3.
set -euo pipefail
cd "$(dirname "$0")/.."
# chromium drives the console's end-to-end run.
WITH_BROWSER=1 bash scripts/setup.sh

# ccache, when installed, makes repeated runs cheap.
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
jobs=$(nproc)

# The service unit must stay valid (unknown keys are only warnings, so any
# output counts as a failure). The unit names the installed binary; the check
# only needs some executable there.
if command -v systemd-analyze >/dev/null 2>&1; then
  unit_dir=$(mktemp -d)
  sed 's|^ExecStart=.*|ExecStart=/bin/true|' packaging/torvane-monitor.service > "$unit_dir/torvane-monitor.service"
  verify_out=$(systemd-analyze verify "$unit_dir/torvane-monitor.service" 2>&1) || verify_out+=$'\n(verify failed)'
  rm -rf "$unit_dir"
  if [ -n "$verify_out" ]; then
    printf 'packaging/torvane-monitor.service:\n%s\n' "$verify_out" >&2
    exit 1
  fi
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_BENCH=OFF -DTORVANE_BUILD_WEB=ON -DTORVANE_SANITIZE=OFF >/dev/null
cmake --build build -j"$jobs"
(cd web && npx vitest run)
(cd build && ctest --output-on-failure -j2 --timeout 300)
node web/e2e/console.e2e.mjs build/torvane-monitor

if [ "${SKIP_SANITIZE:-0}" = 1 ]; then exit 0; fi

# The sanitized tree embeds the fallback console: the web build adds nothing
# to what it checks.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_BENCH=OFF -DTORVANE_BUILD_WEB=OFF -DTORVANE_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
# The binaries carry these defaults too (cmake/sanitizer_defaults.cpp), so the
# servers that tests start with an empty environment behave the same.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
cd build-asan && ctest --output-on-failure -j2 --timeout 600
