#!/usr/bin/env bash
# Builds and tests the web console with Debian 12's own Node.js 18, without
# installing it: the nodejs and libnode108 packages (and the three modules
# Debian unbundles from Node) are downloaded and unpacked under $NODE18_ROOT,
# then `vite build` and `vitest run` run with that node. Debian's node loads
# those modules from /usr/share/nodejs, so the runs happen in a private mount
# namespace with the unpacked tree overlaid there; the host is left unchanged.
# Needs root (unshare, overlay mount) and the Debian package mirror; the
# packages in web/node_modules must already be installed (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

NODE18_ROOT=${NODE18_ROOT:-/opt/node18}
NODE18_VERSION=${NODE18_VERSION:-18.20.4+dfsg-1~deb12u3}
lib="$NODE18_ROOT/usr/lib/x86_64-linux-gnu"

if [ ! -x "$NODE18_ROOT/usr/bin/node" ]; then
  dl=$(mktemp -d)
  trap 'rm -rf "$dl"' EXIT
  (cd "$dl" && apt-get download "nodejs=$NODE18_VERSION" "libnode108=$NODE18_VERSION" \
     node-acorn node-cjs-module-lexer node-undici)
  mkdir -p "$NODE18_ROOT"
  for deb in "$dl"/*.deb; do dpkg -x "$deb" "$NODE18_ROOT"; done
fi

# Runs "$@" with Debian's node first on PATH.
with_node18() {
  unshare -m bash -c '
    root=$1; shift
    mount -t overlay overlay -o "lowerdir=$root/usr/share:/usr/share" /usr/share
    export LD_LIBRARY_PATH=$root/usr/lib/x86_64-linux-gnu PATH=$root/usr/bin:$PATH
    exec "$@"' bash "$NODE18_ROOT" "$@"
}

echo "node: $(with_node18 node --version) (Debian $NODE18_VERSION, $lib)"
out=$(mktemp -d)
cd web
with_node18 node node_modules/vite/bin/vite.js build --outDir "$out" --emptyOutDir
with_node18 node node_modules/vitest/vitest.mjs run
rm -rf "$out"
