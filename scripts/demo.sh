#!/usr/bin/env bash
# The product's main job, from a fresh Debian machine: installs missing
# packages, configures and builds (build folder: build), then boots the
# built-in simulated first-generation camera from camera mode into RAM
# firmware with the boot log shown live, streams with a live status line,
# changes a few controls midway (visible in the telemetry) and leaves
# demo.png in the repository's top folder.
#
# Optional environment:
#   LIRRA_DEMO_SECONDS  how long to stream (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs" --target lirra

# The built-in camera, not whatever scenario the caller's shell names.
unset LIRRA_SIM_SCENARIO

echo
echo "== Cameras on the simulated bus"
build/bin/lirra list
echo
echo "== Booting, streaming and changing controls"
build/bin/lirra demo --seconds "${LIRRA_DEMO_SECONDS:-8}" --snapshot demo.png
echo
echo "== Done: demo.png holds the last frame"
