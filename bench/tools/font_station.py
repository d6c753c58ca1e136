#!/usr/bin/python3
"""A Hell station of another kind: any console bitmap font keyed into a WAV.

    bench/tools/font_station.py FONT OUT.wav [--text TEXT] [--tone HZ] [--rate HZ] [--slow]
                                [--shape MS] [--fixed] [--ppm N] [--snr DB] [--seed N]

FONT is a PSF file (PSF1 or PSF2, gzipped or not) or the name of one of the system's console
fonts (/usr/share/consolefonts/NAME.psf.gz, e.g. Lat15-Terminus16). The glyphs of the text (in
capitals) are found through the font's Unicode table, or by their code in a font without one.

Keying, as a Hell transmitter keys its font: the rows the text's glyphs use are cut out of the
font's cell and brought to a column of 14 pixels by row selection (a 7-row glyph is doubled, 14
rows stay as they are, a taller one loses rows evenly and, so that it keeps its shape, as many
of its columns; one half as tall again or more has each pixel lit where any of the pixels it
stands for is, so that thin strokes stay). Each column is sent bottom row first, 245 pixels a second, a pixel the tone on
or off; --slow sends each column twice. Proportional by default (a glyph's blank columns
trimmed, one blank column between glyphs, a space half a cell wide); --fixed sends whole cells.
--shape MS gives the keying raised-cosine edges MS ms long, each edge's middle on the pixel's
boundary.

Levels as bench/readout_accuracy.py has them: the tone's peak at -18 dBFS; --ppm N puts the
station's pixel rate and tone N ppm off; --snr DB adds white Gaussian noise (seeded by --seed)
whose power in 3 kHz is the keyed tone's power less DB. A second of blank columns before and
after the text. The WAV is 16-bit mono at --rate (8000).
"""

import argparse
import array
import gzip
import math
import os
import random
import re
import sys
import wave

CONSOLE_FONTS = "/usr/share/consolefonts"
COLUMN_PIXELS = 14
PIXELS_PER_SECOND = 245
TONE_PEAK = 0.125       # -18 dBFS
TONE_RMS = TONE_PEAK / 2 ** 0.5
NOISE_BANDWIDTH_HZ = 3000
LEAD_SECONDS = 1.0


class FontError(Exception):
    pass


class Font:
    """A bitmap font: `glyphs[i][row][col]` booleans, `index` from a character to its glyph."""

    def __init__(self, width, height, glyphs, index):
        self.width = width
        self.height = height
        self.glyphs = glyphs
        self.index = index

    def glyph(self, ch):
        i = self.index.get(ch)
        return None if i is None else self.glyphs[i]


def _bitmaps(data, offset, count, width, height):
    row_bytes = (width + 7) // 8
    size = row_bytes * height
    if offset + count * size > len(data):
        raise FontError("the glyphs run past the end of the file")
    glyphs = []
    for g in range(count):
        base = offset + g * size
        rows = []
        for r in range(height):
            bits = int.from_bytes(data[base + r * row_bytes:base + (r + 1) * row_bytes], "big")
            rows.append([bool(bits >> (row_bytes * 8 - 1 - c) & 1) for c in range(width)])
        glyphs.append(rows)
    return glyphs, offset + count * size


def parse_psf(data):
    """A Font from the bytes of a PSF1 or PSF2 file."""
    if data[:2] == b"\x36\x04":
        if len(data) < 4:
            raise FontError("the PSF1 header is cut short")
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        if height == 0:
            raise FontError("a PSF1 font of no rows")
        glyphs, pos = _bitmaps(data, 4, count, 8, height)
        index = {}
        if mode & 6:
            for g in range(count):
                in_sequence = False
                while True:
                    if pos + 2 > len(data):
                        raise FontError("the Unicode table is cut short")
                    u = int.from_bytes(data[pos:pos + 2], "little")
                    pos += 2
                    if u == 0xFFFF:
                        break
                    if u == 0xFFFE:
                        in_sequence = True
                    elif not in_sequence:
                        index.setdefault(chr(u), g)
        else:
            index = {chr(g): g for g in range(min(count, 128))}
        return Font(8, height, glyphs, index)
    if data[:4] == b"\x72\xb5\x4a\x86":
        if len(data) < 32:
            raise FontError("the PSF2 header is cut short")
        _, header, flags, count, charsize, height, width = (int.from_bytes(data[4 + 4 * i:8 + 4 * i], "little")
                                                            for i in range(7))
        if width == 0 or height == 0 or width > 64 or height > 64 or count == 0 or count > 65536:
            raise FontError("a PSF2 font of %dx%d pixels and %d glyphs" % (width, height, count))
        if charsize != (width + 7) // 8 * height:
            raise FontError("the glyph size does not match the width and height")
        glyphs, pos = _bitmaps(data, header, count, width, height)
        index = {}
        if flags & 1:
            for g in range(count):
                end = data.find(b"\xff", pos)
                if end < 0:
                    raise FontError("the Unicode table is cut short")
                entry = data[pos:end]
                pos = end + 1
                single = entry.split(b"\xfe")[0]
                for ch in single.decode("utf-8", errors="replace"):
                    if ch != "\ufffd":
                        index.setdefault(ch, g)
        else:
            index = {chr(g): g for g in range(min(count, 128))}
        return Font(width, height, glyphs, index)
    raise FontError("not a PSF font")


def font_path(name):
    """The file of FONT: a path as given, or a console font by its bare name."""
    if os.sep in name or name.endswith((".psf", ".gz")):
        return name
    if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_.+-]*", name):
        raise FontError("not a console font's name")
    return os.path.join(CONSOLE_FONTS, name + ".psf.gz")


def load_font(name):
    path = font_path(name)
    with open(path, "rb") as f:
        data = f.read(4 << 20)
    if data[:2] == b"\x1f\x8b":
        with gzip.open(path, "rb") as f:
            data = f.read(4 << 20)
    return parse_psf(data)


def _select(n_from, n_to):
    """Which of n_from rows (or columns) each of n_to takes, spread evenly."""
    return [min(n_from - 1, int((i + 0.5) * n_from / n_to)) for i in range(n_to)]


def _spans(n_from, n_to):
    """The rows (or columns) each of n_to stands for: one, selected evenly, when there are
    fewer than half as many again; else all those it covers, so that a stroke two pixels thick
    between two selected rows is not lost."""
    if n_from < 1.5 * n_to:
        return [[r] for r in _select(n_from, n_to)]
    return [list(range(i * n_from // n_to, max(i * n_from // n_to + 1, (i + 1) * n_from // n_to)))
            for i in range(n_to)]


def columns_of(font, text, fixed=False):
    """The columns to key for `text`: each a list of COLUMN_PIXELS booleans, top row first."""
    text = text.upper()
    used = [font.glyph(ch) for ch in set(text) if ch != " " and font.glyph(ch) is not None]
    rows_used = [r for r in range(font.height) if any(any(g[r]) for g in used)]
    top, bottom = (rows_used[0], rows_used[-1] + 1) if rows_used else (0, font.height)
    height = bottom - top
    rows = [[top + r for r in span] for span in _spans(height, COLUMN_PIXELS)]
    width = font.width if height <= COLUMN_PIXELS else max(1, round(font.width * COLUMN_PIXELS / height))
    cols = _spans(font.width, width)

    def scaled(glyph):
        return [[any(glyph[r][c] for r in rs for c in cs) for rs in rows] for cs in cols]

    blank = [False] * COLUMN_PIXELS
    out = []
    for ch in text:
        g = font.glyph(ch)
        if ch == " " or g is None:
            out.extend([blank] * (width if fixed else max(2, width // 2)))
            continue
        glyph_cols = scaled(g)
        if not fixed:
            lit = [i for i, col in enumerate(glyph_cols) if any(col)]
            glyph_cols = glyph_cols[lit[0]:lit[-1] + 1] + [blank] if lit else [blank] * max(2, width // 2)
        out.extend(glyph_cols)
    return out


def pixels_of(columns, slow=False):
    """The pixels in the order they are sent: each column bottom row first, twice if slow."""
    pixels = []
    for col in columns:
        for _ in range(2 if slow else 1):
            pixels.extend(reversed(col))
    return pixels


def _smooth_step(x, width):
    if width <= 0:
        return 1.0 if x >= 0 else 0.0
    if x <= -width / 2:
        return 0.0
    if x >= width / 2:
        return 1.0
    return 0.5 - 0.5 * math.cos(math.pi * (x + width / 2) / width)


def key(pixels, tone_hz, rate, shape_ms=0.0, ppm=0.0, lead=LEAD_SECONDS, drift=0.0):
    """The keyed tone, as floats: pixels at the station's (clock-off) rate after `lead` seconds
    of silence, and as long again after; the tone drifting `drift` Hz a second from the start."""
    scale = 1 + ppm * 1e-6
    pixel_s = 1.0 / (PIXELS_PER_SECOND * scale)
    tone = tone_hz * scale
    edge = shape_ms / 1000.0
    total = int(math.ceil((2 * lead + len(pixels) * pixel_s) * rate))
    env = array.array("d", bytes(8 * total))
    i = 0
    while i < len(pixels):
        if not pixels[i]:
            i += 1
            continue
        j = i
        while j < len(pixels) and pixels[j]:
            j += 1
        start, end = lead + i * pixel_s, lead + j * pixel_s
        first = max(0, int(math.floor((start - edge / 2) * rate)))
        last = min(total, int(math.ceil((end + edge / 2) * rate)) + 1)
        for n in range(first, last):
            t = n / rate
            env[n] += _smooth_step(t - start, edge) - _smooth_step(t - end, edge)
        i = j
    w = 2 * math.pi * tone / rate
    if drift:
        bend = math.pi * drift * scale / rate / rate
        return array.array("d", (TONE_PEAK * min(1.0, e) * math.sin(w * n + bend * n * n) if e else 0.0
                                 for n, e in enumerate(env)))
    return array.array("d", (TONE_PEAK * min(1.0, e) * math.sin(w * n) if e else 0.0 for n, e in enumerate(env)))


def noisy(samples, rate, snr_db, seed):
    """White Gaussian noise whose power in 3 kHz is the keyed tone's power less snr_db."""
    sigma = TONE_RMS * 10 ** (-snr_db / 20) * math.sqrt(rate / 2 / NOISE_BANDWIDTH_HZ)
    gauss = random.Random(seed).gauss
    return array.array("d", (x + gauss(0.0, sigma) for x in samples))


def write_wav(path, samples, rate):
    pcm = array.array("h", (max(-32768, min(32767, int(round(x * 32768)))) for x in samples))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def transmit(font, text, path, tone_hz=1000.0, rate=8000, slow=False, shape_ms=0.0, fixed=False, ppm=0.0,
             snr_db=None, seed=0, drift=0.0):
    samples = key(pixels_of(columns_of(font, text, fixed), slow), tone_hz, rate, shape_ms, ppm, drift=drift)
    if snr_db is not None:
        samples = noisy(samples, rate, snr_db, seed)
    write_wav(path, samples, rate)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("font")
    parser.add_argument("out")
    parser.add_argument("--text", default="CQ CQ CQ DE X1ABC X1ABC K")
    parser.add_argument("--tone", type=float, default=1000.0)
    parser.add_argument("--rate", type=int, default=8000)
    parser.add_argument("--slow", action="store_true")
    parser.add_argument("--shape", type=float, default=0.0)
    parser.add_argument("--fixed", action="store_true")
    parser.add_argument("--ppm", type=float, default=0.0)
    parser.add_argument("--snr", type=float, default=None)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--drift", type=float, default=0.0, help="the tone's drift, Hz a second")
    args = parser.parse_args()
    if not 1000 <= args.rate <= 192000:
        sys.exit("feldhell: --rate must be from 1000 to 192000 Hz.")
    if not 0 < args.tone < args.rate / 2:
        sys.exit("feldhell: --tone must lie between 0 Hz and half of --rate.")
    if not 0 <= args.shape <= 20:
        sys.exit("feldhell: --shape must be from 0 to 20 ms.")
    try:
        font = load_font(args.font)
    except (OSError, FontError) as e:
        sys.exit("feldhell: the font %s cannot be used (%s)." % (args.font, e))
    missing = sorted(set(ch for ch in args.text.upper() if ch != " " and font.glyph(ch) is None))
    if missing:
        print("feldhell: the font %s has no glyph for %s, sent as blanks." % (args.font, "".join(missing)),
              file=sys.stderr)
    transmit(font, args.text, args.out, args.tone, args.rate, args.slow, args.shape, args.fixed, args.ppm,
             args.snr, args.seed, args.drift)


if __name__ == "__main__":
    main()
