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

# The value of a key in the [TALVOREN] section, comments cut off.
setting() {
  awk -v key="$1" '
    { line = $0; sub(/[#;].*/, "", line) }
    line ~ /^ *\[.*\] *$/ { gsub(/^ +| +$/, "", line); section = line; next }
    section == "[TALVOREN]" && index(line, "=") {
      k = substr(line, 1, index(line, "=") - 1); v = substr(line, index(line, "=") + 1)
      gsub(/^ +| +$/, "", k); gsub(/^ +| +$/, "", v)
      if (k == key) value = v
    }
    END { print value }' "$config"
}
log_dir=$(setting log_dir)
domain_id=$(setting domain_id)
inst_id=$(setting inst_id)
suffix=""
if [[ "${inst_id:-0}" =~ ^[0-9]+$ ]] && [ "${inst_id:-0}" -gt 0 ]; then
  suffix="_${domain_id:-0}_${inst_id}"
fi
echo "configuration: $config"
echo "unix socket:   $socket"
echo "agent log:     ${log_dir:-/tmp}/agent_$(date +%Y%m%d)${suffix}.log (relative to $PWD; until it opens, standard error)"
exec build/release/talvoren-proxy "$config" "$socket" "$@"
