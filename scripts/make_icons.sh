#!/usr/bin/env bash
# Draws the application icon and writes the five bundle icon files into app/manifest/icons. Run by
# hand when the icon changes; the files are checked in, so neither the build nor CI needs the tools
# (Debian: imagemagick for the PNG and .ico files, icnsutils for png2icns).
#
# The picture: a blue rounded square filling almost the whole frame, transparent corners, a white
# capital T with a small white four-pointed star at its upper right. It is drawn at 1024 px on the
# 32 px grid (one pixel of the small icon is 32 units here, so the letter's edges fall on pixel
# edges) and scaled down by area averaging, which gives the anti-aliased edges.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/app/manifest/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The star: eight points around (784, 240), tips 144 units out, waist 34.
star=$(python3 -c '
import math
cx, cy, tip, waist = 784, 240, 144, 34
print(" ".join("%.1f,%.1f" % (cx + r * math.cos(a), cy + r * math.sin(a))
               for i in range(8)
               for a, r in [(-math.pi / 2 + i * math.pi / 4, tip if i % 2 == 0 else waist)]))')

convert -size 1024x1024 xc:none \
  -fill '#1d4ed8' -draw 'roundrectangle 32,32 991,991 224,224' \
  -fill white -draw 'roundrectangle 256,288 703,415 20,20' -draw 'roundrectangle 416,288 543,799 20,20' \
  -draw "polygon $star" "$work/master.png"
for s in 16 32 48 64 128 256 512; do
  convert "$work/master.png" -filter Box -resize ${s}x${s} -depth 8 -strip -define png:color-type=6 "$work/s$s.png"
done

mkdir -p "$out"
cp "$work/s32.png" "$out/32x32.png"
cp "$work/s128.png" "$out/128x128.png"
cp "$work/s256.png" "$out/128x128@2x.png"
convert "$work"/s{16,32,48,64,128,256}.png "$out/icon.ico"
png2icns "$out/icon.icns" "$work"/s{16,32,48,128,256,512}.png >/dev/null
