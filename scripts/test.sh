#!/usr/bin/env bash
# Installs what is needed, builds the sanitizer preset, runs every test,
# builds the fuzzers, then checks that the sources follow .clang-format. The
# format check comes last so that a test failure and a formatting slip each
# show on their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan "$@"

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
