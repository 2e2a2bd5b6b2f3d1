#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when any
# of them is missing. Needs root (or sudo) only when something is missing.
# Extra groups for single CI steps, named as arguments:
#   fuzz        clang and its libFuzzer runtime (scripts/fuzz.sh)
#   valgrind    valgrind (scripts/memcheck.sh)
#   clang       clang, clang-tidy and clang-format (the module map test,
#               scripts/tidy.sh, scripts/format.sh, scripts/macos-check.sh)
#   realdepthai what a build against the real depthai-core 2.32 links with
#               (-DLIRRA_DEPTHAI=system, its prefix in CMAKE_PREFIX_PATH),
#               and what scripts/real-stack.sh compares pictures with
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils ccache
  libusb-1.0-0-dev umockdev libumockdev-dev
  nlohmann-json3-dev libplist-dev libcli11-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  help2man dpkg-dev file python3
  libboost-dev libturbojpeg0-dev chromium
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
)
# gstreamer-1.0.pc names libunwind.pc, which libunwind-dev ships. Debian
# may have met libgstreamer1.0-dev's need with LLVM's libunwind-NN-dev
# instead (it conflicts with libunwind-dev and ships no .pc): that machine
# keeps it, and the build leaves the GStreamer plugin out, saying why.
if ! dpkg-query -W -f='${Package} ${Status}\n' 'libunwind-*-dev' 2>/dev/null | grep -q "install ok installed"; then
  packages+=(libunwind-dev)
fi
# lirra view's browser test runs on Node.js; a machine that already has node
# and npm (from any source) keeps them.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang libclang-rt-dev) ;;
    valgrind) packages+=(valgrind) ;;
    clang) packages+=(clang clang-tidy clang-format) ;;
    realdepthai) packages+=(libspdlog-dev libfmt-dev libarchive-dev libbz2-dev zlib1g-dev liblzma-dev python3-pil
                            libfp16-dev) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser test's npm packages, exactly as the lockfile pins them.
browser_dir="$(cd "$(dirname "$0")/../Tests/Browser" && pwd)"
if [ ! -d "$browser_dir/node_modules/puppeteer-core" ] || \
   [ "$browser_dir/package-lock.json" -nt "$browser_dir/node_modules/.package-lock.json" ]; then
  echo "Installing the browser test's npm packages"
  (cd "$browser_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
