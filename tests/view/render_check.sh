#!/usr/bin/env bash
# Renders a viewer picture with headless Chromium and checks that something was drawn: the PNG
# exists, has the requested size and is not one flat colour. This is the check a person makes by
# opening the picture; the unit tests cannot see what a browser makes of the SVG.
#
# usage: render_check.sh VIEWER RESULT.json OUT.png [WIDTHxHEIGHT [EMULATOR...]]
#   VIEWER       the speaker-levels-view executable
#   RESULT.json  a result file to draw
#   OUT.png      where the screenshot goes (kept, so it can be looked at)
#   EMULATOR...  the command that runs VIEWER when it is built for another machine (a cross build)
# Exits 77 (the skip code CTest is told about) when Chromium or python3 is not installed, except
# in CI (CI=true), where a missing browser must not pass unnoticed: there it fails.
set -euo pipefail

# Skips, or fails in CI, saying why.
missing() {
    if [[ ${CI:-} == true ]]; then
        echo "render_check: $1 is not installed (CI=true: failing instead of skipping; scripts/deps.sh installs it)" >&2
        exit 1
    fi
    echo "render_check: $1 is not installed, skipping" >&2
    exit 77
}

if [[ $# -lt 3 ]]; then
    echo "usage: $0 VIEWER RESULT.json OUT.png [WIDTHxHEIGHT [EMULATOR...]]" >&2
    exit 2
fi
viewer=$1 result=$2 png=$3 size=${4:-1600x900}
emulator=("${@:5}")
width=${size%x*} height=${size#*x}

browser=$(command -v chromium || command -v chromium-browser || true)
# On macOS the browsers are applications rather than commands on the PATH.
for app in /Applications/Chromium.app/Contents/MacOS/Chromium \
           "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"; do
    [[ -z $browser && -x $app ]] && browser=$app
done
[[ -n $browser ]] || missing chromium
command -v python3 >/dev/null || missing "python3 (used to read the PNG)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

${emulator[@]+"${emulator[@]}"} "$viewer" "$result" "$work/picture.svg"
rm -f "$png"

# A fresh profile each time, and everything that would reach the network turned off. As root the
# sandbox cannot start, hence --no-sandbox.
"$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --hide-scrollbars --user-data-dir="$work/profile" \
    --window-size="$width,$height" --screenshot="$png" "file://$work/picture.svg" \
    >"$work/browser.log" 2>&1 || {
    cat "$work/browser.log" >&2
    echo "render_check: chromium failed" >&2
    exit 1
}

python3 - "$png" "$width" "$height" <<'PY'
import struct, sys, zlib

path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"render_check: {path} is not a PNG")
pos, chunks = 8, {}
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    chunks.setdefault(kind, []).append(data[pos + 8:pos + 8 + length])
    pos += 12 + length
w, h, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][0][:10])
if (w, h) != (want_w, want_h):
    sys.exit(f"render_check: {path} is {w}x{h}, expected {want_w}x{want_h}")
if depth != 8 or colour not in (2, 6):
    sys.exit(f"render_check: unexpected PNG format (depth {depth}, colour type {colour})")

# Undo the row filters to get at the pixels, then count the colours used.
bpp = 3 if colour == 2 else 4
raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
stride = w * bpp
previous = bytearray(stride)
colours, inked = set(), 0
for y in range(h):
    kind = raw[y * (stride + 1)]
    row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - bpp] if i >= bpp else 0
        b = previous[i]
        c = previous[i - bpp] if i >= bpp else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    previous = row
    for x in range(0, stride, bpp * 4):  # every fourth pixel is plenty to tell
        pixel = bytes(row[x:x + 3])
        colours.add(pixel)
        if pixel != b"\xff\xff\xff":
            inked += 1
sampled = (w // 4) * h
if len(colours) < 8 or inked < sampled // 20:
    sys.exit(f"render_check: {path} looks blank ({len(colours)} colours, {inked} of {sampled} sampled pixels drawn)")
print(f"render_check: {path} {w}x{h}, {len(colours)} colours, {100 * inked // sampled}% drawn")
PY
