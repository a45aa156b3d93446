#!/usr/bin/env bash
# Renders the program's icon (resources/icons/qtc3300-fwupdate.svg) into the PNG sizes that
# are built into the program and installed for the desktop. Needs rsvg-convert
# (Debian: librsvg2-bin). Run it again after changing the SVG and commit the PNGs.
set -euo pipefail
DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/../resources/icons" && pwd)"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$DIR/qtc3300-fwupdate.svg" -o "$DIR/qtc3300-fwupdate-$size.png"
done
