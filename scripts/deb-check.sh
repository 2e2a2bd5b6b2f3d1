#!/usr/bin/env bash
# Builds the .deb (and .tar.gz) with cpack from a built folder, installs the
# .deb as a user would (apt-get resolves its dependencies), runs the
# installed lirra from /usr/bin (list, then demo), and purges the package.
#   LIRRA_BUILD_DIR  build folder (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${LIRRA_BUILD_DIR:-build}
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

(cd "$build_dir" && cpack -G "DEB;TGZ" >/dev/null)
deb=$(ls "$build_dir"/lirra_*.deb | head -n 1)
ls -l "$deb" "$build_dir"/lirra-*.tar.gz

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get install -y -qq -o DPkg::Lock::Timeout=300 "$(realpath "$deb")" >/dev/null
trap '"${sudo_cmd[@]}" apt-get purge -y -qq -o DPkg::Lock::Timeout=300 lirra >/dev/null' EXIT

unset LIRRA_SIM_SCENARIO
test "$(command -v lirra)" = /usr/bin/lirra || echo "note: lirra on PATH is $(command -v lirra)"
/usr/bin/lirra --version
/usr/bin/lirra list
man -w lirra >/dev/null 2>&1 || test -f /usr/share/man/man1/lirra.1
test -f /usr/lib/udev/rules.d/60-lirra.rules
# The product's main job from the installed package, as a new user runs it.
demo_dir=$(mktemp -d)
(cd "$demo_dir" && /usr/bin/lirra demo --seconds 2 >/dev/null && test -s demo.png)
rm -rf "$demo_dir"
echo "installed lirra demo left a snapshot"
# The GStreamer plugin, when the build has one, in GStreamer's own plugin
# folder where gst-inspect-1.0 finds it unaided.
if [ -f "$build_dir/gstreamer-1.0/libgstlirra.so" ]; then
  dpkg -L lirra | grep '/gstreamer-1.0/libgstlirra.so$'
  gst_registry=$(mktemp -d)
  GST_REGISTRY_1_0=$gst_registry/registry.bin gst-inspect-1.0 lirrasrc | sed -n '/Plugin Details/,/Version/p'
  rm -rf "$gst_registry"
fi
