#!/usr/bin/env bash
# Builds the libFuzzer targets (Tests/Fuzz) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz, and runs each one from its seed
# corpus for LIRRA_FUZZ_SECONDS (default 60). Prints each target's runs and
# coverage (`--build-only`: build, run nothing). A crash fails the script and leaves the input that caused it in
# fuzz-artifacts/ (with each target's log); rerun it with
#   build-fuzz/fuzz/TARGET fuzz-artifacts/TARGET-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh fuzz

build_dir=${LIRRA_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${LIRRA_FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)
targets=(fuzz_scenario fuzz_bundle fuzz_tool_options fuzz_regions fuzz_controls fuzz_firmware_codecs
         fuzz_firmware_session)

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIRRA_FUZZ=ON -DLIRRA_SANITIZE=address,undefined -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target "${targets[@]}"
# --build-only: the targets built, none run (to rerun a kept input by hand).
[ "${1:-}" = "--build-only" ] && exit 0

mkdir -p fuzz-artifacts
status=0
for target in "${targets[@]}"; do
  # New inputs go to a scratch corpus; the seeds in the repository stay as they are.
  scratch=$(mktemp -d)
  log=fuzz-artifacts/$target.log
  if "$build_dir/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="fuzz-artifacts/$target-" "$scratch" "Tests/Fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  echo "$target: $result, ${runs:-?} runs, ${coverage:-no coverage line}"
  [ "$result" = ok ] || tail -40 "$log"
  rm -rf "$scratch"
done
exit $status
