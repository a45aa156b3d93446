#!/usr/bin/env bash
# The Windows build and its tests: cross-compiles with MinGW-w64 (-DQTC_WINDOWS=ON) and
# runs the test programs under Wine in a fresh prefix. Where the packages are missing and
# cannot be installed (not root, no apt-get), it says so and skips: it never fails CI for
# want of Wine.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 googletest cmake make xvfb xauth imagemagick
  nsis)
OUT="${QTC_TEST_BUILD:-$ROOT/build/test}/windows"

missing=()
for p in "${WINDOWS_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] && { [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; }; then
  echo "==> [windows] skipped: missing ${missing[*]} (install them to run the Windows tests)"
  exit 0
fi
need_packages "${WINDOWS_PACKAGES[@]}"

echo "==> [windows] build"
# The tests keep the program's records in folders of their own (QTC_TEST_RECORD_FOLDER).
configure_and_build "$OUT/build" -DQTC_WINDOWS=ON -DQTC_TEST_HOOKS=ON
cmake --build "$OUT/build" --target installer

# A prefix of its own, made fresh: no state from an earlier run.
find_wine
export QTC_WINEPREFIX="$OUT/prefix"
echo "==> [windows] wine prefix"
make_wine_prefix "$QTC_WINEPREFIX"

echo "==> [windows] tests"
status=0
# The window's tests need a display; the X server goes once Wine's server has gone.
start_xvfb "$OUT/xvfb.log"
CTEST_XVFB=$XVFB_PID
trap '[ -n "${CTEST_XVFB:-}" ] && kill "$CTEST_XVFB" 2>/dev/null || true' EXIT
# Wine's server, its services and its desktop started here, on no test's output: the first
# test to start them would otherwise hand them its output pipe, and ctest would count that
# test as running (and holding one of its slots) until the last Wine program had ended.
"$WINESERVER" -p </dev/null >/dev/null 2>&1
timeout 120 "$WINE" wineboot </dev/null >/dev/null 2>&1
timeout 60 "$WINE" rundll32.exe user32.dll,MessageBeep </dev/null >/dev/null 2>&1 || true
(cd "$OUT/build" && ctest --output-on-failure -j "$TEST_JOBS" --timeout 600) | tee "$OUT/ctest.log" || status=1
# Back to a server that ends with its last program: the installer's check waits for that.
timeout 60 "$WINESERVER" -k >/dev/null 2>&1 || true
# A test skipped for want of what this script provides is a failure here.
if grep -q "(Skipped)" "$OUT/ctest.log"; then
  echo "==> [windows] tests were skipped:"
  grep "(Skipped)" "$OUT/ctest.log"
  status=1
fi
# The terminal front end through a whole emulated update, on plain lines (output is a file).
echo "==> [windows] the terminal front end"
CLI="$OUT/build/src/ui/cli/qtc3300-fwupdate-cli.exe"
cli_status=0
(cd "$OUT" && timeout 300 "$WINE" "$CLI" --emulate "" --time-scale 20 \
  --result-file cli-result.txt </dev/null >cli.log 2>&1) || cli_status=$?
if [ $cli_status -ne 0 ] || ! grep -q "^Erase Finish!" "$OUT/cli.log" ||
  ! grep -q "^Download : 100 %" "$OUT/cli.log" ||
  ! grep -q "^Firmware update finished: " "$OUT/cli.log"; then
  echo "==> [windows] the terminal front end's update failed (exit $cli_status):"
  tail -20 "$OUT/cli.log"
  status=1
fi
# --all: two emulated controllers at once, each line marked with its place, the summary.
cli_status=0
(cd "$OUT" && timeout 300 "$WINE" "$CLI" --all --emulate "place=a;version=1.213,place=b" \
  --time-scale 20 </dev/null >cli-all.log 2>&1) || cli_status=$?
if [ $cli_status -ne 0 ] || ! grep -q "^\[a\] Erase Finish!" "$OUT/cli-all.log" ||
  ! grep -q "^\[b\] Warning: The current firmware version is newer" "$OUT/cli-all.log" ||
  ! grep -q "^2 controllers: 1 updated, 1 already current, 0 failed." "$OUT/cli-all.log"; then
  echo "==> [windows] the terminal front end's --all failed (exit $cli_status):"
  tail -20 "$OUT/cli-all.log"
  status=1
fi
cli_status=0
timeout 120 "$WINE" "$CLI" --no-such-option </dev/null >/dev/null 2>&1 || cli_status=$?
if [ $cli_status -ne 5 ]; then
  echo "==> [windows] a bad argument of the terminal front end gave $cli_status, not 5"
  status=1
fi
# Ctrl-C (Wine hands SIGINT to the console control handler) while the page waits for the
# controller: it closes as the operator's close does.
timeout 120 "$WINE" "$CLI" --emulate "restart=600s" --time-scale 10 --json \
  </dev/null >"$OUT/cli-ctrlc.log" 2>&1 &
guard=$!
for _ in $(seq 1 240); do
  grep -q "Wait device response: 1 secs" "$OUT/cli-ctrlc.log" 2>/dev/null && break
  sleep 0.5
done
child="$(pgrep -P "$guard" || true)"
[ -n "$child" ] && kill -INT "$child"
cli_status=0
wait "$guard" || cli_status=$?
if [ $cli_status -ne 130 ] ||
  ! tail -1 "$OUT/cli-ctrlc.log" | grep -q '^{"event":"outcome","status":130,"outcome":"closed"'; then
  echo "==> [windows] Ctrl-C of the terminal front end gave $cli_status:"
  tail -5 "$OUT/cli-ctrlc.log"
  status=1
fi
# A second Ctrl-C during the download ends the program at once and leaves the update's
# entry in the history: stopped, in the boot loader, 130.
STOP_RECORDS="$OUT/stop-records"
rm -rf "$STOP_RECORDS"
QTC_TEST_RECORD_FOLDER="$STOP_RECORDS" timeout 120 "$WINE" "$CLI" \
  --emulate "slowreply=3A01,slowby=10ms" --json </dev/null >"$OUT/cli-stop.log" 2>&1 &
guard=$!
for _ in $(seq 1 240); do
  grep -q '"label":"download","text":" 5 %"' "$OUT/cli-stop.log" 2>/dev/null && break
  sleep 0.5
done
child="$(pgrep -P "$guard" || true)"
[ -n "$child" ] && kill -INT "$child"
for _ in $(seq 1 120); do
  grep -q "Closing when the current step ends" "$OUT/cli-stop.log" 2>/dev/null && break
  sleep 0.5
done
[ -n "$child" ] && kill -INT "$child"
cli_status=0
wait "$guard" || cli_status=$?
stop_history="$(QTC_TEST_RECORD_FOLDER="$STOP_RECORDS" timeout 120 "$WINE" "$CLI" --history --json \
  </dev/null 2>/dev/null | tr -d '\r')"
if [ $cli_status -ne 130 ] || [ "$(printf '%s\n' "$stop_history" | grep -c .)" -ne 1 ] ||
  ! printf '%s' "$stop_history" |
  grep -q '"outcome":"stopped","exit_status":130,"left":"Stopped during the download: the controller is in its boot loader'; then
  echo "==> [windows] a second Ctrl-C gave $cli_status, and the history:"
  printf '%s\n' "$stop_history"
  tail -3 "$OUT/cli-stop.log"
  status=1
fi
# The installer, silently as fleet tools run it: both programs, the Start menu entry and
# the entry in the list of programs; then the uninstaller, silently, takes them all away.
echo "==> [windows] the installer's silent install and uninstall"
SETUP="$(ls "$OUT/build"/qtc3300-fwupdate-*-win64-setup.exe | head -1)"
INSTALLED="$WINEPREFIX/drive_c/qtc-installed"
MENU="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/QTC3300 FWUpdate"
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QTC3300 FWUpdate'
installer_status=0
rm -rf "$INSTALLED"
timeout 120 "$WINE" "$SETUP" /S '/D=C:\qtc-installed' >/dev/null 2>&1 || installer_status=$?
for f in qtc3300-fwupdate.exe qtc3300-fwupdate-cli.exe uninstall.exe; do
  [ -f "$INSTALLED/$f" ] || { echo "==> [windows] not installed: $f"; installer_status=1; }
done
[ -f "$MENU/QTC3300 FWUpdate.lnk" ] || { echo "==> [windows] no Start menu entry"; installer_status=1; }
timeout 60 "$WINE" reg query "$UNINSTALL_KEY" /v QuietUninstallString 2>/dev/null |
  grep -q 'uninstall.exe" /S' || { echo "==> [windows] not in the list of programs"; installer_status=1; }
installed_version="$(timeout 60 "$WINE" 'C:\qtc-installed\qtc3300-fwupdate-cli.exe' --version \
  </dev/null 2>/dev/null | tr -d '\r')"
echo "    installed: $installed_version"
# The uninstaller runs from a copy of itself in the temporary folder: waited for through
# Wine's server.
timeout 120 "$WINE" 'C:\qtc-installed\uninstall.exe' /S >/dev/null 2>&1 || installer_status=$?
timeout 120 "$WINESERVER" -w || installer_status=$?
if [ -e "$INSTALLED" ] || [ -e "$MENU" ] ||
  timeout 60 "$WINE" reg query "$UNINSTALL_KEY" >/dev/null 2>&1; then
  echo "==> [windows] the uninstaller left something behind:"
  ls -R "$INSTALLED" "$MENU" 2>/dev/null || true
  installer_status=1
fi
if [ $installer_status -ne 0 ] || [ -z "$installed_version" ]; then
  echo "==> [windows] the installer failed"
  status=1
else
  echo "    silent install and uninstall: passed"
fi
timeout 60 "$WINESERVER" -k >/dev/null 2>&1 || true
kill "$CTEST_XVFB" 2>/dev/null || true
CTEST_XVFB=""
unset DISPLAY
# The window on an X server of its own, through a whole emulated update.
echo "==> [windows] the window's smoke test"
QTC_WIN32_BUILD="$OUT/build" timeout 300 "$ROOT/scripts/screenshot-win32.sh" \
  "$OUT/screenshot-win32.png" || status=1
summary="$(grep -E 'tests passed' "$OUT/ctest.log" | tail -1)"
if [ $status -ne 0 ]; then
  echo "==> [windows] FAILED: ${summary:-no summary}"
  exit 1
fi
echo "==> [windows] under Wine: $summary"
