#!/usr/bin/env bash
# Renders the Ombrix VPN application icon from its SVG artwork.
#
#   resources/icon/ombrix_logo_small.svg -> ombrix-16.png, -24, -32
#   resources/icon/ombrix_logo.svg       -> ombrix-48.png, -64, -256
#
# Each PNG is optimised losslessly and must stay 8-bit-per-channel RGBA
# (colour type 6, bit depth 8).  The six images are then packed, as raw PNG
# entries in the order 32, 16, 24, 48, 64, 256, into
# resources/icon/ombrix_vpn_service.ico.
#
# The output is deterministic: running the script again produces
# byte-identical files.  It can be run from any directory.
set -euo pipefail

case ${BASH_SOURCE[0]} in
    */*) script_dir=${BASH_SOURCE[0]%/*} ;;
    *) script_dir=. ;;
esac
script_dir=$(cd -- "$script_dir" && pwd -P)
root=$(cd -- "$script_dir/.." && pwd -P)
icon_dir="$root/resources/icon"
small_svg="$icon_dir/ombrix_logo_small.svg"
big_svg="$icon_dir/ombrix_logo.svg"
ico="$icon_dir/ombrix_vpn_service.ico"

die() {
    printf 'render-icon: error: %s\n' "$*" >&2
    exit 1
}

# tool -> Debian package that provides it
missing=0
for pair in rsvg-convert:librsvg2-bin icotool:icoutils optipng:optipng \
            zopflipng:zopfli od:coreutils cmp:diffutils; do
    tool=${pair%%:*}
    pkg=${pair#*:}
    if ! command -v "$tool" >/dev/null 2>&1; then
        printf 'render-icon: error: "%s" not found; install it with: apt-get install -y %s\n' \
            "$tool" "$pkg" >&2
        missing=1
    fi
done
[ "$missing" -eq 0 ] || exit 1

[ -f "$small_svg" ] || die "missing $small_svg"
[ -f "$big_svg" ] || die "missing $big_svg"

# Fixed locale and time zone so no tool's behaviour depends on the caller.
export LC_ALL=C TZ=UTC

work=$(mktemp -d "${TMPDIR:-/tmp}/render-icon.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# Succeeds when FILE is a non-interlaced SIZE x SIZE PNG with bit depth 8 and
# colour type 6 (RGBA); otherwise prints why to stderr and fails.
check_png() {
    local file=$1 size=$2 sig ihdr
    local -a b
    sig=$(od -An -v -tx1 -N16 -- "$file" | tr -d ' \n')
    if [ "$sig" != "89504e470d0a1a0a0000000d49484452" ]; then
        printf '%s: not a PNG file starting with an IHDR chunk\n' "$file" >&2
        return 1
    fi
    ihdr=$(od -An -v -tu1 -j16 -N13 -- "$file")
    read -r -a b <<<"$ihdr"
    local w=$(( (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3] ))
    local h=$(( (b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7] ))
    local depth=${b[8]} ctype=${b[9]} interlace=${b[12]}
    if [ "$w" -ne "$size" ] || [ "$h" -ne "$size" ] || [ "$depth" -ne 8 ] ||
       [ "$ctype" -ne 6 ] || [ "$interlace" -ne 0 ]; then
        printf '%s: IHDR is %sx%s, bit depth %s, colour type %s, interlace %s;' \
            "$file" "$w" "$h" "$depth" "$ctype" "$interlace" >&2
        printf ' expected %sx%s, bit depth 8, colour type 6, interlace 0\n' \
            "$size" "$size" >&2
        return 1
    fi
}

render() {
    local svg=$1 size=$2
    local raw="$work/raw-$size.png"
    local opti="$work/optipng-$size.png"
    local zopfli="$work/zopflipng-$size.png"
    local out="$icon_dir/ombrix-$size.png"
    local best tool

    rsvg-convert -w "$size" -h "$size" -f png -o "$raw" -- "$svg"
    check_png "$raw" "$size" || die "rsvg-convert produced an unexpected PNG"

    # optipng: every reduction of colour type, bit depth and palette is
    # switched off (-nc -nb -np), so the image stays RGBA 8-bit; metadata
    # chunks are dropped and all zlib settings are tried.
    cp -- "$raw" "$opti"
    optipng -quiet -o7 -zm1-9 -nc -nb -np -strip all -- "$opti"

    # zopflipng: usually smaller, but this version has no switch to pin the
    # colour type, so its result is only kept when it is still RGBA 8-bit.
    # It never overwrites an existing smaller output, so start from nothing.
    # (It takes no "--"; the paths are absolute, so none starts with "-".)
    rm -f -- "$zopfli"
    zopflipng -y -m "$raw" "$zopfli" >/dev/null
    [ -s "$zopfli" ] || die "zopflipng wrote no output for ombrix-$size.png"

    best=$opti tool=optipng
    if check_png "$zopfli" "$size" 2>/dev/null &&
       [ "$(stat -c %s -- "$zopfli")" -lt "$(stat -c %s -- "$opti")" ]; then
        best=$zopfli tool=zopflipng
    fi

    check_png "$best" "$size" || die "$tool made ombrix-$size.png something other than 8-bit RGBA"
    cp -- "$best" "$out"
    printf '%-24s %6d bytes (%s)\n' "ombrix-$size.png" \
        "$(stat -c %s -- "$out")" "$tool"
}

for size in 16 24 32; do
    render "$small_svg" "$size"
done
for size in 48 64 256; do
    render "$big_svg" "$size"
done

# Windows picks the first entry whose size matches, and uses the first entry
# when nothing matches, so 32 x 32 comes first.
order=(32 16 24 48 64 256)
args=()
for size in "${order[@]}"; do
    args+=(-r "$icon_dir/ombrix-$size.png")
done
icotool -c -o "$work/icon.ico" "${args[@]}"

# icotool's listing must show the six entries, in order, at 32 bits per pixel
# (it reports the 256 x 256 entry as 256 even though the directory stores 0).
listing=$(icotool -l -- "$work/icon.ico")
i=0
while read -r line; do
    [ -n "$line" ] || continue
    [ "$i" -lt "${#order[@]}" ] || die "icon has more entries than expected: $line"
    size=${order[$i]}
    case " $line " in
        *" --width=$size --height=$size --bit-depth=32 "*) ;;
        *) die "icon entry $((i + 1)) is not ${size}x${size} at 32 bits per pixel: $line" ;;
    esac
    i=$((i + 1))
done <<<"$listing"
[ "$i" -eq "${#order[@]}" ] || die "icon has $i entries, expected ${#order[@]}"

# Read the icon directory itself: each entry must hold, byte for byte, the
# PNG file it was made from, with 32 bits per pixel and 0 standing for 256.
le() {  # le FILE OFFSET LENGTH -> little-endian unsigned integer
    local v=0 k
    local -a bytes
    read -r -a bytes <<<"$(od -An -v -tu1 -j"$2" -N"$3" -- "$1")"
    for (( k = ${#bytes[@]} - 1; k >= 0; k-- )); do
        v=$(( (v << 8) | bytes[k] ))
    done
    printf '%d' "$v"
}
[ "$(le "$work/icon.ico" 0 2)" -eq 0 ] && [ "$(le "$work/icon.ico" 2 2)" -eq 1 ] ||
    die "icon file header is not that of an icon"
[ "$(le "$work/icon.ico" 4 2)" -eq "${#order[@]}" ] || die "icon directory has the wrong entry count"
for i in "${!order[@]}"; do
    size=${order[$i]}
    png="$icon_dir/ombrix-$size.png"
    entry=$(( 6 + 16 * i ))
    stored=$(( size % 256 ))
    w=$(le "$work/icon.ico" "$entry" 1)
    h=$(le "$work/icon.ico" $(( entry + 1 )) 1)
    bits=$(le "$work/icon.ico" $(( entry + 6 )) 2)
    length=$(le "$work/icon.ico" $(( entry + 8 )) 4)
    offset=$(le "$work/icon.ico" $(( entry + 12 )) 4)
    [ "$w" -eq "$stored" ] && [ "$h" -eq "$stored" ] && [ "$bits" -eq 32 ] ||
        die "icon directory entry $((i + 1)) is ${w}x${h} at $bits bits, expected ${stored}x${stored} at 32"
    [ "$length" -eq "$(stat -c %s -- "$png")" ] &&
        cmp -s -i "$offset:0" -n "$length" -- "$work/icon.ico" "$png" ||
        die "icon entry $((i + 1)) does not hold ombrix-$size.png as a raw PNG"
done

cp -- "$work/icon.ico" "$ico"
printf '%-24s %6d bytes\n' "$(basename -- "$ico")" "$(stat -c %s -- "$ico")"
