#!/usr/bin/env bash
# Static analysis: clang-tidy (.clang-tidy, tests/.clang-tidy) over the Linux sources through a
# build's compile database and over the Windows sources through a MinGW-w64 one (configured
# only, never built), then cppcheck (.cppcheck-suppressions) over both. Prints each finding
# as FILE:LINE:COLUMN: TOOL: MESSAGE [CHECK] and ends with their count; any finding fails.
#
#   scripts/static-analysis.sh [--build DIR] [FOLDER...]
#
# --build names a configured and built Linux build (Qt's generated headers must exist); by
# default one is made in build/analysis. FOLDERs (src/app, sim, tests/cli, ...) limit the
# analysis to the sources under them. QTC_ANALYSIS_OUT holds the Windows database and the
# raw output (default: build/analysis-out).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

BUILD=""
FOLDERS=()
while [ $# -gt 0 ]; do
  case "$1" in
  --build)
    BUILD="$(cd "$2" && pwd)"
    shift 2
    ;;
  -h | --help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  *)
    FOLDERS+=("${1%/}")
    shift
    ;;
  esac
done
[ ${#FOLDERS[@]} -gt 0 ] || FOLDERS=(src sim tools resources tests bench fuzz)

# The Windows configure needs the cross compiler and the GoogleTest sources it builds.
need_packages clang-tidy cppcheck g++-mingw-w64-x86-64-posix googletest cmake python3
OUT="${QTC_ANALYSIS_OUT:-$ROOT/build/analysis-out}"
mkdir -p "$OUT"
if [ -z "$BUILD" ]; then
  BUILD="$ROOT/build/analysis"
  echo "==> [analysis] Linux build in $BUILD"
  configure_and_build "$BUILD" -DQTC_TEST_HOOKS=ON
fi
echo "==> [analysis] Windows compile database"
cmake -S "$ROOT" -B "$OUT/windows" -DQTC_WINDOWS=ON -DQTC_TEST_HOOKS=ON >/dev/null

# sources_of DATABASE [FILTERED]: the sources of one database that lie under the chosen
# folders, one a line; FILTERED, when given, gets their entries as a database of its own.
sources_of() {
  python3 - "$1" "${2:-}" "$ROOT" "${FOLDERS[@]}" <<'PY'
import json, os, sys
db, filtered, root, folders = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
seen, kept = set(), []
for entry in json.load(open(db)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.startswith("..") or rel.startswith("build") or not path.endswith((".cpp", ".c")):
        continue
    if any(rel == f or rel.startswith(f + "/") for f in folders) and rel not in seen:
        seen.add(rel)
        kept.append(entry)
        print(rel)
if filtered:
    json.dump(kept, open(filtered, "w"))
PY
}

# clang-tidy DATABASE_DIR LOG [EXTRA_ARG...]: runs it on every chosen source of the database,
# two at a time; the findings go to LOG.
tidy() {
  local db="$1" log="$2"
  shift 2
  local extra=()
  for a in "$@"; do extra+=("--extra-arg=$a"); done
  sources_of "$db/compile_commands.json" >"$log.files"
  : >"$log"
  [ -s "$log.files" ] || return 0
  (cd "$ROOT" && xargs -P "$JOBS" -n 4 clang-tidy -p "$db" --quiet "${extra[@]}" <"$log.files" \
    >"$log" 2>"$log.err") || true
}

echo "==> [analysis] clang-tidy, Linux ($BUILD)"
tidy "$BUILD" "$OUT/tidy-linux.log"
echo "==> [analysis] clang-tidy, Windows"
# clang finds the MinGW-w64 C headers for that target but not GCC's C++ library of the posix
# thread model, which the build uses.
MINGW_CXX=/usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++
tidy "$OUT/windows" "$OUT/tidy-windows.log" --target=x86_64-w64-mingw32 \
  "-isystem$MINGW_CXX" "-isystem$MINGW_CXX/x86_64-w64-mingw32"

# cppcheck on each database's chosen sources: the project's own warnings, not its style.
check() {
  local db="$1" log="$2"
  shift 2
  mkdir -p "$log.cache"
  sources_of "$db/compile_commands.json" "$log.json" >/dev/null
  : >"$log"
  (cd "$ROOT" && cppcheck --project="$log.json" --enable=warning,performance,portability \
    --std=c++20 --inline-suppr --quiet --suppressions-list="$ROOT/.cppcheck-suppressions" \
    -j "$JOBS" --cppcheck-build-dir="$log.cache" "$@" \
    --template='{file}:{line}:{column}: cppcheck: {message} [{id}]' 2>"$log" >/dev/null) || true
}
echo "==> [analysis] cppcheck"
# The libraries' descriptions tell cppcheck what gtest's and Qt's macros and the system's
# calls do; without them every TEST is a syntax error.
check "$BUILD" "$OUT/cppcheck-linux.log" --library=googletest --library=qt --library=posix \
  -i "$BUILD"
check "$OUT/windows" "$OUT/cppcheck-windows.log" --library=googletest --library=windows \
  -D_WIN32 -DWIN32 -i "$OUT/windows"

# One line a finding, paths relative to the root; a header's finding once however many
# sources include it.
{
  grep -h -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): ' "$OUT/tidy-linux.log" "$OUT/tidy-windows.log" |
    sed -E "s#^$ROOT/##; s#: (warning|error): #: clang-tidy: #" || true
  grep -h -E '^[^ ]+:[0-9]+:[0-9]+: cppcheck: ' "$OUT/cppcheck-linux.log" "$OUT/cppcheck-windows.log" |
    sed -E "s#^$ROOT/##" || true
} | sort -u -t: -k1,1 -k2,2n -k3,3n -k4 >"$OUT/findings.txt"
# A source clang-tidy could not read is a finding too (its errors are listed above).
{ grep -h '^Error while processing' "$OUT"/tidy-*.log.err || true; } | sed 's/^/clang-tidy: /' \
  >>"$OUT/findings.txt"
cat "$OUT/findings.txt"
count="$(wc -l <"$OUT/findings.txt")"
echo "==> [analysis] $count finding(s) in ${FOLDERS[*]}"
[ "$count" -eq 0 ]
