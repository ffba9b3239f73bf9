#!/usr/bin/env bash
# Installs what is needed, builds the release preset and starts the master on
# the sample configuration. Arguments after the script name are passed on
# (for example "debug" to keep the master running after its last slave left).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

config="${TALVOREN_RUN_CONFIG:-$PWD/etc/talvoren.ini}"
socket="${TALVOREN_RUN_SOCKET:-/tmp/talvoren-proxy.sock}"
log_dir=$(sed -n 's/^[[:space:]]*log_dir[[:space:]]*=[[:space:]]*//p' "$config" | head -n 1)
echo "configuration: $config"
echo "unix socket:   $socket"
echo "agent log:     ${log_dir:-./logs}/agent_$(date +%Y%m%d).log (until then, standard error)"
exec build/release/talvoren-proxy "$config" "$socket" "$@"
