#!/usr/bin/env bash
# clang-tidy (.clang-tidy) on the library, the tool and the launcher with its
# platform layer, from the compile commands of a configured build folder.
# Fails on any finding. The Objective-C++ of Sources/Platform/Apple needs the
# macOS SDK and is checked on a Mac only (clang-tidy there runs the same
# script on a Mac build folder).
#   LIRRA_BUILD_DIR  build folder with compile_commands.json (default: build;
#                    configured here when it has none)
#   LIRRA_TIDY       clang-tidy program (default: clang-tidy, clang-tidy-14)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_BUILD_DIR:-build}
tidy=${LIRRA_TIDY:-}
if [ -z "$tidy" ]; then
  for candidate in clang-tidy clang-tidy-16 clang-tidy-15 clang-tidy-14; do
    if command -v "$candidate" >/dev/null 2>&1; then tidy=$candidate; break; fi
  done
fi
[ -n "$tidy" ] || { echo "tidy: no clang-tidy (scripts/install-deps.sh clang)" >&2; exit 2; }
if [ ! -f "$build_dir/compile_commands.json" ]; then
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
mapfile -t files < <(
  ls Sources/Bridge/*.cpp Sources/Shared/*.cpp Sources/OpenLirraLauncher/*.cpp \
     Sources/Platform/*.cpp Sources/Platform/Standin/*.cpp \
     Tools/lirra/*.cpp Tools/lirra/view/*.cpp Tools/gstreamer/*.cpp 2>/dev/null |
  # Only what this build compiles (ExecEmulated.cpp, say, is the real
  # depthai-core build's): clang-tidy needs the file's own flags.
  while read -r f; do
    if grep -q "\"file\": \"$PWD/$f\"" "$build_dir/compile_commands.json"; then echo "$f"; fi
  done)
echo "clang-tidy ($("$tidy" --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1)) on ${#files[@]} files"
jobs=$(nproc 2>/dev/null || echo 2)
# Every finding is an error; the "N warnings generated" counts (warnings
# of headers outside the filter, not shown) are dropped.
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 1 "$tidy" -p "$build_dir" --quiet --warnings-as-errors='*' \
  2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
echo "clang-tidy: clean"
