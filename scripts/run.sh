#!/usr/bin/env bash
# Installs what is missing, builds, and starts the server with its data in
# ./data (or $DATA_DIR). Supplies a usable default configuration:
#  - JWT_SECRET: when unset, a random secret is made once and kept in
#    $DATA_DIR/.jwt_secret (readable by its owner only);
#  - ADMIN_PASSWORD: when the database holds no account yet and it is unset,
#    a random first password is made and printed to this terminal (again at
#    every start until a start has created the account).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DTORVANE_BUILD_TESTS=OFF -DTORVANE_BUILD_BENCH=OFF -DTORVANE_BUILD_WEB=ON

export DATA_DIR=${DATA_DIR:-./data}
mkdir -p "$DATA_DIR"
chmod 700 "$DATA_DIR"

if [ -z "${JWT_SECRET:-}" ]; then
  secret_file="$DATA_DIR/.jwt_secret"
  if [ ! -s "$secret_file" ]; then
    (umask 077; head -c 48 /dev/urandom | base64 | tr -d '\n' > "$secret_file")
  fi
  chmod 600 "$secret_file"
  JWT_SECRET=$(cat "$secret_file")
  export JWT_SECRET
fi

# First start means "no account yet", not "no database file": a first start
# that failed half-way leaves the file behind without an account.
accounts=0
./build/torvane-monitor --has-accounts || accounts=$?
if [ "$accounts" = 1 ] && [ -z "${ADMIN_PASSWORD:-}" ]; then
  ADMIN_PASSWORD="$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16)Aa1"
  export ADMIN_PASSWORD
  # Shown once, on the terminal only; the server never logs it.
  msg=$(printf '\n  First start: sign in as "admin" with the password  %s\n  (you will be asked to change it).\n' "$ADMIN_PASSWORD")
  if (exec 3>/dev/tty) 2>/dev/null; then
    printf '%s\n\n' "$msg" > /dev/tty
  else
    printf '%s\n\n' "$msg" >&2
  fi
fi
# (2: the database could not be read; the server says why when it starts.)

exec ./build/torvane-monitor
