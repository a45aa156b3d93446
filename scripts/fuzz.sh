#!/bin/sh
# Short fuzz runs of every parser under AddressSanitizer and UndefinedBehaviorSanitizer
# (with checked std::array and std::span indexing): the firmware image reader, the HID
# report descriptor parser, the sysfs uevent and interface path reader, the emulator's
# scenario text, the commands' reply judges over the real channel, the traffic
# recording's reader, the update history's reader and the terminal front end's option parser.
# Each target checks properties of its results, not only crashes.
# Prints one summary line per target and exits non-zero when any target has a finding.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]    (default 40 seconds a target, every target)
#
# Builds in build-fuzz/ (or $QTC_FUZZ_BUILD) with clang-14 ($JOBS jobs; default all cores);
# installs it when missing. The seeds are fuzz/corpus/<target>/ (kept in the tree; new
# inputs go to a scratch corpus in the build folder) and, for the image reader, the
# built-in image and generated images.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QTC_FUZZ_BUILD:-$root/build-fuzz}
seconds=${1:-40}
[ $# -gt 0 ] && shift
targets=${*:-firmware_image_fuzz hid_descriptor_fuzz hidraw_sysfs_fuzz scenario_fuzz reply_judges_fuzz recording_fuzz history_fuzz cli_options_fuzz}
cxx=clang++-14

if ! command -v "$cxx" >/dev/null 2>&1 ||
   ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz.sh: installing clang-14 and libclang-rt-14-dev"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev
fi

cmake -S "$root" -B "$build" -DQTC_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER="$cxx" -DQTC_QT=OFF \
    -DQTC_BUILD_TESTS=OFF -DQTC_BUILD_BENCHMARKS=OFF >"$build.cmake.log" 2>&1 ||
    { cat "$build.cmake.log"; exit 1; }
# The image writer makes the image reader's seeds.
# shellcheck disable=SC2086
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target $targets qtc3300-fwgen

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
summary=""
for target in $targets; do
    seeds="$build/seeds/$target"
    corpus="$build/corpus/$target"
    rm -rf "$seeds" "$corpus"
    mkdir -p "$seeds" "$corpus"
    [ -d "$root/fuzz/corpus/$target" ] && cp "$root/fuzz/corpus/$target"/* "$seeds/"
    max_len=4096
    extra=""
    if [ "$target" = firmware_image_fuzz ]; then
        "$build/tools/fwgen/qtc3300-fwgen" --corpus "$seeds" >/dev/null
        cp "$root/resources/firmware.bin" "$seeds/committed-firmware.bin"
        max_len=65536
    fi
    # A recording's lines are long: a few of them need more than the default.
    [ "$target" = recording_fuzz ] && max_len=16384
    # Threads make every run look like a leak to libFuzzer's per-run check, whose scans then
    # cost most of the time; leaks are still reported at exit.
    [ "$target" = reply_judges_fuzz ] && extra="-detect_leaks=0"
    log="$build/$target.log"
    start=$(date +%s)
    status=0
    "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$build/$target-" -print_final_stats=1 $extra \
        "$corpus" "$seeds" >"$log" 2>&1 || status=$?
    took=$(( $(date +%s) - start ))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ "$status" -eq 0 ]; then
        result="no findings"
    else
        failed=1
        artifact=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
        result="FINDING (exit $status${artifact:+, input $artifact}); log $log"
        tail -40 "$log"
    fi
    line="fuzz.sh: $target: ${runs:-?} runs in ${took} s: $result"
    echo "$line"
    summary="$summary$line
"
done
echo "fuzz.sh: summary"
printf '%s' "$summary"
exit "$failed"
