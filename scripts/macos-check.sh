#!/usr/bin/env bash
# Checks the macOS build description as far as a Linux machine can: the
# project is configured for macOS (arm64 + x86_64, Apple's Mach-O rules) with
# cmake/toolchains/DarwinDescriptionCheck.cmake, nothing is compiled, and
# cmake/CheckMacosBuild.cmake reads the generated rules (compile flags, link
# lines, Info.plist, install rules). Needs clang (scripts/install-deps.sh
# clang). What it cannot check: compiling against the macOS SDK, linking
# with Apple's linker, running the launcher or the library.
#   LIRRA_MACOS_CHECK_DIR  the build folder (default: build-macos-check)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_MACOS_CHECK_DIR:-build-macos-check}
rm -rf "$build_dir"
# The generated rules are read from the Makefile generator's files.
cmake -S . -B "$build_dir" -G "Unix Makefiles" \
  --toolchain cmake/toolchains/DarwinDescriptionCheck.cmake \
  -DCMAKE_LIBRARY_ARCHITECTURE="$(gcc -print-multiarch)" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The product runs on macOS 14 or later: the binaries, the Info.plist and the
# cache must all say so.
cmake -DBUILD_DIR="$PWD/$build_dir" -DDEPLOYMENT_TARGET=14.0 -P cmake/CheckMacosBuild.cmake

# The simulated bus as macOS builds it (no umockdev), compiled and run here:
# everything builds warning-free, the suite without the USB tests passes,
# the tool has no exec and says so, and it lists the simulated camera. (Its
# compilations are the plain build's: ccache answers most of them.)
nousb_dir=${LIRRA_NO_USB_DIR:-build-no-usb}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$nousb_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRRA_USB_EMULATION=OFF -DLIRRA_WERROR=ON >/dev/null
cmake --build "$nousb_dir" -j "$jobs"
ctest --test-dir "$nousb_dir" --no-tests=error --output-on-failure -j "$jobs" --timeout 300
if ! ctest --test-dir "$nousb_dir" -N -L usb | grep -q 'Total Tests: 0$'; then
  echo "macos-check: a build without umockdev registered tests labelled usb" >&2
  exit 1
fi
lirra="$nousb_dir/bin/lirra"
if "$lirra" --help-all | grep -q -w exec; then
  echo "macos-check: the help of a build without umockdev offers exec" >&2
  exit 1
fi
set +e
exec_err=$("$lirra" exec -- true 2>&1 >/dev/null)
exec_status=$?
set -e
if [ "$exec_status" -ne 2 ] || ! grep -q "exec is not in this build" <<<"$exec_err"; then
  echo "macos-check: lirra exec without umockdev: status $exec_status, '$exec_err'" >&2
  exit 1
fi
echo "lirra exec without umockdev: $exec_err"
LIRRA_SIM_SCENARIO= "$lirra" list
echo "macos-check: the build without umockdev passes its suite; lirra has no exec"
