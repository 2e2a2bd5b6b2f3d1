#!/usr/bin/env bash
# The GStreamer plugin as a user meets it, from a build folder, under
# `lirra exec` (the simulated bus; in the build against the real
# depthai-core, the emulated USB cameras):
#   1. gst-inspect-1.0 describes the built plugin and lirrasrc's properties;
#   2. gst-launch-1.0 -e lirrasrc num-buffers=60 ! videoconvert ! pngenc
#      snapshot=true ! filesink writes the camera's picture (the built-in
#      camera, from camera mode through the whole boot);
#   3. gst-device-monitor-1.0 Video/Source lists every camera of
#      docs/scenarios/every-state.json.
#   LIRRA_BUILD_DIR  build folder (default: build); the picture and the
#                    listing are left in its artifacts folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_BUILD_DIR:-build}
plugin_dir=$PWD/$build_dir/gstreamer-1.0
lirra=$build_dir/bin/lirra
if [ ! -f "$plugin_dir/libgstlirra.so" ]; then
  echo "gstreamer-check: no plugin in $plugin_dir (GStreamer's development files missing?)" >&2
  exit 2
fi
out=$build_dir/artifacts
mkdir -p "$out"
registry=$(mktemp -d)
trap 'rm -rf "$registry"' EXIT
# Only this build's plugin beside the system's, in a registry of its own.
export GST_PLUGIN_PATH_1_0=$plugin_dir GST_REGISTRY_1_0=$registry/registry.bin
unset LIRRA_SIM_SCENARIO

echo "== gst-inspect-1.0"
gst-inspect-1.0 "$plugin_dir/libgstlirra.so" | sed -n '/Plugin Details/,/^$/p'
inspect=$(gst-inspect-1.0 lirrasrc)
for property in camera orientation tuning-file focus-region exposure-us white-balance-k af-mode; do
  grep -q "^  $property " <<<"$inspect" || { echo "gstreamer-check: lirrasrc has no property $property" >&2; exit 1; }
done
grep -A2 '^  exposure-us ' <<<"$inspect"

echo "== gst-launch-1.0: the built-in camera's picture"
png=$out/lirrasrc.png
rm -f "$png"
timeout 300 "$lirra" exec -- gst-launch-1.0 -m -e lirrasrc num-buffers=60 ! videoconvert ! pngenc snapshot=true \
  ! filesink location="$png" >"$out/lirrasrc-launch.log" 2>&1 || {
  cat "$out/lirrasrc-launch.log"
  echo "gstreamer-check: the pipeline failed" >&2
  exit 1
}
# The description is printed on this script's own standard error (never
# reopened by path: /dev/stderr opened anew truncates a log file).
png_kind=$(file "$png")
echo "$png_kind" >&2
grep -q "PNG image data, 1920 x 1080" <<<"$png_kind" || {
  echo "gstreamer-check: $png is not a 1920x1080 picture" >&2
  exit 1
}
# The boot log as element messages (gst-launch -m prints them escaped).
grep -o 'lirra-boot-log, line=(string)"[^"]*' "$out/lirrasrc-launch.log" | head -8 | python3 -c 'import re, sys
for line in sys.stdin:
    text = re.sub(r"\\([^0-7])", r"\1", line.split("(string)\"", 1)[1].rstrip("\n"))
    raw = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), text)
    print("   " + raw.encode("latin-1", "replace").decode("utf-8", "replace"))' || true

echo "== gst-device-monitor-1.0 Video/Source (docs/scenarios/every-state.json)"
scenario=docs/scenarios/every-state.json
timeout 120 "$lirra" exec --scenario "$scenario" -- gst-device-monitor-1.0 Video/Source >"$out/lirra-devices.txt" 2>&1
grep -E '^\s+name\s+:' "$out/lirra-devices.txt"
for mxid in $(python3 -c 'import json,sys
for c in json.load(open(sys.argv[1]))["cameras"]:
    if c.get("status", "success") == "success": print(c["mxid"])' "$scenario"); do
  grep -q "lirra.mxid = $mxid" "$out/lirra-devices.txt" || {
    echo "gstreamer-check: the device monitor did not list $mxid" >&2
    exit 1
  }
done
echo "gstreamer-check: passed"
