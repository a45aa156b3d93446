#!/usr/bin/env bash
# The main job: builds the programs, then updates an emulated controller with the real
# program (start-up checks, the window's texts, both restarts, the download and the end at
# the new version), in real time, twice: a healthy controller, then one that drops off the
# bus in the middle of the download, so that the update retries and recovers. No hardware
# and no root needed for the runs. Installs what it needs (Debian 12, as root).
# Arguments are handed to both runs (for example --json).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_packages "${BUILD_PACKAGES[@]}"
OUT="${QTC_RUN_BUILD:-$ROOT/build/run}"
echo "==> building"
# With the test variables honoured: these runs' records are kept apart (below).
configure_and_build "$OUT" -DQTC_BUILD_TESTS=OFF -DQTC_BUILD_BENCHMARKS=OFF -DQTC_TEST_HOOKS=ON >/dev/null
CLI="$OUT/src/ui/cli/qtc3300-fwupdate-cli"
# The result file goes beside the build, not into the source tree.
RESULT="$OUT/FW_UpdateResult.txt"
# An emulated controller's updates are no part of this machine's history: the records
# (the history, and the result file by default) go beside the build too.
export QTC_TEST_RECORD_FOLDER="$OUT/records"

echo
echo "==> a whole update of an emulated controller (qtc3300-fwupdate-cli --emulate \"\")"
"$CLI" --emulate "" --yes --result-file "$RESULT" "$@"

echo
echo "==> the controller leaves the bus at block 300: the update retries and recovers"
echo "    (qtc3300-fwupdate-cli --emulate \"leave=3A01@300\")"
"$CLI" --emulate "leave=3A01@300" --yes --result-file "$RESULT" "$@"

echo
echo "==> the history of these updates (qtc3300-fwupdate-cli --history)"
"$CLI" --history
