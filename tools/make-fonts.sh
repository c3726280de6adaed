#!/usr/bin/env bash
# Remakes web/fonts/ from Debian's fonts-inter: the five faces the page uses, cut to
# the Latin scripts and the symbols the screens print (other scripts fall back to the
# system's fonts glyph by glyph), every OpenType feature kept, written as WOFF.
# Needs the Debian packages fonts-inter and python3-fonttools (scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

SRC=/usr/share/fonts/opentype/inter
OUT=web/fonts
PY=/usr/bin/python3   # Debian's Python, which has python3-fonttools
UNICODES='U+0000-00FF,U+0100-024F,U+0259,U+02B0-02FF,U+0300-036F,U+1E00-1EFF,U+2000-206F,U+2070-209F,U+20A0-20CF,U+2100-214F,U+2150-218F,U+2190-21FF,U+2200-22FF,U+2300-23FF,U+25A0-25FF,U+2600-26FF,U+2700-27BF,U+FEFF,U+FFFD'

declare -A FACES=(
  [inter-Regular.woff]=Inter-Regular.otf
  [inter-Medium.woff]=Inter-Medium.otf
  [inter-SemiBold.woff]=Inter-SemiBold.otf
  [inter-Bold.woff]=Inter-Bold.otf
  [interdisplay-ExtraBold.woff]=InterDisplay-ExtraBold.otf
)

mkdir -p "$OUT"
for out in "${!FACES[@]}"; do
  "$PY" -m fontTools.subset "$SRC/${FACES[$out]}" \
    --unicodes="$UNICODES" --layout-features='*' --name-IDs='*' --name-languages='*' \
    --flavor=woff --output-file="$OUT/$out"
done

# The SIL Open Font Licence as Debian ships it (the copyright file's OFL-1.1 text),
# under the fonts' own copyright line.
{
  echo "Copyright 2016-2022 The Inter Project Authors (https://github.com/rsms/inter)"
  echo
  echo "This Font Software is licensed under the SIL Open Font License, Version 1.1."
  echo "This license is copied below, and is also available with a FAQ at:"
  echo "https://openfontlicense.org"
  echo
  echo "-----------------------------------------------------------"
  echo "SIL OPEN FONT LICENSE Version 1.1 - 26 February 2007"
  echo "-----------------------------------------------------------"
  echo
  zcat -f /usr/share/doc/fonts-inter/copyright | awk '
    /^License: OFL-1.1$/ { on = 1; next }
    on && /^[^ ]/ { exit }
    on { sub(/^ /, ""); if ($0 == ".") $0 = ""; print }'
} > "$OUT/OFL.txt"
ls -l "$OUT"
