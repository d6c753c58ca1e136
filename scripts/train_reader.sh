#!/usr/bin/env bash
# Trains the reader's model of other stations' glyphs and writes its weights into the source
# (src/readout/glyph_model_weights.h), from Debian's bitmap fonts keyed and received by
# feldhell itself. The same packages and seeds give the same records and weights.
#   scripts/train_reader.sh [BUILD_DIR] [WORK_DIR]
# The weights in the source were learnt in stages with these tools, not by one run of this
# script: 10 epochs on the 155 X11 and console fonts make_stations.py keyed before its
# catalogue (tools/train_reader/font_sources.py) came, then 3 more at --rate 0.001 on 420 fonts
# of the catalogue (make_stations.py --max-fonts 420), then weighed with --epochs 0 on those.
# This script trains afresh on the whole catalogue: a model not yet measured against them.
# Installs the fonts, Pillow, pcf2bdf and PyTorch when missing (root or sudo); runs 6 jobs at a
# time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
work="${2:-$(mktemp -d)}"
mkdir -p "$work"

# The fonts learnt from (tools/train_reader/font_sources.py says which families are left out):
# X11 bitmap fonts, outline fonts rendered small by Pillow's FreeType.
packages=(xfonts-base xfonts-75dpi xfonts-100dpi pcf2bdf console-setup-linux python3 python3-pil
          xfonts-efont-unicode xfonts-efont-unicode-ib xfonts-jmk xfonts-mplus xfonts-shinonome
          xfonts-biznet-base xfonts-biznet-75dpi xfonts-biznet-100dpi xfonts-cronyx-misc
          xfonts-cronyx-75dpi xfonts-cronyx-100dpi xfonts-intl-european xfonts-intl-phonetic
          xfonts-kappa20 xfonts-a12k12 xfonts-kaname xfonts-ayu xfonts-marumoji xfonts-mona
          xfonts-wqy xfonts-baekmuk xfonts-x3270-misc xfonts-kapl
          fonts-dejavu-core fonts-dejavu-extra fonts-liberation fonts-liberation2 fonts-freefont-ttf
          fonts-urw-base35 fonts-croscore fonts-noto-core fonts-noto-mono fonts-open-sans
          fonts-roboto-unhinted fonts-linuxlibertine fonts-cantarell fonts-hack fonts-inconsolata
          fonts-lato fonts-firacode fonts-go fonts-crosextra-carlito fonts-crosextra-caladea
          fonts-sil-gentium fonts-sil-charis fonts-sil-andika fonts-jetbrains-mono fonts-comic-neue
          fonts-oxygen fonts-league-spartan fonts-texgyre fonts-ocr-a fonts-ocr-b fonts-anonymous-pro
          fonts-mononoki fonts-b612 fonts-fantasque-sans fonts-agave fonts-monoid fonts-3270
          fonts-ebgaramond fonts-quicksand fonts-yanone-kaffeesatz fonts-dosis
          python3-numpy python3-torch)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "train_reader.sh: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo=sudo
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --build "$build" -j 4 --target feldhell glyph_dump
# The tools are copied, so that a build while this runs does not pull them away.
mkdir -p "$work/bin"
cp "$build/feldhell" "$build/tools/glyph_dump" "$work/bin/"
rm -f "$work"/glyphs_*.bin
# Debian's Python: it has Pillow (a python3 earlier on PATH may not).
/usr/bin/python3 "$root/tools/train_reader/make_stations.py" "$work/bin/feldhell" "$work/bin/glyph_dump" "$work" --jobs 6 --seed 2
/usr/bin/python3 "$root/tools/train_reader/train_glyph_model.py" "$root/src/readout/glyph_model_weights.h" "$work"/glyphs_*.bin \
  --epochs 14 --seed 1 --threads 6
echo "train_reader.sh: weights written to src/readout/glyph_model_weights.h; rebuild to use them"
