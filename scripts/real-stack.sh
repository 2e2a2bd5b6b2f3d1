#!/usr/bin/env bash
# The real depthai-core on the emulated USB bus. `lirra` built against the
# real library runs under the simulated build's `lirra exec`, which shows the
# scenario's cameras as emulated USB devices: only the USB view is emulated,
# libusb and XLink are the real ones. Prints each listing beside the
# simulated build's, then walks a camera in camera mode as far as the
# emulation answers. Fails on a hang (every step is bounded), on a crash, or
# when the walk does not end with status 1 and a reason.
#   LIRRA_BUILD_DIR       the simulated build (default: build)
#   LIRRA_REAL_BUILD_DIR  the build against the real depthai-core (default: build-real)
set -euo pipefail
cd "$(dirname "$0")/.."

sim=${LIRRA_BUILD_DIR:-build}/bin/lirra
real=${LIRRA_REAL_BUILD_DIR:-build-real}/bin/lirra
scenario=docs/scenarios/every-state.json
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# MX id and state of each listed camera, one per line, sorted.
pairs() {
  tr -d ' \n' <"$1" | grep -o '"mxid":"[^"]*","name":"[^"]*","state":"[^"]*"' |
    sed -E 's/"mxid":"([^"]*)","name":"[^"]*","state":"([^"]*)"/\1 \2/' | sort || true
}

"$sim" list --json --scenario "$scenario" >"$work/sim.json"
timeout 120 "$sim" exec --scenario "$scenario" -- "$real" list --json >"$work/real.json" 2>"$work/real.err"
echo "camera                 simulated build     real depthai-core on the emulated USB bus"
pairs "$work/sim.json" >"$work/sim.pairs"
pairs "$work/real.json" >"$work/real.pairs"
while read -r id state; do
  seen=$(awk -v id="$id" '$1 == id { print $2 }' "$work/real.pairs")
  printf '%-22s %-19s %s\n' "$id" "$state" "${seen:-(not listed)}"
done <"$work/sim.pairs"
if [ -s "$work/real.err" ]; then
  echo "(the real build's standard error:)"
  sed 's/^/  /' "$work/real.err"
fi

echo "-- the walk of a camera in camera mode on the real stack"
cat >"$work/walk.json" <<'JSON'
{ "timeScale": 0.1, "cameras": [ { "mxid": "1844301011B546F500", "name": "1.1", "state": "camera-mode" } ] }
JSON
status=0
timeout 180 "$sim" exec --scenario "$work/walk.json" -- \
  "$real" stream --id 1844301011B546F500 --seconds 1 >"$work/walk.out" 2>"$work/walk.err" || status=$?
sed 's/^/  /' "$work/walk.out" "$work/walk.err"
echo "exit status: $status"
if [ "$status" -eq 124 ]; then
  echo "real-stack: the walk did not end within 180 s" >&2
  exit 1
fi
if [ "$status" -ne 1 ] && [ "$status" -ne 0 ]; then
  echo "real-stack: the walk ended with status $status (expected 1 with a reason, or 0)" >&2
  exit 1
fi
if [ "$status" -eq 1 ] && ! grep -q '^lirra: ' "$work/walk.err"; then
  echo "real-stack: the walk failed without a reason on standard error" >&2
  exit 1
fi
