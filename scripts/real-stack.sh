#!/usr/bin/env bash
# The real depthai-core and the real XLink against the emulated USB cameras,
# held to the same scenarios as the simulated build:
#   1. `lirra list --json` on a scenario with one camera per state, run
#      under `lirra exec` in the real build, lists the same MX ids and
#      states as the simulated build lists for that scenario;
#   2. `lirra stream` on a camera in camera mode walks the real stack as far
#      as the emulated cameras answer (jump, bootloader, USB ROM boot,
#      firmware upload), then fails with a clear last error: exit 1, no hang;
#   3. the faults of the walk (the jump fails, the camera stays in camera
#      mode, the USB ROM boot request is refused or ignored) take the walk
#      through the same steps on both stacks: the same walk lines in the
#      boot log, in the same order.
# It also prints (judges nothing) what one enumeration costs through the real
# depthai-core on the emulated bus, the figure the library's lookups pace
# themselves by.
# Both builds must exist (scripts/test.sh makes them). Environment:
#   LIRRA_BUILD_DIR       the simulated build (default build)
#   LIRRA_REAL_BUILD_DIR  the build against the real depthai-core (default build-real)
# The listings and the boot logs are left in $LIRRA_REAL_BUILD_DIR/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

sim=${LIRRA_BUILD_DIR:-build}/bin/lirra
real_dir=${LIRRA_REAL_BUILD_DIR:-build-real}
real=$real_dir/bin/lirra
for tool in "$sim" "$real"; do
  if [[ ! -x $tool ]]; then
    echo "real-stack: $tool is missing (build both with scripts/test.sh)" >&2
    exit 2
  fi
done
out=$real_dir/artifacts
mkdir -p "$out"
unset LIRRA_SIM_SCENARIO DEPTHAI_LEVEL

# The MX id and state of each camera, sorted: the two stacks list in
# different orders.
summary() {
  python3 -c 'import json,sys
for c in sorted(json.load(sys.stdin), key=lambda c: c["mxid"]):
    print(c["mxid"], c["state"])'
}

echo "== listing, one camera per state (docs/scenarios/every-state.json)"
scenario=docs/scenarios/every-state.json
"$sim" list --json --scenario "$scenario" >"$out/list-simulated.json"
timeout 120 "$real" exec --scenario "$scenario" -- "$real" list --json >"$out/list-real.json"
summary <"$out/list-simulated.json" >"$out/list-simulated.txt"
summary <"$out/list-real.json" >"$out/list-real.txt"
paste -d'|' "$out/list-simulated.txt" "$out/list-real.txt" | column -t -s'|' -N simulated,real || true
if ! diff -u "$out/list-simulated.txt" "$out/list-real.txt"; then
  echo "real-stack: the real stack lists other cameras than the simulated build" >&2
  exit 1
fi

echo "== lirra stream on a camera in camera mode"
one=$out/camera-mode.json
cat >"$one" <<'JSON'
{ "timeScale": 0.1, "cameras": [ { "mxid": "1844301011B546F500", "name": "1.1", "state": "camera-mode" } ] }
JSON
set +e
LIRRA_SIM_SCENARIO=$one timeout 300 "$sim" stream --seconds 1 >"$out/stream-simulated.log" 2>&1
sim_status=$?
timeout 300 "$real" exec --scenario "$one" -- "$real" stream --seconds 1 >"$out/stream-real.log" 2>&1
real_status=$?
set -e
echo "-- simulated build (exit $sim_status)"
cat "$out/stream-simulated.log"
echo "-- real depthai-core (exit $real_status)"
cat "$out/stream-real.log"
if [[ $sim_status -ne 0 ]]; then
  echo "real-stack: the scenario does not stream on the simulated build" >&2
  exit 1
fi
if [[ $real_status -ne 1 ]]; then
  echo "real-stack: lirra stream on the real stack ended with $real_status, not 1 (124: it hung)" >&2
  exit 1
fi
for line in "bootloader reached - requesting USB ROM boot" "ROM bootloader reached - handing off to depthai"; do
  if ! grep -qF "$line" "$out/stream-real.log"; then
    echo "real-stack: the real stack's boot log lacks \"$line\"" >&2
    exit 1
  fi
done
echo "== the walk's faults on both stacks (the walk's lines of each boot log)"
# The lines that say how far the walk came and which way the camera was
# then opened.
walk_lines() {
  grep -oE "walking it to the ROM bootloader|bootloader reached - requesting USB ROM boot|ROM bootloader reached - handing off to depthai|target: (legacy R5|mxid)" "$1" || true
}
faults=(jumpFails staysInCameraMode romBootFails staysInBootloader)
declare -A fault_json=(
  [jumpFails]='"jumpFails": "Couldn'"'"'t boot device to bootloader"'
  [staysInCameraMode]='"staysInCameraMode": true'
  [romBootFails]='"romBootFails": "Error trying to connect to device"'
  [staysInBootloader]='"staysInBootloader": true'
)
# All at once: most of the time goes to the library's bounded waits.
pids=()
for fault in "${faults[@]}"; do
  cat >"$out/fault-$fault.json" <<JSON
{ "timeScale": 0.1, "cameras": [ { "mxid": "1844301011B546F500", "name": "1.1", "state": "camera-mode",
  "faults": { ${fault_json[$fault]} } } ] }
JSON
  LIRRA_SIM_SCENARIO=$out/fault-$fault.json timeout 300 "$sim" stream --seconds 1 >"$out/fault-$fault-simulated.log" 2>&1 &
  pids+=($!)
  timeout 300 "$real" exec --scenario "$out/fault-$fault.json" -- "$real" stream --seconds 1 >"$out/fault-$fault-real.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
failed=0
for fault in "${faults[@]}"; do
  walk_lines "$out/fault-$fault-simulated.log" >"$out/fault-$fault-simulated.txt"
  walk_lines "$out/fault-$fault-real.log" >"$out/fault-$fault-real.txt"
  echo "-- $fault"
  paste -d'|' "$out/fault-$fault-simulated.txt" "$out/fault-$fault-real.txt" | column -t -s'|' -N simulated,real || true
  if ! diff -q "$out/fault-$fault-simulated.txt" "$out/fault-$fault-real.txt" >/dev/null || [[ ! -s $out/fault-$fault-real.txt ]]; then
    echo "real-stack: with $fault the walk takes other steps on the real stack" >&2
    failed=1
  fi
done
[[ $failed -eq 0 ]]

echo "== what one enumeration costs through the real depthai-core (five emulated cameras; printed, not judged)"
if [[ -x $real_dir/bin/LirraEnumerationCost ]]; then
  DEPTHAI_LEVEL=off timeout 120 "$real" exec --scenario docs/scenarios/every-state.json -- "$real_dir/bin/LirraEnumerationCost" 40
fi
echo "real-stack: all three checks passed"
