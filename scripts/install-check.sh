#!/usr/bin/env bash
# A host developer's first steps, checked: install the built project into a
# temporary prefix, build examples/ outside the tree once with CMake
# (find_package(LirraBridge)) and once with pkg-config, and run each build
# under `lirra exec` on the built-in simulated camera until it has frames.
# Expects a configured and built folder (default: build).
#   LIRRA_BUILD_DIR  build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_BUILD_DIR:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cp -r examples "$work/examples"
rm -f "$work/examples/minimal_host"

echo "-- examples/ with find_package(LirraBridge)"
cmake -S "$work/examples" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null

echo "-- examples/ with pkg-config lirra-bridge"
pc_dir=$(dirname "$(find "$work/prefix" -name lirra-bridge.pc | head -n 1)")
PKG_CONFIG_PATH="$pc_dir" make -s -C "$work/examples" minimal_host

unset LIRRA_SIM_SCENARIO
for host in "$work/cmake-build/minimal_host" "$work/examples/minimal_host"; do
  out=$("$work/prefix/bin/lirra" exec -- "$host" 1)
  summary=$(grep -E '^[1-9][0-9]* frames of ' <<<"$out") || {
    echo "$out"
    echo "no frames from $host" >&2
    exit 1
  }
  echo "   ${host#"$work"/}: $summary"
done
