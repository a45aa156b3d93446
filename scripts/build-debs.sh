#!/usr/bin/env bash
# Builds the Debian packages with debhelper (dpkg-buildpackage -b) from a copy of the tree in
# OUT/build, and leaves them in OUT: qtc3300-fwupdate-cli, qtc3300-fwupdate and their
# -dbgsym packages. With --twice, builds them again from a second copy in a folder of
# another name and depth, with other file times, time zone, locale and umask, and fails
# unless every package is the same byte for byte.
#   scripts/build-debs.sh [--twice] OUT
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TWICE=0
if [ "${1:-}" = "--twice" ]; then
  TWICE=1
  shift
fi
OUT="${1:?usage: build-debs.sh [--twice] OUT}"
need_packages "${BUILD_PACKAGES[@]}" debhelper
JOBS="${QTC_JOBS:-$JOBS}"

# copy_tree DIR: the tracked files (and new ones not ignored) of the work tree, nothing of
# the builds lying in it.
copy_tree() {
  mkdir -p "$1"
  (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
    tar --null -T - -cf -) | tar -xf - -C "$1"
}

# build_in DIR [TIME]: the packages built in DIR/qtc3300-fwupdate from the one snapshot of
# the tree, left in DIR; with TIME, every source file gets that time. QTC_BUILD_ENV (words
# NAME=VALUE) is the build's environment besides.
build_in() {
  local dir="$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  cp -a "$OUT/source" "$dir/qtc3300-fwupdate"
  [ -z "${2:-}" ] || find "$dir/qtc3300-fwupdate" -exec touch -h -d "$2" {} +
  (cd "$dir/qtc3300-fwupdate" &&
    env ${QTC_BUILD_ENV:-} DEB_BUILD_OPTIONS="parallel=$JOBS" QTC_WERROR="${QTC_WERROR:-OFF}" \
      dpkg-buildpackage -b -uc -us >"$dir/build.log" 2>&1) ||
    { tail -40 "$dir/build.log"; echo "error: dpkg-buildpackage failed (log: $dir/build.log)" >&2; exit 1; }
}

rm -rf "$OUT/source"
copy_tree "$OUT/source"
echo "==> dpkg-buildpackage -b in $OUT/build"
build_in "$OUT/build"
rm -f "$OUT"/*.deb
cp "$OUT"/build/*.deb "$OUT/"
ls "$OUT"/*.deb

if [ "$TWICE" = 1 ]; then
  SECOND="$OUT/second/a-longer-folder-name"
  echo "==> again in $SECOND, with file times of now, another time zone, locale and umask"
  (umask 0002 && QTC_BUILD_ENV="TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8" build_in "$SECOND" "now")
  differ=0
  for deb in "$OUT"/build/*.deb; do
    other="$SECOND/$(basename "$deb")"
    if ! cmp -s "$deb" "$other"; then
      differ=1
      echo "error: $(basename "$deb") differs between the two builds:" >&2
      diff <(dpkg-deb -c "$deb") <(dpkg-deb -c "$other") >&2 || true
      for member in control data; do
        a="$(mktemp -d)" && b="$(mktemp -d)"
        if [ "$member" = control ]; then
          dpkg-deb -e "$deb" "$a" && dpkg-deb -e "$other" "$b"
        else
          dpkg-deb -x "$deb" "$a" && dpkg-deb -x "$other" "$b"
        fi
        diff -r "$a" "$b" >&2 || true
        rm -rf "$a" "$b"
      done
    fi
  done
  [ "$differ" = 0 ] || exit 1
  echo "==> the two builds' packages are the same byte for byte"
fi
