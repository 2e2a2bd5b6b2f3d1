#!/usr/bin/env bash
# Sets everything up on a fresh Debian machine, builds, and runs the whole
# test suite. Optional environment:
#   LIRRA_BUILD_DIR   build folder (default: build)
#   LIRRA_CMAKE_ARGS  extra CMake arguments, e.g. -DLIRRA_SANITIZE=thread
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${LIRRA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${LIRRA_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
# --no-tests=error: a run in which no test was found is a failure.
ctest --test-dir "$build_dir" --no-tests=error --output-on-failure -j "$jobs" --timeout 300
