#!/usr/bin/env bash
# The main job as far as it exists: builds the programs, shows the built-in firmware image
# and this machine's HID interfaces, then runs a whole programming pass against an
# emulated controller. Installs what it needs (Debian 12, as root).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
OUT="${QTC_RUN_BUILD:-$ROOT/build/run}"
echo "==> building"
configure_and_build "$OUT" -DQTC_BUILD_TESTS=OFF -DQTC_BUILD_BENCHMARKS=OFF >/dev/null

echo
echo "==> the built-in firmware image (qtc3300-fwimage info)"
"$OUT/tools/fwimage/qtc3300-fwimage" info

echo
echo "==> this machine's HID interfaces (qtc3300-hidlist)"
"$OUT/tools/hidlist/qtc3300-hidlist"

echo
echo "==> a programming pass against an emulated controller (qtc3300-simdemo ${*})"
"$OUT/tools/simdemo/qtc3300-simdemo" "$@"
