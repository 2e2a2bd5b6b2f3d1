#!/usr/bin/env bash
# clang-format on the project's C, C++ and Objective-C++ sources (.clang-format
# at the top; Sources/SimulatedDepthai has its own, which keeps depthai-core's
# layout). Rewrites the files in place.
#   scripts/format.sh           format every file
#   scripts/format.sh --check   change nothing; list the files that would
#                               change and fail when there is any
#   scripts/format.sh FILE...   format only these files
#   LIRRA_CLANG_FORMAT          clang-format program (default: clang-format,
#                               clang-format-14)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
format=${LIRRA_CLANG_FORMAT:-}
if [ -z "$format" ]; then
  for candidate in clang-format clang-format-16 clang-format-15 clang-format-14; do
    if command -v "$candidate" >/dev/null 2>&1; then format=$candidate; break; fi
  done
fi
[ -n "$format" ] || { echo "format: no clang-format (scripts/install-deps.sh clang)" >&2; exit 2; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  # Tracked sources only: build folders, node_modules and fuzz corpora never.
  mapfile -t files < <(git ls-files -- '*.c' '*.h' '*.cpp' '*.hpp' '*.mm' '*.m' |
                       grep -v -E '(^|/)(node_modules|corpus)/')
fi

if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$format" -i --style=file
  exit 0
fi
changed=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "needs formatting: $f"
    changed=$((changed + 1))
  fi
done
if [ $changed -gt 0 ]; then
  echo "format: $changed of ${#files[@]} files differ from .clang-format (run scripts/format.sh)" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format wants them"
