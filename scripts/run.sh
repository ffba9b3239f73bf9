#!/usr/bin/env bash
# Installs what is needed, builds the release preset and starts things.
#
#   scripts/run.sh [debug]
#       The demo, all on this machine: a demo data server on 127.0.0.1 that
#       prints every record it receives, the master pointed at it, and a
#       sample slave that sends transactions and metrics. Ctrl-C stops all
#       three. The master runs on a copy of etc/talvoren.ini (in a temporary
#       directory) whose server_address and server_port name the demo server,
#       so the sample configuration itself is left as it is.
#
#   scripts/run.sh --no-demo [debug]
#       The master alone on etc/talvoren.ini (or $TALVOREN_RUN_CONFIG), for a
#       real data server: set its server_address and server_port there.
#
# "debug" (or any other argument after the options) is passed on to the
# master; debug keeps it running after its last slave left and copies its log
# lines to standard output. $TALVOREN_RUN_SOCKET overrides the Unix socket
# path; CMAKE_BUILD_PARALLEL_LEVEL bounds the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=1
if [ "${1:-}" = "--no-demo" ]; then
  demo=0
  shift
fi

scripts/install-deps.sh
cmake --preset release >/dev/null
targets=(talvoren-proxy)
if [ "$demo" = 1 ]; then
  targets+=(talvoren-demo-server talvoren-demo-slave)
fi
cmake --build --preset release --target "${targets[@]}"

if [ "$demo" = 0 ]; then
  config="${TALVOREN_RUN_CONFIG:-$PWD/etc/talvoren.ini}"
  socket="${TALVOREN_RUN_SOCKET:-/tmp/talvoren-proxy.sock}"
  echo "configuration: $config"
  echo "unix socket:   $socket"
  # The master itself prints where it logs ("agent log: <path>", relative to
  # this directory) once it has opened the file.
  exec build/release/talvoren-proxy "$config" "$socket" "$@"
fi

# --- the demo
tmp="$(mktemp -d "${TMPDIR:-/tmp}/talvoren-demo.XXXXXX")"
pids=()
stop() {
  trap - INT TERM EXIT
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    # Each exits within a second of SIGTERM; a stuck one is killed.
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      alive=0
      for pid in "${pids[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then alive=1; fi
      done
      [ "$alive" = 0 ] && break
      sleep 0.5
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

build/release/tools/talvoren-demo-server --port-file "$tmp/port" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$tmp/port" ] && break
  sleep 0.1
done
if [ ! -s "$tmp/port" ]; then
  echo "the demo data server did not start" >&2
  exit 1
fi
port="$(cat "$tmp/port")"

# The sample configuration with the demo server's address and port.
config="$tmp/talvoren.ini"
sed -E -e "s/^([[:space:]]*server_address[[:space:]]*=).*/\1 127.0.0.1/" \
       -e "s/^([[:space:]]*server_port[[:space:]]*=).*/\1 $port/" \
       etc/talvoren.ini >"$config"
socket="${TALVOREN_RUN_SOCKET:-$tmp/talvoren-proxy.sock}"
echo "configuration: $config (etc/talvoren.ini pointed at 127.0.0.1:$port)"
echo "unix socket:   $socket"
echo "Ctrl-C stops the demo."

build/release/talvoren-proxy "$config" "$socket" "$@" &
pids+=($!)
build/release/tools/talvoren-demo-slave "$socket" bench/data/end_service.json &
pids+=($!)

# The demo ends when any of the three does (the master also stops when its
# last slave leaves), or on Ctrl-C.
wait -n "${pids[@]}" || true
