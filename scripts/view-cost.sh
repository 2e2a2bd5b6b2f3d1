#!/usr/bin/env bash
# CPU cost of 'lirra view' per frame on the simulated camera, with 0, 1 and
# 10 pages connected (Node.js WebSocket clients that report a picture shown
# 960 x 540, as a tab on a laptop screen does, and acknowledge each picture
# as the page does), at 1080p and 4K. Prints the whole process's CPU time
# per frame, the copy-and-encode share, encodes per frame, the size encoded
# and each picture's delivery (from the frame pump's hand-over until the
# page has it whole): mean and 99th percentile over the run. Not a test:
# run by hand on a quiet machine (figures move with the load).
#   scripts/view-cost.sh [build-dir] [seconds-per-case] [display-width]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
display=${3:-960}
tool="$build/bin/lirra"
clk=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
stat_field() { sed -n "s/.*\"$2\":\([0-9.e+-]*\).*/\1/p" <<<"$1"; }

# The delivery buckets' counts ("deliveryCounts") and upper ends, as lists.
stat_list() { sed -n "s/.*\"$2\":\[\([^]]*\)\].*/\1/p" <<<"$1"; }
# The 99th percentile (ms) of the deliveries between two readings: the
# upper end of the bucket that reaches it.
delivery_p99() {
  awk -v a="$(stat_list "$1" deliveryCounts)" -v b="$(stat_list "$2" deliveryCounts)" \
      -v e="$(stat_list "$2" deliveryBucketEndsMs)" 'BEGIN{
    n = split(b, cb, ","); split(a, ca, ","); split(e, ends, ",")
    for (i = 1; i <= n; i++) { d[i] = cb[i] - ca[i]; total += d[i] }
    if (total == 0) { print "-"; exit }
    for (i = 1; i <= n; i++) { seen += d[i]; if (seen >= 0.99 * total) { printf "%.1f", ends[i]; exit } }
  }'
}

# One page: the socket, its display size, each picture acknowledged.
page_js='const ws = new WebSocket(process.argv[1]); ws.binaryType = "arraybuffer";
ws.onopen = () => ws.send(JSON.stringify({display: {width: +process.argv[2], height: Math.round(process.argv[2] * 9 / 16)}}));
ws.onmessage = (m) => { if (typeof m.data !== "string") ws.send("{\"received\":1}"); };'

printf '%-6s %-8s %10s %14s %14s %12s %10s %14s %14s\n' size viewers fps "cpu ms/frame" "encode ms/frm" "encodes/frm" encoded "delivery ms" "delivery p99"
for scale in 1/2 1/1; do
  size=$([ "$scale" = 1/2 ] && echo 1080p || echo 4K)
  log=$(mktemp)
  scale_args=()
  [ "$scale" = 1/2 ] && scale_args=(--isp-scale 1/2)
  LIRRA_SIM_SCENARIO= "$tool" view --port 0 "${scale_args[@]}" >"$log" 2>&1 &
  pid=$!
  url=""
  for _ in $(seq 1 300); do
    url=$(grep -o 'http://[^ ]*' "$log" | head -1 || true)
    grep -q "first frame" "$log" && [ -n "$url" ] && break
    sleep 0.1
  done
  base=${url%%/\?*}
  token=${url##*token=}
  sleep 2  # let automatic modes settle
  for viewers in 0 1 10; do
    readers=()
    for _ in $(seq 1 "$viewers"); do
      node --experimental-websocket --no-warnings -e "$page_js" "${base/http:/ws:}/socket?token=$token" "$display" &
      readers+=($!)
    done
    sleep 1
    s0=$(curl -s "$base/api/stats?token=$token")
    t0=$(cpu_ticks "$pid")
    sleep "$seconds"
    s1=$(curl -s "$base/api/stats?token=$token")
    t1=$(cpu_ticks "$pid")
    for r in "${readers[@]}"; do
      kill "$r" 2>/dev/null || true
      wait "$r" 2>/dev/null || true
    done
    frames=$(( $(stat_field "$s1" framesSeen) - $(stat_field "$s0" framesSeen) ))
    encodes=$(( $(stat_field "$s1" framesEncoded) - $(stat_field "$s0" framesEncoded) ))
    enc=$(awk -v a="$(stat_field "$s0" encodeCpuSeconds)" -v b="$(stat_field "$s1" encodeCpuSeconds)" 'BEGIN{print b-a}')
    copy=$(awk -v a="$(stat_field "$s0" copyCpuSeconds)" -v b="$(stat_field "$s1" copyCpuSeconds)" 'BEGIN{print b-a}')
    encoded="$(stat_field "$s1" encodedWidth)x$(stat_field "$s1" encodedHeight)"
    sent=$(( $(stat_field "$s1" deliveries) - $(stat_field "$s0" deliveries) ))
    delivery=$(awk -v a="$(stat_field "$s0" deliverySeconds)" -v b="$(stat_field "$s1" deliverySeconds)" 'BEGIN{print b-a}')
    p99=$(delivery_p99 "$s0" "$s1")
    awk -v size="$size" -v v="$viewers" -v f="$frames" -v s="$seconds" -v t="$((t1 - t0))" -v clk="$clk" -v e="$enc" -v c="$copy" -v n="$encodes" -v w="$encoded" \
      -v d="$delivery" -v m="$sent" -v p="$p99" \
      'BEGIN{printf "%-6s %-8s %10.1f %14.2f %14.2f %12.2f %10s %14s %14s\n", size, v, f/s, f ? t*1000/clk/f : 0, f ? (e+c)*1000/f : 0, f ? n/f : 0, (n ? w : "-"), (m ? sprintf("%.1f", d*1000/m) : "-"), p}'
  done
  kill -INT "$pid"
  wait "$pid" || true
  rm -f "$log"
done
