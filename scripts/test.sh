#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the web console's
# tests first, then the C++ suite through CTest (its summary ends the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DTORVANE_BUILD_TESTS=ON -DTORVANE_BUILD_BENCH=ON -DTORVANE_BUILD_WEB=ON
(cd web && npx vitest run)
cd build && ctest --output-on-failure -j2 --timeout 300
