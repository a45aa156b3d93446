#!/usr/bin/env bash
# Checks the Debian packages in DIR (scripts/build-debs.sh) as a distribution would: lintian
# with --pedantic -I lists nothing but the tags explained below; every file a user and a
# software centre look for is in its package; the control fields; the udev rule line by
# line; compressed files without a name or time; the programs hardened and answering
# --version with the package's version and --help in German from the packaged catalogue;
# the -dbgsym packages hold the programs' build IDs.
#   scripts/check-packages.sh DIR
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DIR="${1:?usage: check-packages.sh DIR}"
need_packages lintian devscripts appstream desktop-file-utils
CLI="$(ls "$DIR"/qtc3300-fwupdate-cli_*.deb)"
WINDOW="$(ls "$DIR"/qtc3300-fwupdate_*.deb)"
FAILURES=0
fail() {
  echo "FAIL  $*" >&2
  FAILURES=$((FAILURES + 1))
}

# Explained: the packages are not uploaded to Debian, so there is no bug to close; the
# optional unit is for systemd machines only.
LINTIAN_EXPLAINED='initial-upload-closes-no-bugs|package-supports-alternative-init-but-no-init.d-script'
lintian_out="$(lintian --pedantic -I --tag-display-limit 0 "$DIR"/*.deb 2>&1 |
  grep -v '^running with root privileges' | grep -Ev "^[EWIPX]: [^ ]+: ($LINTIAN_EXPLAINED) " || true)"
[ -z "$lintian_out" ] || fail "lintian --pedantic -I:"$'\n'"$lintian_out"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
for deb in "$DIR"/*.deb; do
  name="$(dpkg-deb -f "$deb" Package)"
  dpkg-deb -x "$deb" "$WORK/$name"
  dpkg-deb -x "$deb" "$WORK/all"
done
field() { dpkg-deb -f "$1" "$2"; }
VERSION="$(field "$CLI" Version)"
UPSTREAM="${VERSION%-*}"

# The files of each package, and nothing of the other's.
has() {
  local pkg="$1"
  shift
  for f in "$@"; do [ -e "$WORK/$pkg$f" ] || fail "$pkg lacks $f"; done
}
has qtc3300-fwupdate-cli /usr/bin/qtc3300-fwupdate-cli /usr/bin/qtc3300-hidlist /usr/bin/qtc3300-fwimage \
  /usr/lib/udev/rules.d/70-qtc3300.rules /lib/systemd/system/qtc3300-fwupdate-all.service \
  /etc/logrotate.d/qtc3300-fwupdate-cli
has qtc3300-fwupdate /usr/bin/qtc3300-fwupdate /usr/share/applications/qtc3300-fwupdate.desktop
# The German catalogue, and the packaged programs speaking it from where the package put it.
has qtc3300-fwupdate-cli /usr/share/locale/de/LC_MESSAGES/qtc3300-fwupdate.mo
for program in "$WORK/all"/usr/bin/*; do
  p="$(basename "$program")"
  help="$(timeout 30 env -u LC_ALL -u LC_MESSAGES LANG=C.UTF-8 LANGUAGE=de "$program" --help 2>&1 || true)"
  [[ "$help" == "Aufruf: $p"* ]] || fail "$p --help under LANGUAGE=de is not German: ${help%%$'\n'*}"
done
for pkg in qtc3300-fwupdate-cli qtc3300-fwupdate; do
  has "$pkg" "/usr/share/doc/$pkg/copyright" "/usr/share/doc/$pkg/changelog.Debian.gz"
  for program in "$WORK/$pkg"/usr/bin/*; do
    p="$(basename "$program")"
    has "$pkg" "/usr/share/man/man1/$p.1.gz" "/usr/share/bash-completion/completions/$p"
  done
done
[ ! -e "$WORK/qtc3300-fwupdate-cli/usr/share/applications" ] || fail "the terminal package holds a desktop entry"
ldd "$WORK/qtc3300-fwupdate-cli"/usr/bin/* 2>/dev/null | grep -q libQt && fail "the terminal package links Qt"

# Control fields.
expect_field() {
  local deb="$1" name="$2" regex="$3"
  field "$deb" "$name" | grep -Eq -- "$regex" || fail "$(basename "$deb"): $name is '$(field "$deb" "$name")', not /$regex/"
}
for deb in "$CLI" "$WINDOW"; do
  expect_field "$deb" Section '^admin$'
  expect_field "$deb" Multi-Arch '^foreign$'
  expect_field "$deb" Homepage '^https?://'
  expect_field "$deb" Version "^$(printf '%s' "$VERSION" | sed 's/[.]/[.]/g')$"
done
expect_field "$CLI" Recommends '(^|, )udev(,|$)'
expect_field "$WINDOW" Depends "(^|, )qtc3300-fwupdate-cli \\(= $(printf '%s' "$VERSION" | sed 's/[.]/[.]/g')\\)"
expect_field "$WINDOW" Depends '(^|, )qt6-qpa-plugins(,|$)'
for deb in "$CLI" "$WINDOW"; do
  changelog="$(zcat "$WORK/$(field "$deb" Package)/usr/share/doc/$(field "$deb" Package)/changelog.Debian.gz" | head -1)"
  [[ "$changelog" == "qtc3300-fwupdate ($VERSION) "* ]] || fail "$(basename "$deb"): the changelog starts '$changelog'"
done
for program in "$WORK/all"/usr/bin/*; do
  out="$("$program" --version 2>&1)" || fail "$(basename "$program") --version: $out"
  grep -q "$(printf '%s' "$UPSTREAM" | sed 's/[.]/[.]/g')" <<<"$out" ||
    fail "$(basename "$program") --version says '$out', the package is $VERSION"
done

# The window's entry, its icon in the theme's apps/ folders, the metainfo's launchable.
desktop="$WORK/all/usr/share/applications/qtc3300-fwupdate.desktop"
if [ -e "$desktop" ]; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate"
  icon="$(sed -n 's/^Icon=//p' "$desktop")"
  for size in 16x16 24x24 32x32 48x48 64x64 128x128 256x256; do
    has qtc3300-fwupdate "/usr/share/icons/hicolor/$size/apps/$icon.png"
  done
  has qtc3300-fwupdate "/usr/share/icons/hicolor/scalable/apps/$icon.svg"
fi
for metainfo in "$WORK/all"/usr/share/metainfo/*.metainfo.xml; do
  [ -e "$metainfo" ] || { fail "no metainfo"; continue; }
  for launchable in $(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo"); do
    has qtc3300-fwupdate "/usr/share/applications/$launchable"
  done
  grep -q '<modalias>usb:v' "$metainfo" || fail "the metainfo provides no modalias"
done
appstreamcli validate-tree --pedantic --no-net "$WORK/qtc3300-fwupdate" >"$WORK/appstream.log" 2>&1 ||
  fail "appstreamcli validate-tree:"$'\n'"$(cat "$WORK/appstream.log")"

# Every line of the rule: a comment, or a grant of the USB hidraw nodes of one table entry.
grant='^SUBSYSTEM=="hidraw", KERNEL=="hidraw\*", KERNELS=="0003:[0-9A-F]{4}:[0-9A-F]{2}[0-9A-F?]{2}\.\*"(, KERNELS!="0003:[0-9A-F]{4}:[0-9A-F]{4}\.\*")?, TAG\+="uaccess", GROUP="plugdev", MODE="0660"$'
lines=0
while IFS= read -r line || [ -n "$line" ]; do
  case "$line" in '#'* | '') continue ;; esac
  lines=$((lines + 1))
  grep -Eq -- "$grant" <<<"$line" || fail "a udev rule line that is no grant of ours: $line"
done <"$WORK/all/usr/lib/udev/rules.d/70-qtc3300.rules"
[ "$lines" -gt 0 ] || fail "the udev rule grants nothing"

# Compressed files carry no name and no time (gzip -n): the flag byte without FNAME, the
# time field zero.
while IFS= read -r -d '' gz; do
  header="$(od -An -tx1 -N8 "$gz" | tr -d ' \n')"
  flags=$((16#${header:6:2}))
  [ $((flags & 8)) -eq 0 ] && [ "${header:8:8}" = 00000000 ] ||
    fail "${gz#"$WORK/all"} keeps a file name or time (gzip without -n)"
done < <(find "$WORK/all" -name '*.gz' -print0)

# Hardened programs; each one's build ID in a -dbgsym package.
hardening-check --nocfprotection --quiet "$WORK/all"/usr/bin/* || fail "hardening-check"
for program in "$WORK/all"/usr/bin/*; do
  id="$(readelf -n "$program" | sed -n 's/.*Build ID: //p')"
  [ -n "$id" ] || { fail "$(basename "$program") has no build ID"; continue; }
  [ -e "$WORK/all/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "$(basename "$program"): no debug file for build ID $id in a -dbgsym package"
done

if [ "$FAILURES" -gt 0 ]; then
  echo "error: $FAILURES package checks failed" >&2
  exit 1
fi
echo "==> $(cd "$DIR" && ls ./*.deb | tr '\n' ' '): lintian as explained, contents, fields, rule, build IDs"
