#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, a ThreadSanitizer build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build, the Windows build under Wine, the
# firmware reader's fuzz run and the real-kernel tests in a virtual machine. Installs what it needs (Debian 12, as root).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

need_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
OUT="${QTC_TEST_BUILD:-$ROOT/build/test}"

run_suite() {
  local name="$1"
  shift
  echo "==> [$name] build"
  configure_and_build "$OUT/$name" "$@"
  echo "==> [$name] tests"
  (cd "$OUT/$name" && ctest --output-on-failure -j "$JOBS" --timeout 600)
}

run_suite plain -DQTC_SANITIZE_THREAD=OFF -DQTC_SANITIZE_ADDRESS=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DQTC_SANITIZE_THREAD=ON -DQTC_SANITIZE_ADDRESS=OFF -DQTC_BUILD_BENCHMARKS=OFF
# A waiter left pointing into a dead exchange frame shows only with fake stacks.
ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1" UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite asan -DQTC_SANITIZE_ADDRESS=ON -DQTC_SANITIZE_THREAD=OFF -DQTC_BUILD_BENCHMARKS=OFF

# The Windows build under Wine; it skips itself where it cannot run.
"$ROOT/scripts/test-windows.sh"

if [ -x "$ROOT/scripts/fuzz.sh" ]; then
  echo "==> [fuzz]"
  "$ROOT/scripts/fuzz.sh"
fi
if [ -x "$ROOT/tests/vm/run" ]; then
  echo "==> [vm]"
  "$ROOT/tests/vm/run" --build "$OUT/plain"
  # The channel's cost against hidapi and a bare loop depends on the CPU count.
  echo "==> [vm, 2 vCPUs: bench]"
  "$ROOT/tests/vm/run" --build "$OUT/plain" --cpus 2 bench
fi
echo "==> all tests passed"
