#!/usr/bin/python3
"""The training glyphs of the reader's model: many fonts keyed by a Hell station and received
by feldhell, cut out by glyph_dump.

    tools/train_reader/make_stations.py FELDHELL GLYPH_DUMP WORK [--jobs 6] [--seed 1]
                                        [--fonts REGEX] [--limit N] [--max-fonts 1100]
    tools/train_reader/make_stations.py --list [--seed 1] [--fonts REGEX] ...

The fonts are those of font_sources.py beside this (console and X11 bitmap fonts, outline
fonts rendered small, Hell designs on 7 rows doubled or 9 to 12 stretched, bold, fat and thin
versions; which families are left out, and why, is said there), at most --max-fonts of them
drawn by the seed; --fonts keeps those whose name or kind matches, --limit the first N; --list
prints them with the Debian package and file each comes from, and keys nothing.

Each font keys a text of every class's character (or of those stations send most), three
times each in words of random length, at normal and slow speed, at a random clock error within
300 ppm and keying edges up to 4 ms (the station of bench/tools/font_station.py: rows selected
to 14, proportional spacing; the rows are those the text's glyphs use, or for a third of the
texts those of the capitals and digits alone, the rest cut, as a font drawn for Hell on 14
rows is). The transmission goes out clean and at SNRs from +20 to -4 dB, is received by
`feldhell --headless --fast --tape` at a random sensitivity (F3 pressed 0 to 2 times), and
glyph_dump writes the glyphs of each tape to WORK/glyphs_<job>.bin. The same packages and seed
give the same fonts, texts and noise.
"""

import argparse
import multiprocessing
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tools"))
import font_station  # noqa: E402

import font_sources  # noqa: E402

CLASSES = font_sources.CLASSES
COMMON = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?/-=+()':\"!@"
CAPITALS = "ABCDEFGHIJKLMNOPRSTUVWXYZ0123456789"  # Q's tail may reach below the others
TONE = 1500.0
RATE = 6000
SNRS = [None, 20, 10, 5, 2, 0, -2, -4]
MAX_FONTS = 1100  # about 20 minutes on 6 jobs

def glyph_columns(font, text, extent_of=None):
    """The keyed columns and, for each glyph, (char, first column, width, inked runs). The rows
    keyed are those the glyphs of `extent_of` use (the text's by default): a station whose font
    holds its capitals on all 14 rows cuts what other glyphs have above or below them."""
    text = text.upper()
    used = [font.glyph(ch) for ch in set(extent_of or text) if ch != " " and font.glyph(ch) is not None]
    rows_used = [r for r in range(font.height) if any(any(g[r]) for g in used)]
    top, bottom = (rows_used[0], rows_used[-1] + 1) if rows_used else (0, font.height)
    height = bottom - top
    rows = [[top + r for r in span] for span in font_station._spans(height, font_station.COLUMN_PIXELS)]
    width = font.width if height <= font_station.COLUMN_PIXELS else max(1, round(font.width * font_station.COLUMN_PIXELS / height))
    cols_map = font_station._spans(font.width, width)
    blank = [False] * font_station.COLUMN_PIXELS
    out, records = [], []
    for ch in text:
        g = font.glyph(ch)
        if ch == " " or g is None:
            out.extend([blank] * max(2, width // 2))
            continue
        gc = [[any(g[r][c] for r in rs for c in cs) for rs in rows] for cs in cols_map]
        lit = [i for i, col in enumerate(gc) if any(col)]
        if not lit:
            out.extend([blank] * max(2, width // 2))
            continue
        gc = gc[lit[0]:lit[-1] + 1]
        runs, i = [], 0
        while i < len(gc):
            if not any(gc[i]):
                i += 1
                continue
            j = i
            while j + 1 < len(gc) and any(gc[j + 1]):
                j += 1
            runs.append((i, j))
            i = j + 1
        records.append((ch, len(out), len(gc), runs))
        out.extend(gc + [blank])
    if extent_of is None:
        assert out == font_station.columns_of(font, text)
    return out, records


def make_text(rnd, charset):
    chars = list(charset) * 3
    rnd.shuffle(chars)
    words, i = [], 0
    while i < len(chars):
        n = rnd.choice([1, 1, 2, 3, 4, 5, 6])
        words.append("".join(chars[i:i + n]))
        i += n
    return " ".join(words)


def job(args):
    name, font, index, feldhell, dump, work, seed = args
    rnd = random.Random(seed)
    out = os.path.join(work, "glyphs_%03d.bin" % index)
    if os.path.exists(out):
        os.unlink(out)
    here = os.path.join(work, "job_%03d" % index)
    os.makedirs(here, exist_ok=True)
    with open(os.path.join(here, "CALLSIGN.TXT"), "w") as f:
        f.write("X1ABC\nNONE\n")
    logs = []
    for slow in (False, True):
        charset = CLASSES if rnd.random() < 0.6 else COMMON
        text = make_text(rnd, charset)
        # Most stations key the rows their whole font uses; some only those of the capitals.
        cols, records = glyph_columns(font, text, CAPITALS if rnd.random() < 0.3 else None)
        with open(os.path.join(here, "glyphs.txt"), "w") as f:
            f.write("speed %d\n" % (2 if slow else 1))
            for ch, first, width, runs in records:
                f.write("%d %d %d %d %s\n" % (ord(ch), first, width, len(runs), " ".join("%d:%d" % r for r in runs)))
        ppm = rnd.uniform(-300, 300)
        shape = rnd.uniform(0, 4)
        clean = font_station.key(font_station.pixels_of(cols, slow), TONE, RATE, shape, ppm)
        tapes = []
        for snr in SNRS:
            samples = clean if snr is None else font_station.noisy(clean, RATE, snr + rnd.uniform(-1, 1), rnd.randrange(1 << 30))
            wav = os.path.join(here, "rx.wav")
            font_station.write_wav(wav, samples, RATE)
            tape = os.path.join(here, "tape_%s.png" % ("clean" if snr is None else "%+d" % snr))
            cmd = [feldhell, "--headless", "--fast", "--audio-in", wav, "--rx-tone", "%g" % TONE, "--tape", tape]
            raised = 0 if snr is None else rnd.choice([0, 0, 1, 2])
            if raised:
                with open(os.path.join(here, "rx.keys"), "w") as f:
                    f.write("@0.5 %s\n" % " ".join(["F3"] * raised))
                cmd += ["--keys", "rx.keys"]
            subprocess.run(cmd, cwd=here, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            tapes.append(tape)
        r = subprocess.run([dump, os.path.join(here, "glyphs.txt"), tapes[0], out] + tapes[1:], stderr=subprocess.PIPE,
                           text=True)
        logs.append("%s %s: %s" % (name, "slow" if slow else "normal", r.stderr.strip()))
    return "\n".join(logs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell", nargs="?")
    parser.add_argument("dump", nargs="?")
    parser.add_argument("work", nargs="?")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fonts", default=None, help="only the fonts whose name or kind matches this regex")
    parser.add_argument("--limit", type=int, default=0, help="only the first N fonts (after --fonts)")
    parser.add_argument("--max-fonts", type=int, default=MAX_FONTS,
                        help="at most this many fonts, drawn by --seed (default %d)" % MAX_FONTS)
    parser.add_argument("--list", action="store_true", help="list the fonts that would be keyed, and exit")
    args = parser.parse_args()
    if not args.list and not (args.feldhell and args.dump and args.work):
        parser.error("FELDHELL, GLYPH_DUMP and WORK are needed (or --list)")
    found = chosen(args.seed, args.fonts, args.limit, args.max_fonts)
    if args.list:
        font_sources.print_list(found)
        return
    os.makedirs(args.work, exist_ok=True)
    print("make_stations: %d fonts" % len(found), flush=True)
    jobs = [(e.name, e.font, i, os.path.abspath(args.feldhell), os.path.abspath(args.dump), os.path.abspath(args.work),
             args.seed * 100003 + i) for i, e in enumerate(found)]
    with multiprocessing.Pool(args.jobs) as pool:
        for log in pool.imap_unordered(job, jobs):
            print(log, flush=True)


def chosen(seed, pattern=None, limit=0, max_fonts=0):
    """The fonts to key: the catalogue of font_sources for the seed, filtered, and at most
    max_fonts of them drawn at random (in the catalogue's order)."""
    found = font_sources.select(font_sources.catalogue(seed), pattern)
    print("make_stations: %d fonts in the catalogue" % len(found), file=sys.stderr, flush=True)
    if max_fonts and len(found) > max_fonts:
        keep = set(random.Random(seed).sample(range(len(found)), max_fonts))
        found = [e for i, e in enumerate(found) if i in keep]
    return found[:limit] if limit else found


if __name__ == "__main__":
    main()
