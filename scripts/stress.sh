#!/usr/bin/env bash
# A long stress run of the library: N host threads calling every export at
# random for T seconds against a faulty simulated bus (Tests/Stress).
#   T=60 N=8 bash scripts/stress.sh
# Optional environment: LIRRA_BUILD_DIR (default build), LIRRA_CMAKE_ARGS
# (e.g. -DLIRRA_SANITIZE=thread with LIRRA_BUILD_DIR=build-tsan),
# LIRRA_STRESS_SEED to repeat a run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${LIRRA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
# shellcheck disable=SC2086
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${LIRRA_CMAKE_ARGS:-} >/dev/null
cmake --build "$build_dir" -j "$jobs" --target lirra_stress LirraBridge lirra
unset LIRRA_SIM_SCENARIO
exec "$build_dir/bin/lirra" exec -- "$build_dir/bin/lirra_stress" "$build_dir/Sources/Bridge/libLirraBridge.so"
