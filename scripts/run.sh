#!/usr/bin/env bash
# Installs what is needed, builds the release preset and starts the master on
# the sample configuration. Arguments after the script name are passed on
# (for example "debug" to keep the master running after its last slave left).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target talvoren-proxy

config="${TALVOREN_RUN_CONFIG:-$PWD/etc/talvoren.ini}"
socket="${TALVOREN_RUN_SOCKET:-/tmp/talvoren-proxy.sock}"

echo "configuration: $config"
echo "unix socket:   $socket"
# The master itself prints where it logs ("agent log: <path>", relative to
# this directory) once it has opened the file.
exec build/release/talvoren-proxy "$config" "$socket" "$@"
