#!/usr/bin/env bash
# The real depthai-core and the real XLink against the emulated USB cameras,
# held to the same scenarios as the simulated build:
#   1. `lirra list --json` on a scenario with one camera per state, run
#      under `lirra exec` in the real build, lists the same MX ids and
#      states as the simulated build lists for that scenario;
#   2. what a user runs, on both stacks, the emulated camera answering as
#      its booted firmware: `lirra demo` from camera mode to the first frame
#      with its control changes in the telemetry and a demo.png showing the
#      same picture as the simulated build's; `lirra stream --json` with
#      controls, regions, orientation, size and a tuning blob giving the
#      same summary; a
#      lost camera ("camera lost: ...", exit 1) and a stalled one (no frame
#      after the stall; closed on the simulated bus, lost once its watchdog
#      resets it on the real stack) on both; the C host example;
#   3. the faults of the walk (the jump fails, the camera stays in camera
#      mode, the USB ROM boot request is refused or ignored) take the walk
#      through the same steps on both stacks: the same walk lines in the
#      boot log, in the same order.
# It also prints (judges nothing) what one enumeration costs through the real
# depthai-core on the emulated bus, the figure the library's lookups pace
# themselves by, and a quick run of the session benchmark on the real stack
# (bench/RealStackBenchmark.cpp).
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
# The depthai-core fixture bundles an empty placeholder firmware, so a cold
# open would upload nothing: the real stack uploads an image of the real
# firmware's size instead (the simulated camera's, 12.3 MB), so that the
# wire time of an upload is part of every cold open it runs.
firmware=$out/firmware-image.bin
if [[ ! -s $firmware ]] || [[ $(stat -c %s "$firmware") -ne 12928590 ]]; then
  head -c 12928590 /dev/urandom >"$firmware"
fi
export DEPTHAI_DEVICE_BINARY=$PWD/$firmware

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

# One scenario for each check, written into the artefacts folder.
scenario_file() {  # name camera-state [faults-json]
  cat >"$out/$1.json" <<JSON
{ "timeScale": 0.1, "cameras": [ { "mxid": "1844301011B546F500", "name": "1.1", "state": "$2",
  "latencyMs": 20, "faults": { ${3:-} } } ] }
JSON
  echo "$out/$1.json"
}
# Runs one lirra command on both stacks: the simulated build with the
# scenario as its bus, the real build under lirra exec on the emulated
# cameras. Output in $out/<name>-{simulated,real}.log, exit statuses in
# sim_status and real_status.
both() {  # name scenario-file lirra-args...
  local name=$1 file=$2
  shift 2
  set +e
  LIRRA_SIM_SCENARIO=$file timeout 300 "$sim" "$@" >"$out/$name-simulated.log" 2>&1
  sim_status=$?
  timeout 300 "$real" exec --scenario "$file" -- "$real" "$@" >"$out/$name-real.log" 2>&1
  real_status=$?
  set -e
  echo "-- $name: simulated exit $sim_status, real exit $real_status"
}
fail() {
  echo "real-stack: $*" >&2
  exit 1
}
# The "closed" summary of a stream --json log, as "key=value" lines.
closed_summary() {
  python3 -c 'import json,sys
for line in sys.stdin:
    try: j = json.loads(line)
    except ValueError: continue
    if j.get("type") == "closed":
        t = j["telemetry"]
        print("size=%dx%d sensor=%s usb=%s exposure_us=%d iso=%d lens=%d wb=%d" % (j["width"], j["height"],
              j["sensor"], j["usb_speed_text"], t["exposure_us"], t["iso"], t["lens_position"], t["color_temperature_k"]))
        print("frames=%d" % j["frames"], file=sys.stderr)' <"$1"
}

echo "== lirra demo on both stacks: camera mode to the first frame, controls, demo.png"
demo=$(scenario_file demo camera-mode)
LIRRA_SIM_SCENARIO=$demo timeout 300 "$sim" demo --seconds 4 --snapshot "$out/demo-simulated.png" >"$out/demo-simulated.log" 2>&1 ||
  fail "lirra demo failed on the simulated build"
timeout 300 "$real" exec --scenario "$demo" -- "$real" demo --seconds 4 --snapshot "$out/demo-real.png" >"$out/demo-real.log" 2>&1 ||
  { cat "$out/demo-real.log"; fail "lirra demo failed on the real stack"; }
echo "-- real depthai-core"
cat "$out/demo-real.log"
for line in "walking it to the ROM bootloader" "bootloader reached - requesting USB ROM boot" \
  "ROM bootloader reached - handing off to depthai" "first frame: 1280x720 NV12" "exposure 10000 us"; do
  grep -qF "$line" "$out/demo-real.log" || fail "the real stack's demo lacks \"$line\""
done
# Debian's python3 has the picture library (python3-pil); a python3 of
# one's own earlier in PATH may not.
debian_python=/usr/bin/python3
[[ -x $debian_python ]] || debian_python=python3
"$debian_python" - "$out/demo-simulated.png" "$out/demo-real.png" <<'PY'
import sys
from PIL import Image, ImageChops
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
if a.size != b.size:
    sys.exit("real-stack: demo.png is %s on the simulated build and %s on the real stack" % (a.size, b.size))
diff = ImageChops.difference(a, b)
changed = sum(1 for p in diff.getdata() if max(p) > 0) / (a.size[0] * a.size[1])
print("demo.png: %.1f%% of the pixels differ between the stacks" % (100 * changed))
# The same scene and settings on both: only the frame counter and the
# moving marker differ with the frame the snapshot caught (about 2% of a
# 1280x720 picture); every other pixel is the same.
if changed > 0.03:
    sys.exit("real-stack: the two stacks' demo.png are different pictures")
PY

echo "== lirra stream --json with controls, regions, orientation, size and a tuning blob"
# A tuning blob goes to the camera as the pipeline's asset, on a stream of
# its own; the camera takes it (and applies nothing of it).
head -c 300000 /dev/zero >"$out/tuning.bin"
stream_args=(stream --json --seconds 3 --size 960x540 --orientation rotate-180 --tuning "$out/tuning.bin"
  --set auto_exposure=0 --set exposure_us=12000 --set iso=640 --set manual_white_balance=1 --set white_balance_k=6000
  --exposure-region 0.1,0.1,0.3,0.3 --autofocus)
both options "$(scenario_file options unbooted)" "${stream_args[@]}"
[[ $sim_status -eq 0 && $real_status -eq 0 ]] || { cat "$out/options-real.log"; fail "stream with options failed"; }
closed_summary "$out/options-simulated.log" >"$out/options-simulated.txt"
closed_summary "$out/options-real.log" >"$out/options-real.txt"
paste -d'|' "$out/options-simulated.txt" "$out/options-real.txt" | column -t -s'|' -N simulated,real || true
diff -u "$out/options-simulated.txt" "$out/options-real.txt" || fail "the stream's summary differs between the stacks"

echo "== session faults on both stacks"
both lost "$(scenario_file lost unbooted '"lostAfterFrames": 20')" stream --json --seconds 10 --size 960x540
for stack in simulated real; do
  grep -q '"camera lost: ' "$out/lost-$stack.log" || grep -q 'camera lost: ' "$out/lost-$stack.log" ||
    fail "a lost camera is not reported on the $stack stack"
done
[[ $sim_status -eq 1 && $real_status -eq 1 ]] || fail "a lost camera does not end lirra stream with 1 on both stacks"
both stalled "$(scenario_file stalled unbooted '"stallsAfterFrames": 15')" stream --json --seconds 2 --size 960x540
# A hung camera: the simulated bus keeps it hung until the stream closes
# (exit 0); the emulated one's watchdog, fed no keepalive, resets it after
# 1.5 s and the real stack reports it lost (exit 1), as a real camera's.
[[ $sim_status -eq 0 ]] || fail "a stalled camera's stream does not close on the simulated build"
[[ $real_status -eq 0 ]] || grep -q 'camera lost: ' "$out/stalled-real.log" ||
  fail "a stalled camera's stream on the real stack neither closes nor reports the camera lost"
# 15 frames leave the camera; the host's one-frame queue keeps only the
# newest of frames that arrive together, never adds one.
for stack in simulated real; do
  frames=$(closed_summary "$out/stalled-$stack.log" 2>&1 >/dev/null | sed -n 's/^frames=//p')
  echo "   $stack: $frames frames before the stall"
  [[ -n $frames && $frames -ge 1 && $frames -le 15 ]] ||
    fail "the stalled camera's stream on the $stack stack got ${frames:-no} frames, not 1..15"
done

echo "== the C host example under lirra exec"
host=$real_dir/examples/minimal_host
if [[ -x $host ]]; then
  timeout 120 "$real" exec --scenario "$(scenario_file host camera-mode)" -- "$host" 2 >"$out/host-real.log" 2>&1 ||
    { cat "$out/host-real.log"; fail "the C host example failed on the real stack"; }
  tail -1 "$out/host-real.log"
fi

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
echo "== the session benchmark on the real depthai-core, quick (printed, not judged)"
if [[ -x $real_dir/bin/LirraRealStackBenchmark ]]; then
  # Its own emulated camera in each of its child processes; a failed
  # measurement is counted in its rows and judges nothing here.
  timeout 600 "$real_dir/bin/LirraRealStackBenchmark" --quick 2>"$out/real-stack-benchmark.log" ||
    echo "(the benchmark ended with status $?; its log: $out/real-stack-benchmark.log)"
fi
echo "real-stack: every check passed"
