#!/usr/bin/python3
"""The fonts the reader's model learns other stations' glyphs from, all from Debian's packages.

    tools/train_reader/font_sources.py [--seed 2] [--fonts REGEX] [--limit N] [--show NAME]
                                       [--dropped]

lists every font of the catalogue (name, kind, rows x widest glyph, the Debian package and file
it comes from; make_stations.py --list lists those it keys, drawn from these); --show draws the
capitals, digits and punctuation of the first font matching NAME; --dropped lists the X11
fonts left out, and why.

Four kinds of design, each a font_station.Font (the whole cell, top row first):
  console   the console fonts of console-setup-linux (Goha only, see below);
  bitmap    the X11 bitmap fonts of the xfonts-* packages (PCF, read through pcf2bdf): their
            ASCII glyphs, upright faces only, one font for each distinct set of glyphs (the
            same design is packed in many code pages); bold versions of regular faces (each
            pixel also one column to the right, some also one row down) and thin versions of
            fat ones (each run of lit pixels across a row one shorter);
  outline   TrueType/OpenType/Type 1 fonts of the fonts-* packages rendered by FreeType
            (Pillow) at the size whose capitals are 7 to 14 pixels tall (a few taller, for the
            stations whose rows are selected down to 14), regular and bold faces, thresholded
            to one bit at several levels (thin to fat) or rendered as FreeType's own
            monochrome;
  hell      designs as Hell stations draw them: a font's capitals, digits and punctuation
            brought down to a grid 7 rows tall and 5 to 9 columns at the widest (whatever
            reaches below or above the capitals squeezed in), each row then doubled to 14; or
            drawn on 9 to 12 rows and stretched to 14 by row selection; fat ones (each cell also
            the cell right of it, or each pixel of the 14 rows also the one below it) too.

Whole families are left out, so that the fonts bench/readout_accuracy.py holds out (VGA8,
Terminus12x6, Fixed13, VGA14, TerminusBold16, Terminus28x14) and their relatives stay unseen:
  - every console font of the VGA, Terminus and Fixed families (any code page, size, weight);
  - any font whose family is Terminus or VGA (xfonts-terminus and fonts-terminus* are not
    installed), and GNU Unifont (xfonts-unifont, fonts-unifont: not installed, its ASCII is of
    the VGA kind);
  - the X11 Misc-Fixed fonts 13 rows tall (the console Fixed13 is drawn from them) and the
    8x16 ones (a VGA design);
  - any font, of any package, a third of whose capitals and digits are glyph for glyph those of
    a held-out font (any size of the console VGA, Terminus and Fixed fonts, and the X11 fonts
    above): such a font is taken to be drawn from it (so the X11 7x14, 9x15 and 9x18, the
    console Fixed14 to 18's sources, go too, and cronyx's, ETL's, Shinonome's, M+'s and neep's
    copies of them), and with it the other weights and code pages of its family and size.
    --dropped shows each with the held-out font it was found to copy.
"""

import argparse
import gzip
import hashlib
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tools"))
import font_station  # noqa: E402

CLASSES = ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
CAPS_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

CONSOLE_KEPT = ["Ethiopian-Goha12", "Ethiopian-Goha14", "Ethiopian-Goha16", "Ethiopian-GohaClassic12",
                "Ethiopian-GohaClassic14", "Ethiopian-GohaClassic16"]
HELD_OUT_CONSOLE = re.compile(r"^Lat15-(VGA|Terminus|Fixed)")
X11_DIRS = ["/usr/share/fonts/X11/misc", "/usr/share/fonts/X11/75dpi", "/usr/share/fonts/X11/100dpi"]
OUTLINE_DIRS = ["/usr/share/fonts", "/usr/share/texmf/fonts/opentype/public/tex-gyre"]
EXCLUDED_FAMILY = re.compile(r"terminus|vga|unifont", re.I)
# Code pages whose 32..126 are ASCII (JIS X 0201 has a yen for the backslash, an overline for
# the tilde).
ASCII_REGISTRIES = re.compile(r"^(iso8859|iso10646|iso646\.1991|koi8|microsoft|ascii|jisx0201)", re.I)
JIS_ROMAN_DIFFERS = "\\~"
# Noto's fonts for other scripts carry the same Latin as Noto Sans or Serif.
NOTO_LATIN = re.compile(r"^Noto(Sans|Serif|SansMono|SansDisplay|SerifDisplay)-")


class Entry:
    """A training font: its name, kind, where it comes from (a file) and the font itself."""

    def __init__(self, name, kind, origin, font):
        self.name = name
        self.kind = kind
        self.origin = origin
        self.font = font


# --- bitmaps ---------------------------------------------------------------------------------

def read_bdf(text):
    """(properties, {char: (bbx, rows)}, ascent, descent) of a BDF font's ASCII glyphs."""
    props, chars = {}, {}
    ascent = descent = 0
    registry = ""
    lines = iter(text.split("\n"))
    for line in lines:
        if line.startswith("STARTPROPERTIES"):
            for line in lines:
                if line.startswith("ENDPROPERTIES"):
                    break
                key, _, value = line.partition(" ")
                props[key] = value.strip().strip('"')
            registry = props.get("CHARSET_REGISTRY", "")
            ascent = int(props.get("FONT_ASCENT", ascent))
            descent = int(props.get("FONT_DESCENT", descent))
            if not ASCII_REGISTRIES.match(registry):
                return props, {}, 0, 0
        elif line.startswith("FONT_ASCENT"):
            ascent = int(line.split()[1])
        elif line.startswith("FONT_DESCENT"):
            descent = int(line.split()[1])
        elif line.startswith("STARTCHAR"):
            code, bbx, rows = -1, None, []
            for line in lines:
                if line.startswith("ENCODING"):
                    code = int(line.split()[1])
                elif line.startswith("BBX"):
                    bbx = [int(v) for v in line.split()[1:5]]
                elif line.startswith("BITMAP"):
                    for line in lines:
                        if line.startswith("ENDCHAR"):
                            break
                        rows.append(int(line, 16) if line.strip() else 0)
                    break
            ch = chr(code) if 32 < code < 127 else None
            if ch and ch in CLASSES and bbx and not (registry.lower().startswith("jisx0201") and ch in JIS_ROMAN_DIFFERS):
                chars[ch] = (bbx, rows)
    return props, chars, ascent, descent


def bdf_font(chars, ascent, descent):
    """A font_station.Font of the glyphs, each in a cell ascent + descent rows tall."""
    height = ascent + descent
    width = max(max(b[0] + max(b[2], 0) for b, _ in chars.values()), 1)
    glyphs, index = [], {}
    for ch, ((w, h, x, y), rows) in sorted(chars.items()):
        cell = [[False] * width for _ in range(height)]
        nbits = ((w + 7) // 8) * 8
        for r, bits in enumerate(rows[:h]):
            row = ascent - (y + h) + r
            for c in range(w):
                col = max(x, 0) + c
                if 0 <= row < height and col < width and bits >> (nbits - 1 - c) & 1:
                    cell[row][col] = True
        index[ch] = len(glyphs)
        glyphs.append(cell)
    return font_station.Font(width, height, glyphs, index)


def load_pcf(path, scratch):
    """(properties, Font or None) of an X11 PCF font (gzipped), through pcf2bdf."""
    with gzip.open(path, "rb") as f:
        data = f.read()
    pcf = os.path.join(scratch, "font_sources_%d.pcf" % os.getpid())
    with open(pcf, "wb") as f:
        f.write(data)
    r = subprocess.run(["pcf2bdf", pcf], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.unlink(pcf)
    if r.returncode != 0:
        return {}, None
    props, chars, ascent, descent = read_bdf(r.stdout.decode("latin-1"))
    if sum(ch in chars for ch in CAPS_DIGITS) < 34 or ascent + descent < 6:
        return props, None
    return props, bdf_font(chars, ascent, descent)


# --- what a glyph looks like -----------------------------------------------------------------

def trimmed(glyph):
    """The glyph's inked box, as a tuple of row strings (None when it is blank)."""
    rows = [r for r in range(len(glyph)) if any(glyph[r])]
    cols = [c for c in range(len(glyph[0])) if any(row[c] for row in glyph)] if glyph else []
    if not rows:
        return None
    return tuple("".join("#" if glyph[r][c] else "." for c in range(cols[0], cols[-1] + 1))
                 for r in range(rows[0], rows[-1] + 1))


def design_key(font):
    """A digest of the shapes of the font's glyphs: equal for one design packed twice."""
    h = hashlib.sha1()
    for ch in CLASSES:
        g = font.glyph(ch)
        h.update(("%s:%s;" % (ch, "/".join(trimmed(g)) if g and trimmed(g) else "-")).encode())
    return h.hexdigest()


def shapes(font):
    return {ch: trimmed(font.glyph(ch)) for ch in CAPS_DIGITS if font.glyph(ch) is not None}


def derived_from(font, held_out):
    """The name of the held-out font a third of whose capitals and digits this font shares."""
    mine = shapes(font)
    for name, theirs in held_out:
        if sum(1 for ch, s in mine.items() if s is not None and theirs.get(ch) == s) * 3 >= len(CAPS_DIGITS):
            return name
    return None


def stem_width(font):
    """How many pixels thick the font's vertical strokes are: the shortest run across the middle
    rows of H, I and l-free capitals."""
    widths = []
    for ch in "HIN":
        t = trimmed(font.glyph(ch)) if font.glyph(ch) else None
        if not t:
            continue
        row = t[len(t) // 2] if ch != "H" else t[len(t) // 4]
        widths.extend(len(run) for run in row.split(".") if run)
    return min(widths) if widths else 1


# --- variants --------------------------------------------------------------------------------

def smeared(font, down=False):
    """The font in bold: each pixel also the one right of it (and below it, with down)."""
    extra = 1 if down else 0
    glyphs = []
    for g in font.glyphs:
        rows = [[row[c] or (c > 0 and row[c - 1]) for c in range(font.width)] + [row[-1]] for row in g]
        if down:
            rows = [[rows[r][c] or (r > 0 and rows[r - 1][c]) for c in range(font.width + 1)]
                    for r in range(len(rows))] + [rows[-1][:]]
        glyphs.append(rows)
    return font_station.Font(font.width + 1, font.height + extra, glyphs, font.index)


def thinned(font):
    """The font thinner: each run of two or more lit pixels across a row one shorter at its
    right (the reverse of smeared)."""
    glyphs = []
    for g in font.glyphs:
        glyphs.append([[v and not (0 < c and row[c - 1] and (c + 1 == len(row) or not row[c + 1]))
                        for c, v in enumerate(row)] for row in g])
    return font_station.Font(font.width, font.height, glyphs, font.index)


def rows_stretched(font, height):
    """The font on `height` rows, each taken from the font's row selected for it (a 7-row font
    to 14 has each row doubled)."""
    pick = font_station._select(font.height, height)
    glyphs = [[g[r][:] for r in pick] for g in font.glyphs]
    return font_station.Font(font.width, height, glyphs, font.index)


# --- coverage maps (what a glyph covers of each pixel, 0..1) ---------------------------------

class Coverage:
    """A glyph's ink as a map of coverage (`rows` of floats) with the baseline's row and the
    row of the capitals' top, in its own pixels."""

    def __init__(self, rows, baseline, cap_top):
        self.rows = rows
        self.baseline = baseline
        self.cap_top = cap_top


def coverage_of_glyph(glyph, baseline, cap_top):
    return Coverage([[1.0 if v else 0.0 for v in row] for row in glyph], baseline, cap_top)


def gridded(covers, grid_rows, widest, threshold, core=0.34):
    """A font drawn on a grid `grid_rows` tall: the capitals' height is the grid's, what reaches
    below or above squeezed in with them; H `widest` columns wide, no glyph wider, and the other
    glyphs as wide as their ink in H's columns. A cell is lit where the glyph covers at least
    `threshold` of the cell's middle (`core` of its height and width)."""
    ink = {}
    for ch, cv in covers.items():
        rows = [r for r, row in enumerate(cv.rows) if any(v > 0.05 for v in row)]
        cols = [c for c in range(len(cv.rows[0])) if any(row[c] > 0.05 for row in cv.rows)] if cv.rows else []
        if rows and cols:
            ink[ch] = (rows[0], rows[-1] + 1, cols[0], cols[-1] + 1)
    if "H" not in ink or sum(ch in ink for ch in CAPS_DIGITS) < 34:
        return None
    col_px = (ink["H"][3] - ink["H"][2]) / widest
    glyphs, index = [], {}
    for ch in CLASSES:
        if ch not in ink:
            continue
        cv = covers[ch]
        top, bottom, left, right = ink[ch]
        lo, hi = min(top, cv.cap_top), max(bottom, cv.baseline)
        row_px = (hi - lo) / grid_rows
        ncols = max(1, min(widest, int(round((right - left) / col_px))))
        cpx = (right - left) / ncols
        cell = []
        for r in range(grid_rows):
            ym = lo + (r + 0.5) * row_px
            line = []
            for c in range(ncols):
                xm = left + (c + 0.5) * cpx
                line.append(_mean(cv.rows, ym - core * row_px / 2, ym + core * row_px / 2,
                                  xm - core * cpx / 2, xm + core * cpx / 2) >= threshold)
            cell.append(line)
        if not any(any(line) for line in cell):
            continue
        index[ch] = len(glyphs)
        glyphs.append(cell)
    width = max(len(g[0]) for g in glyphs)
    glyphs = [[line + [False] * (width - len(line)) for line in g] for g in glyphs]
    return font_station.Font(width, grid_rows, glyphs, index)


def _mean(rows, y0, y1, x0, x1):
    """The mean of the map over the box [y0, y1) x [x0, x1), pixels counted by their share."""
    total = area = 0.0
    for y in range(int(y0), min(len(rows), int(y1 + 0.999))):
        wy = min(y + 1, y1) - max(y, y0)
        if wy <= 0:
            continue
        row = rows[y]
        for x in range(int(x0), min(len(row), int(x1 + 0.999))):
            wx = min(x + 1, x1) - max(x, x0)
            if wx <= 0:
                continue
            total += wy * wx * row[x]
            area += wy * wx
    return total / area if area else 0.0


# --- outlines --------------------------------------------------------------------------------

def outline_faces():
    """The upright outline faces: [(path, family, style)], one file per family and style."""
    from PIL import ImageFont
    seen, out = set(), []
    paths = []
    for d in OUTLINE_DIRS:
        for folder, _, files in os.walk(d):
            for f in files:
                if f.lower().endswith((".ttf", ".otf", ".t1", ".pfb")):
                    paths.append(os.path.join(folder, f))
    for path in sorted(paths):
        base = os.path.basename(path)
        if "/noto/" in path and not NOTO_LATIN.match(base):
            continue
        try:
            family, style = ImageFont.truetype(path, 20).getname()
        except OSError:
            continue
        if EXCLUDED_FAMILY.search(family or "") or re.search(r"ital|obli|slant|kursiv", "%s %s" % (style, base), re.I):
            continue
        if (family, style) in seen:
            continue
        seen.add((family, style))
        out.append((path, family, style))
    return out


def _render(face, size, ch, mono, grow=1):
    """The coverage map of `ch` at `size` pixels, the baseline at 2 * size; with `grow` (odd)
    each pixel the most of the grow x grow square around it, so that strokes are thicker."""
    from PIL import Image, ImageDraw, ImageFilter
    img = Image.new("L", (3 * size + 8, 3 * size + 8), 0)
    draw = ImageDraw.Draw(img)
    if mono:
        draw.fontmode = "1"
    draw.text((4, 2 * size), ch, font=face, fill=255, anchor="ls")
    if grow > 1:
        img = img.filter(ImageFilter.MaxFilter(grow))
    w, h = img.size
    data = img.tobytes()
    return [[data[y * w + x] / 255.0 for x in range(w)] for y in range(h)]


def _cap_rows(face, size, mono, threshold):
    rows = _render(face, size, "H", mono)
    lit = [y for y, row in enumerate(rows) if any(v >= threshold for v in row)]
    return (lit[-1] - lit[0] + 1, lit[0]) if lit else (0, 0)


def outline_covers(path, cap_px, mono=False, grow=1):
    """The coverage maps of the face's glyphs at the size whose capital H is nearest `cap_px`
    tall (strokes grown by `grow`, see _render), with that size's baseline and capitals' top;
    None if the face lacks glyphs."""
    from PIL import ImageFont
    best = None
    for size in range(max(4, int(cap_px * 1.1)), int(cap_px * 2.2) + 2):
        face = ImageFont.truetype(path, size)
        h, top = _cap_rows(face, size, mono, 0.5)
        if best is None or abs(h - cap_px) < abs(best[1] - cap_px):
            best = (size, h, top, face)
        if h > cap_px:
            break
    size, _, top, face = best
    covers = {}
    missing = _missing_mask(face)
    for ch in CLASSES:
        if not _has_glyph(face, ch, missing):
            continue
        covers[ch] = Coverage(_render(face, size, ch, mono, grow), 2 * size, top)
    if sum(ch in covers for ch in CAPS_DIGITS) < 34:
        return None
    return covers


def _has_glyph(face, ch, missing):
    """Whether the face draws `ch` itself, not the box it draws for what it lacks (`missing`)."""
    try:
        mask = face.getmask(ch)
    except (OSError, ValueError):
        return False
    return mask.getbbox() is not None and (mask.size, bytes(mask)) != missing


def _missing_mask(face):
    mask = face.getmask("\ue0ff")
    return mask.size, bytes(mask)


def thresholded(covers, threshold):
    """A font_station.Font of the coverage maps lit where at least `threshold`: each glyph's
    ink from the first column, all in one cell from the highest ink to the lowest."""
    boxes = {}
    for ch, cv in covers.items():
        rows = [y for y, row in enumerate(cv.rows) if any(v >= threshold for v in row)]
        if not rows:
            continue
        cols = [x for x in range(len(cv.rows[0])) if any(cv.rows[y][x] >= threshold for y in rows)]
        boxes[ch] = (rows[0], rows[-1] + 1, cols[0], cols[-1] + 1)
    if sum(ch in boxes for ch in CAPS_DIGITS) < 34:
        return None
    top = min(b[0] for b in boxes.values())
    bottom = max(b[1] for b in boxes.values())
    width = max(b[3] - b[2] for b in boxes.values())
    glyphs, index = [], {}
    for ch in CLASSES:
        if ch not in boxes:
            continue
        _, _, left, right = boxes[ch]
        rows = covers[ch].rows
        glyphs.append([[left + c < right and rows[y][left + c] >= threshold for c in range(width)]
                       for y in range(top, bottom)])
        index[ch] = len(glyphs) - 1
    return font_station.Font(width, bottom - top, glyphs, index)


# --- the catalogue ---------------------------------------------------------------------------

def held_out_shapes(scratch):
    """[(name, shapes)] of the held-out designs in every size: the console VGA, Terminus and
    Fixed fonts and the X11 Misc-Fixed fonts 13 rows tall and 8x16."""
    out = []
    folder = font_station.CONSOLE_FONTS
    for f in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if HELD_OUT_CONSOLE.match(f):
            try:
                out.append((f.split(".")[0], shapes(font_station.load_font(os.path.join(folder, f)))))
            except (OSError, font_station.FontError):
                pass
    for name in ("6x13", "6x13B", "7x13", "7x13B", "8x13", "8x13B", "8x16"):
        path = "/usr/share/fonts/X11/misc/%s.pcf.gz" % name
        if os.path.exists(path):
            _, font = load_pcf(path, scratch)
            if font:
                out.append(("X11 " + name, shapes(font)))
    return out


def bitmap_entries(scratch, held_out):
    """The X11 bitmap fonts kept, [(Entry)], and why the others were left out, {path: why}."""
    kept, dropped, keys, derived, candidates = [], {}, set(), {}, []
    paths = []
    for d in X11_DIRS:
        if os.path.isdir(d):
            paths.extend(os.path.join(d, f) for f in sorted(os.listdir(d)) if f.endswith(".pcf.gz"))
    for path in paths:
        props, font = load_pcf(path, scratch)
        family = props.get("FAMILY_NAME", "")
        foundry = props.get("FOUNDRY", "")
        if font is None:
            dropped[path] = "no ASCII capitals and digits"
            continue
        if EXCLUDED_FAMILY.search(family):
            dropped[path] = "family %s" % family
            continue
        if props.get("SLANT", "R").upper() not in ("R", ""):
            dropped[path] = "slanted"
            continue
        if family.lower() == "fixed" and foundry.lower() == "misc" and (
                font.height == 13 or (font.height == 16 and font.width == 8)):
            dropped[path] = "Misc-Fixed %dx%d" % (font.width, font.height)
            continue
        if font.height > 40:
            dropped[path] = "%d rows" % font.height
            continue
        origin = derived_from(font, held_out)
        sibling = (foundry.lower(), family.lower(), props.get("PIXEL_SIZE", ""), font.width)
        if origin:
            dropped[path] = "glyphs of %s" % origin
            derived[sibling] = origin
            continue
        candidates.append((path, font, sibling))
    # The other weights and code pages of a derived font's family and size are derived too.
    for path, font, sibling in candidates:
        if sibling in derived:
            dropped[path] = "the family and size of a font with the glyphs of %s" % derived[sibling]
            continue
        key = design_key(font)
        if key in keys:
            dropped[path] = "a design already kept"
            continue
        keys.add(key)
        base = os.path.basename(path)[:-len(".pcf.gz")]
        name = "%s/%s" % (os.path.basename(os.path.dirname(path)), base)
        kept.append(Entry(name, "bitmap", path, font))
    return kept, dropped


def catalogue(seed=2, scratch="/tmp"):
    """Every training font, in a fixed order for a seed: [Entry]."""
    rnd = random.Random(seed)
    held_out = held_out_shapes(scratch)
    out = []
    for name in CONSOLE_KEPT:
        path = font_station.font_path(name)
        if os.path.exists(path):
            out.append(Entry(name, "console", path, font_station.load_font(name)))
    bitmaps, _ = bitmap_entries(scratch, held_out)
    out.extend(bitmaps)
    # Bold of half the regular faces, thin of the fat ones.
    for e in out[:]:
        weight = stem_width(e.font)
        if weight >= 2 and rnd.random() < 0.7:
            out.append(Entry(e.name + "+thin", e.kind, e.origin, thinned(e.font)))
        elif weight == 1 and rnd.random() < 0.5:
            down = rnd.random() < 0.3
            out.append(Entry(e.name + ("+smear2" if down else "+smear"), e.kind, e.origin, smeared(e.font, down)))
    # Hell designs of the bitmap fonts whose capitals are tall enough to bring down.
    for e in bitmaps:
        h = trimmed(e.font.glyph("H"))
        if h and len(h) >= 9 and rnd.random() < 0.25:
            covers = {ch: _bitmap_cover(e.font, ch) for ch in CLASSES if e.font.glyph(ch) is not None}
            rows, widest, threshold = _hell_grid(rnd)
            out.extend(_hell_design(rnd, e.name, e.origin, (rows, widest, min(threshold, 0.3)), covers, 1.0))
    for path, family, style in outline_faces():
        base = "%s %s" % (family, style)
        bold = re.search(r"bold|black|heavy|semibold|demi", style, re.I) is not None
        regular = re.search(r"^(regular|book|roman|normal|medium|bold)$", style, re.I) is not None
        if not regular and rnd.random() < 0.6:
            continue
        for _ in range(2 if regular else 1):
            cap = rnd.choice([7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 14, 14, 16, 18, 21])
            mono = rnd.random() < 0.2
            threshold = 0.5 if mono else rnd.choice([0.25, 0.35, 0.5, 0.5, 0.65] if not bold else [0.35, 0.5, 0.65, 0.75])
            covers = outline_covers(path, cap, mono)
            if covers is None:
                break
            font = thresholded(covers, threshold)
            if font is not None:
                out.append(Entry("%s @%dpx %s" % (base, cap, "mono" if mono else "t%.2f" % threshold), "outline", path,
                                 font))
        if rnd.random() < 0.7:
            out.extend(_outline_hell(rnd, base, path))
    kept, keys = [], set()
    for e in out:
        key = design_key(e.font)
        if key not in keys:
            keys.add(key)
            kept.append(e)
    return kept


def _bitmap_cover(font, ch):
    g = font.glyph(ch)
    h = font.glyph("H")
    rows = [r for r in range(font.height) if any(h[r])] if h else [0, font.height - 1]
    return Coverage([[1.0 if v else 0.0 for v in row] for row in g], rows[-1] + 1, rows[0])


def _hell_grid(rnd):
    """(rows, widest, threshold) of a Hell design: most 7 rows, some 9 to 12."""
    grid_rows = 7 if rnd.random() < 0.6 else rnd.choice([9, 10, 11, 12])
    widest = rnd.choice([5, 5, 6, 7, 7, 8, 9]) if grid_rows == 7 else rnd.choice([6, 7, 8, 9, 10])
    return grid_rows, widest, rnd.choice([0.35, 0.5])


def _hell_design(rnd, base, origin, grid, covers, core):
    """The Hell design of the glyphs on the grid, brought to 14 rows; some fat."""
    grid_rows, widest, threshold = grid
    font = gridded(covers, grid_rows, widest, threshold, core)
    if font is None:
        return []
    fat, tag = rnd.random(), ""
    if fat < 0.25:
        font, tag = smeared(font), "+smear"
    font = rows_stretched(font, font_station.COLUMN_PIXELS)
    if 0.25 <= fat < 0.35:
        font, tag = smeared(font, down=True), "+smear2"
        font = font_station.Font(font.width, font_station.COLUMN_PIXELS, [g[:font_station.COLUMN_PIXELS] for g in font.glyphs],
                                 font.index)
    return [Entry("%s hell %dx%d t%.2f%s" % (base, widest, grid_rows, threshold, tag), "hell", origin, font)]


def _outline_hell(rnd, base, path):
    """A Hell design of an outline face: drawn 8 pixels a row, its strokes grown to a cell's
    width where they are thinner, then sampled in each cell's middle."""
    grid = _hell_grid(rnd)
    cap = 8 * grid[0]
    covers = outline_covers(path, cap)
    if covers is None or "H" not in covers:
        return []
    h = covers["H"].rows
    lit = [x for x in range(len(h[0])) if any(row[x] >= 0.5 for row in h)]
    if not lit:
        return []
    bar = _stem_px([list(col) for col in zip(*h)], (lit[0] + lit[-1]) // 2)
    stem = min(_stem_px(h, covers["H"].cap_top + cap // 4), bar)
    cell = max(cap / grid[0], (lit[-1] - lit[0] + 1) / grid[1])
    grow = int(cell * 0.9 - stem)
    if grow > 1:
        covers = outline_covers(path, cap, grow=grow | 1)
    return _hell_design(rnd, base, path, grid, covers, 0.34)


def _stem_px(rows, y):
    row = rows[min(max(y, 0), len(rows) - 1)]
    runs, n = [], 0
    for v in row + [0.0]:
        if v >= 0.5:
            n += 1
        elif n:
            runs.append(n)
            n = 0
    return min(runs) if runs else 1


def packages_of(paths):
    """{path: Debian package} for the files, from dpkg."""
    out = {}
    if not paths:
        return out
    r = subprocess.run(["dpkg", "-S"] + sorted(set(paths)), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    for line in r.stdout.splitlines():
        pkg, _, path = line.partition(": ")
        for p in pkg.split(", "):
            out.setdefault(path.strip(), p.split(":")[0])
    return out


def select(entries, pattern=None, limit=0):
    if pattern:
        rx = re.compile(pattern, re.I)
        entries = [e for e in entries if rx.search(e.name) or rx.search(e.kind)]
    return entries[:limit] if limit else entries


def draw(font, text=CLASSES):
    """The glyphs of `text` side by side, as lines of '#' and '.'."""
    cells = [font.glyph(ch) for ch in text if font.glyph(ch) is not None]
    return "\n".join(" ".join("".join("#" if v else "." for v in g[r]) for g in cells) for r in range(font.height))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=2)
    parser.add_argument("--fonts", default=None, help="only fonts whose name or kind matches this regex")
    parser.add_argument("--limit", type=int, default=0)
    parser.add_argument("--show", default=None, help="draw the first font whose name matches this regex")
    parser.add_argument("--dropped", action="store_true", help="list the bitmap fonts left out, and why")
    args = parser.parse_args()
    if args.dropped:
        _, dropped = bitmap_entries("/tmp", held_out_shapes("/tmp"))
        for path, why in sorted(dropped.items()):
            print("%-60s %s" % (path, why))
        return
    entries = select(catalogue(args.seed), args.fonts, args.limit)
    if args.show:
        rx = re.compile(args.show, re.I)
        for e in entries:
            if rx.search(e.name):
                print(e.name)
                for group in (CLASSES[:26], CLASSES[26:36], CLASSES[36:]):
                    print(draw(e.font, group) + "\n")
                return
        sys.exit("font_sources: no font matches %s" % args.show)
    print_list(entries)


def print_list(entries):
    """One line a font: kind, name, rows x widest, the Debian package and file it comes from."""
    pkgs = packages_of([e.origin for e in entries])
    counts = {}
    for e in entries:
        counts[e.kind] = counts.get(e.kind, 0) + 1
        print("%-7s %-52s %2dx%-2d %s (%s)" % (e.kind, e.name, e.font.height, e.font.width,
                                             pkgs.get(e.origin, "?"), e.origin))
    print("%d fonts: %s" % (len(entries), ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items()))))


if __name__ == "__main__":
    main()
