#!/usr/bin/env bash
# Installs what is needed, runs every test under the address and
# undefined-behaviour sanitizers, then under the thread sanitizer, builds the
# fuzzers, then checks that the sources follow .clang-format. The format
# check comes last so that a test failure and a formatting slip each show on
# their own. Arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan "$@"

# The thread sanitizer cannot share a build with the address sanitizer; its
# test preset makes any report (a race, a lock-order inversion, a thread
# left unjoined at exit) fail the test, in the master's child processes too.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
ctest --preset tsan "$@"

# The fuzzers build with clang alone; building them here keeps that preset
# from breaking unseen.
if command -v clang++ >/dev/null 2>&1; then
  echo "building the fuzz preset (clang)"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)"
fi

echo "checking the format of src tests bench fuzz tools (clang-format --dry-run)"
find src tests bench fuzz tools -type f \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run -Werror
