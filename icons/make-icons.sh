#!/usr/bin/env bash
# Draws the application icon (a white four-pointed spark on a blue rounded square) and writes
# its sizes. Run by hand when the artwork changes; the PNG files are committed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
magick=/usr/bin/convert
"$magick" -size 1024x1024 gradient:'#4f7cff-#2a3fd6' \
  \( -size 1024x1024 xc:black -fill white -draw "roundrectangle 48,48 975,975 210,210" \) \
  -alpha off -compose CopyOpacity -composite -compose Over \
  -fill white -stroke none \
  -draw "path 'M 512,170 C 540,400 624,484 854,512 C 624,540 540,624 512,854 C 484,624 400,540 170,512 C 400,484 484,400 512,170 Z'" \
  -fill '#ffffffcc' -draw "path 'M 760,210 C 768,262 786,280 838,288 C 786,296 768,314 760,366 C 752,314 734,296 682,288 C 734,280 752,262 760,210 Z'" \
  -strip icon-1024.png
for size in 32 128 256; do
  name="${size}x${size}.png"
  [ "$size" = 256 ] && name="128x128@2x.png"
  "$magick" icon-1024.png -resize "${size}x${size}" -strip "PNG32:$name"
done
"$magick" icon-1024.png -define icon:auto-resize=256,64,48,32,24,16 icon.ico
rm icon-1024.png
