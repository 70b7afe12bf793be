#!/usr/bin/env bash
# Renders the Ombrix VPN application icon from its SVG artwork:
#
#   resources/icon/ombrix_logo_small.svg -> ombrix-16.png, -24, -32
#   resources/icon/ombrix_logo.svg       -> ombrix-48.png, -64, -256
#
# optimises each PNG losslessly with zopflipng, and packs the six, as raw
# PNG entries in the order 32, 16, 24, 48, 64, 256, into
# resources/icon/ombrix_vpn_service.ico. The results are committed; the
# image tests check what the build makes of them (sizes, 8-bit RGBA, the
# order of the group). Running it again gives the same bytes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
icon_dir=$root/resources/icon

missing=()
for pair in rsvg-convert:librsvg2-bin zopflipng:zopfli icotool:icoutils; do
  command -v "${pair%%:*}" >/dev/null || missing+=("${pair#*:}")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "render-icon: install the Debian packages: ${missing[*]}" >&2
  exit 1
fi

# No tool's behaviour may depend on the caller's locale or time zone.
export LC_ALL=C TZ=UTC
work=$(mktemp -d "${TMPDIR:-/tmp}/render-icon.XXXXXX")
trap 'rm -rf "$work"' EXIT

# render SVG SIZE: the PNG of that size, optimised.
render() {
  local svg=$1 size=$2 out=$icon_dir/ombrix-$2.png
  rsvg-convert -w "$size" -h "$size" -f png -o "$work/raw-$size.png" "$svg"
  # zopflipng keeps an existing output that is smaller: start from none.
  rm -f "$out"
  zopflipng -y -m "$work/raw-$size.png" "$out" >/dev/null
  printf '%-24s %6d bytes\n' "ombrix-$size.png" "$(stat -c %s "$out")"
}

for size in 16 24 32; do
  render "$icon_dir/ombrix_logo_small.svg" "$size"
done
for size in 48 64 256; do
  render "$icon_dir/ombrix_logo.svg" "$size"
done

# Windows picks the first entry whose size matches, and uses the first entry
# when nothing matches, so 32 x 32 comes first.
entries=()
for size in 32 16 24 48 64 256; do
  entries+=(-r "$icon_dir/ombrix-$size.png")
done
icotool -c -o "$icon_dir/ombrix_vpn_service.ico" "${entries[@]}"
printf '%-24s %6d bytes\n' ombrix_vpn_service.ico \
  "$(stat -c %s "$icon_dir/ombrix_vpn_service.ico")"
