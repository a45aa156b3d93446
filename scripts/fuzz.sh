#!/bin/sh
# Short fuzz run of the firmware image reader under AddressSanitizer and
# UndefinedBehaviorSanitizer. Exits non-zero on a finding.
#
#   scripts/fuzz.sh [RUNS]        (default 50000 runs, at most 30 seconds)
#
# Builds in build-fuzz/ (or $QTC_FUZZ_BUILD) with clang-14; installs it when missing.
# The seed corpus is the built-in image and the small test images of both formats.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QTC_FUZZ_BUILD:-$root/build-fuzz}
runs=${1:-50000}
cxx=clang++-14

if ! command -v "$cxx" >/dev/null 2>&1 ||
   ! ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "fuzz.sh: installing clang-14 and libclang-rt-14-dev"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev
fi

mkdir -p "$build"
flags="-std=c++20 -O1 -g -fno-omit-frame-pointer -I$root/src"

# The reader and the report need only the standard library: compiled on their own.
$cxx $flags -I"$root/tools/fwimage" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    "$root/fuzz/firmware_image_fuzz.cpp" "$root/src/firmware/firmware_image.cpp" \
    "$root/tools/fwimage/image_report.cpp" -o "$build/firmware_image_fuzz"

# The corpus writer (no sanitizers needed).
$cxx $flags -I"$root/tools/fwgen" \
    "$root/tools/fwgen/main.cpp" "$root/tools/fwgen/image_writer.cpp" \
    "$root/src/firmware/firmware_image.cpp" -o "$build/qtc3300-fwgen"

seeds="$build/seeds"
corpus="$build/corpus"
rm -rf "$seeds" "$corpus"
mkdir -p "$seeds" "$corpus"
"$build/qtc3300-fwgen" --corpus "$seeds"
cp "$root/resources/firmware.bin" "$seeds/committed-firmware.bin"

# New inputs go to the scratch corpus; the seeds stay as they are.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/firmware_image_fuzz" -runs="$runs" -max_total_time=30 -max_len=65536 \
    -artifact_prefix="$build/" -print_final_stats=1 "$corpus" "$seeds"
echo "fuzz.sh: no findings"
