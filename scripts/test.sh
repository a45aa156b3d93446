#!/usr/bin/env bash
# Builds everything and runs every test: the plain build and its static analysis, a
# ThreadSanitizer build, an AddressSanitizer+UndefinedBehaviorSanitizer build, the Windows
# build under Wine, the parsers' fuzz runs, the Ansible rollout over test hosts and the
# real-kernel tests in a virtual machine; builds (only) Release, with clang and on the null
# platform; builds the Debian packages twice with Debian's flags, checks them with lintian
# and the programs with hardening-check, and installs them into a fresh Debian 12 root.
# Installs what it needs (Debian 12, as root).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# Each stage's line says when it began, in minutes of the whole run.
stage() { printf '==> %s  (at %d:%02d)\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
OUT="${QTC_TEST_BUILD:-$ROOT/build/test}"
# Here, and only here, a warning fails the build.
export QTC_WERROR=ON

run_suite() {
  local name="$1"
  shift
  stage "[$name] build"
  configure_and_build "$OUT/$name" "$@"
  stage "[$name] tests"
  (cd "$OUT/$name" && ctest --output-on-failure -j "$TEST_JOBS" --timeout 600)
}

# The suites' builds honour the test variables (QTC_TEST_HOOKS); the builds below, and the
# package, do not.
run_suite plain -DQTC_SANITIZE_THREAD=OFF -DQTC_SANITIZE_ADDRESS=OFF -DQTC_TEST_HOOKS=ON

# The Ansible collection's tests and a rollout over 20 test hosts, on the plain build.
"$ROOT/scripts/fleet-test.sh" "$OUT/plain" 20

# clang-tidy and cppcheck over what ships and the emulator, Linux and Windows sources (a
# MinGW-w64 compile database, configured only); a finding fails. The tests' own sources (half
# the translation units, and their looser rules) are left to a run by hand:
# scripts/static-analysis.sh --build DIR tests bench fuzz.
stage "[analysis] clang-tidy and cppcheck"
QTC_ANALYSIS_OUT="$OUT/analysis" "$ROOT/scripts/static-analysis.sh" --build "$OUT/plain" \
  src sim tools resources

# ---- builds as a packager and another compiler make them; building only, the plain build
# ran the tests. Each build's programs must have the protections of Debian's hardening.
# Not control-flow protection: Debian 12's C start files lack its marking, so no program
# linked there has it, whatever it is compiled with.
need_packages clang devscripts
HARDENING_CHECK=(hardening-check --nocfprotection)
hardening() {
  local dir="$1"
  "${HARDENING_CHECK[@]}" --quiet "$dir"/src/ui/cli/qtc3300-fwupdate-cli "$dir"/src/ui/qt/qtc3300-fwupdate \
    "$dir"/tools/hidlist/qtc3300-hidlist "$dir"/tools/fwimage/qtc3300-fwimage
}
stage "[release] build only"
configure_and_build "$OUT/release" -DCMAKE_BUILD_TYPE=Release
hardening "$OUT/release"
# Debian's flags (dpkg-buildflags, build type None, warnings as errors) are the package
# build's below, which builds what ships; its programs' hardening is checked there.
stage "[clang] build only"
configure_and_build "$OUT/clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
hardening "$OUT/clang"
stage "[null-platform] build only (every seam doing nothing; no Linux source linked)"
configure_and_build "$OUT/null-platform" -DQTC_NULL_PLATFORM=ON
if find "$OUT/null-platform" -name '*.o' -path '*/linux/*' | grep -q .; then
  echo "the null platform build compiled a Linux source" >&2
  exit 1
fi

# ---- the Debian packages (debhelper), built twice in two folders and compared byte for
# byte; lintian --pedantic -I lists nothing but what check-packages.sh explains; then
# installed into a fresh Debian 12 root, run as root and as a new user, and purged.
stage "[package] dpkg-buildpackage twice, compared; lintian; the package checks"
"$ROOT/scripts/build-debs.sh" --twice "$OUT/debs"
"$ROOT/scripts/check-packages.sh" "$OUT/debs"
# The packaged terminal front end (a build without the test hooks) deaf to the test
# variables.
PKG_ROOT="$(mktemp -d)"
dpkg-deb -x "$(ls "$OUT"/debs/qtc3300-fwupdate-cli_*.deb)" "$PKG_ROOT"
"$ROOT/scripts/check-no-test-hooks.sh" "$PKG_ROOT"/usr/bin/qtc3300-fwupdate-cli || { rm -rf "$PKG_ROOT"; exit 1; }
rm -rf "$PKG_ROOT"
stage "the packaged qtc3300-fwupdate-cli honours no test variable"
stage "[package] a fresh Debian 12 root"
"$ROOT/scripts/deb-check.sh" "$OUT/debs"

# The sanitizers' builds at -O1 with line tables only, as their documentation suggests: the
# reports keep their files and lines, and the builds take half the time of -O2 -g.
SANITIZER_LEVEL=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DQTC_SANITIZE_THREAD=ON -DQTC_SANITIZE_ADDRESS=OFF -DQTC_BUILD_BENCHMARKS=OFF \
  -DQTC_TEST_HOOKS=ON "${SANITIZER_LEVEL[@]}"
# A waiter left pointing into a dead exchange frame shows only with fake stacks.
ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1" UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite asan -DQTC_SANITIZE_ADDRESS=ON -DQTC_SANITIZE_THREAD=OFF -DQTC_BUILD_BENCHMARKS=OFF \
  -DQTC_TEST_HOOKS=ON "${SANITIZER_LEVEL[@]}"

# The Windows build under Wine; it skips itself where it cannot run.
"$ROOT/scripts/test-windows.sh"

if [ -x "$ROOT/scripts/fuzz.sh" ]; then
  stage "[fuzz]"
  # A short run a target on top of the corpus in the tree: a smoke test, not a campaign.
  "$ROOT/scripts/fuzz.sh" "${QTC_FUZZ_SECONDS:-20}"
fi
if [ -x "$ROOT/tests/vm/run" ]; then
  stage "[vm]"
  "$ROOT/tests/vm/run" --build "$OUT/plain"
  # The channel's cost against hidapi and a bare loop depends on the CPU count.
  stage "[vm, 2 vCPUs: bench]"
  "$ROOT/tests/vm/run" --build "$OUT/plain" --cpus 2 bench
fi
stage "all tests passed"
