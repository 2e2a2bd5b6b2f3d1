#!/usr/bin/env bash
# valgrind memcheck on the C host example and on one `lirra stream` (the
# stock-firmware walk with the emulated USB bus), against the simulated
# camera. Fails on any memory error or definite leak. Builds in the plain
# build folder (LIRRA_BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh valgrind

build_dir=${LIRRA_BUILD_DIR:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "$jobs" --target host_example lirra LirraBridge

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat >"$scratch/unbooted.json" <<'JSON'
{"timeScale":0.01,"cameras":[{"mxid":"14442C10D13EABCE00","name":"1.3","state":"unbooted","latencyMs":5}]}
JSON
cat >"$scratch/walk.json" <<'JSON'
{"timeScale":0.01,"cameras":[{"mxid":"1844301011B546F500","name":"1.1","state":"camera-mode","latencyMs":5}]}
JSON

memcheck=(valgrind --error-exitcode=9 --leak-check=full --errors-for-leak-kinds=definite
          --suppressions=scripts/valgrind.supp)

echo "== memcheck: C host example"
LIRRA_SIM_SCENARIO="$scratch/unbooted.json" \
  "${memcheck[@]}" "$build_dir/examples/host_example" "$build_dir/Sources/Bridge/libLirraBridge.so" 2

echo "== memcheck: lirra stream"
# The preload is set outside valgrind: the tool would otherwise re-exec
# itself to add it, and the new process would run outside valgrind.
LD_PRELOAD=libumockdev-preload.so.0 \
  "${memcheck[@]}" "$build_dir/bin/lirra" stream --scenario "$scratch/walk.json" --seconds 2 --isp-scale 1/8
echo "== memcheck: clean"
