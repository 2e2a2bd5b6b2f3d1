#!/usr/bin/env bash
# The README's GStreamer pipelines, run as the README prints them, on the
# camera bus of `lirra exec` (the simulated bus; in the build against the
# real depthai-core, the emulated USB cameras). Each pipeline is read from
# the README itself, so what it prints is what runs:
#   - the viewing pipelines, under Xvfb: a picture reached the sink;
#   - the MP4 recording, stopped with Ctrl-C (SIGINT, -e): a playable file
#     of H.264 tagged BT.601;
#   - the RTP sender with its receiver on this machine: the receiver decodes;
#   - the device monitor: it lists the camera;
#   - the OpenCV lines: a 1280x720 BGR frame.
# The loopback device needs a kernel module and root; it is left out. A
# pipeline whose elements are not installed is skipped and said so
# (`bash scripts/install-deps.sh pipelines` installs them all).
#   LIRRA_BUILD_DIR  build folder (default: build); logs go to its
#                    artifacts/pipelines folder.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_BUILD_DIR:-build}
lirra=$PWD/$build_dir/bin/lirra
out=$PWD/$build_dir/artifacts/pipelines
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The caller (gstreamer-check.sh) points GStreamer at the built plugin.
: "${GST_PLUGIN_PATH_1_0:?set GST_PLUGIN_PATH_1_0 to the built plugin folder}"

# The README's commands: continuation lines joined, comments dropped.
readme_block() {  # $1: the line the block follows; $2: the fence's language
  python3 - "$1" "$2" <<'EOF'
import sys
after, lang = sys.argv[1], sys.argv[2]
lines = open("README.md", encoding="utf-8").read().split("\n")
start = next(i for i, l in enumerate(lines) if l.startswith(after))
begin = next(i for i in range(start, len(lines)) if lines[i] == "```" + lang)
end = next(i for i in range(begin + 1, len(lines)) if lines[i] == "```")
joined, current = [], ""
for line in lines[begin + 1:end]:
    if line.startswith("#") or not line.strip():
        continue
    current += line[:-1] if line.endswith("\\") else line
    if not line.endswith("\\"):
        joined.append(current)
        current = ""
print("\n".join(joined) if lang == "sh" else "\n".join(lines[begin + 1:end]))
EOF
}

has_elements() {
  local e
  for e in "$@"; do gst-inspect-1.0 "$e" >/dev/null 2>&1 || { echo "   skipped: no element $e"; return 1; }; done
}

# Each command runs inside `lirra exec` (and, for a window, Xvfb), for
# $2 seconds, then gets Ctrl-C; gst-launch's -m shows its messages.
run_for() {  # $1 log name, $2 seconds, $3 command
  local cmd=${3/gst-launch-1.0 /gst-launch-1.0 -m }
  (cd "$work" && timeout 300 "$lirra" exec -- xvfb-run -a sh -c "timeout --preserve-status -s INT $2 $cmd") \
    >"$out/$1.log" 2>&1 || true
}

failed=0
fail() {
  echo "gstreamer-pipelines: $1 (log: $out/$2.log)" >&2
  failed=1
}
# A frame reached the sinks: the pipeline's async-done, which a sink
# behind a live source posts when its first buffer arrives; and no error.
shown() {  # $1 log name
  grep -q 'from element "pipeline0" (async-done)' "$out/$1.log" && ! grep -q '^ERROR' "$out/$1.log"
}

if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "gstreamer-pipelines: skipped (no xvfb-run: bash scripts/install-deps.sh pipelines)"
  exit 0
fi
mapfile -t commands < <(readme_block "The pipelines a user wants first" sh)
n=0
for cmd in "${commands[@]}"; do
  case "$cmd" in
    *modprobe* | *v4l2sink*) continue ;;
  esac
  n=$((n + 1))
  name=pipeline-$n
  echo "== $cmd"
  case "$cmd" in
    *udpsrc*) ;;  # the receiver runs with its sender
    *udpsink*)
      receiver=$(printf '%s\n' "${commands[@]}" | grep -m1 udpsrc)
      has_elements x264enc rtph264pay avdec_h264 autovideosink || continue
      (cd "$work" && timeout 120 xvfb-run -a sh -c \
        "timeout --preserve-status -s INT 25 ${receiver/gst-launch-1.0 /gst-launch-1.0 -m }") \
        >"$out/$name-receiver.log" 2>&1 &
      receiving=$!
      run_for "$name" 15 "$cmd"
      wait "$receiving" || true
      shown "$name-receiver" || fail "the RTP receiver showed no picture" "$name-receiver"
      ;;
    *mp4mux*)
      has_elements x264enc h264parse mp4mux || continue
      run_for "$name" 12 "$cmd"
      info=$(gst-discoverer-1.0 -v "$work/clip.mp4" 2>&1 || true)
      echo "$info" >"$out/$name-clip.txt"
      if ! grep -q 'video/x-h264' <<<"$info" || ! grep -q 'colorimetry=(string)bt601' <<<"$info"; then
        fail "clip.mp4 is not H.264 tagged bt601" "$name"
      fi
      ;;
    gst-device-monitor-1.0*)
      (cd "$work" && timeout 300 "$lirra" exec -- sh -c "timeout --preserve-status -s INT 8 $cmd") \
        >"$out/$name.log" 2>&1 || true
      grep -q 'lirra.mxid = ' "$out/$name.log" || fail "the device monitor listed no camera" "$name"
      ;;
    gst-launch-1.0*)
      has_elements autovideosink || continue
      run_for "$name" 10 "$cmd"
      shown "$name" || fail "no picture reached the sink" "$name"
      ;;
    *) fail "no check for: $cmd" "$name" ;;
  esac
done

echo "== OpenCV"
# Debian's python3-opencv is Debian's python3's.
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import cv2' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -n "$python" ]; then
  {
    readme_block "From OpenCV" python
    echo 'assert ok and frame.shape == (720, 1280, 3), (ok, None if frame is None else frame.shape)'
    echo 'print("   OpenCV read a", frame.shape, "frame")'
  } >"$work/opencv.py"
  (cd "$work" && timeout 300 "$lirra" exec -- "$python" opencv.py) >"$out/opencv.log" 2>&1 || fail "OpenCV read no frame" opencv
  grep '^   OpenCV' "$out/opencv.log" || true
else
  echo "   skipped: no python3-opencv"
fi
[ "$failed" = 0 ] || exit 1
echo "gstreamer-pipelines: passed"
