#!/bin/sh
# Builds the release preset and runs the relay benchmark: the master binary
# between slave threads and a sink data server, against the raw Unix-socket
# message rate and a bare JSON parse measured in the same run.
#   scripts/bench-relay.sh                 benchmark (about 2.5 minutes)
#   scripts/bench-relay.sh --soak=600      soak: 64 slaves, sink faults, loss accounting
# Other options: --slaves=N --seconds=S --idle-seconds=S --sizes=1,20,200 --soak-slaves=N
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j3 --target relay_load talvoren-proxy
exec build/release/bench/relay_load "$@"
