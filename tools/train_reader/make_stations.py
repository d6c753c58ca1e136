#!/usr/bin/python3
"""The training glyphs of the reader's model: many bitmap fonts keyed by a Hell station and
received by feldhell, cut out by glyph_dump.

    tools/train_reader/make_stations.py FELDHELL GLYPH_DUMP WORK [--jobs 6] [--seed 1]

Each training font (the system's console fonts and X11 bitmap fonts below, bold variants made
by smearing each glyph a column to the right) keys a text of every class's character (or of
those stations send most), three times each in words of random length, at normal and slow
speed, at a random clock error within 300 ppm and keying edges up to 4 ms (the station of
bench/tools/font_station.py: rows selected to 14, proportional spacing; the rows are those the
text's glyphs use, or for a third of the texts those of the capitals and digits alone, the
rest cut, as a font drawn for Hell on 14 rows is). The transmission goes out clean and at SNRs
from +20 to -4 dB, is received by `feldhell --headless --fast --tape` at a random sensitivity
(F3 pressed 0 to 2 times), and glyph_dump writes the glyphs of each tape to
WORK/glyphs_<job>.bin.

Whole families of fonts are left out, so that the fonts bench/readout_accuracy.py holds out
(VGA8, Terminus12x6, Fixed13, VGA14, TerminusBold16, Terminus28x14) and their relatives of
other sizes stay unseen: no VGA, Terminus or Fixed console font, and none of the X11 fixed
fonts 13 rows tall (the console Fixed13's design) or 8x16 (a VGA design).
"""

import argparse
import gzip
import multiprocessing
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "tools"))
import font_station  # noqa: E402

CLASSES = ("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" + "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~")
COMMON = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,?/-=+()':\"!@"
CAPITALS = "ABCDEFGHIJKLMNOPRSTUVWXYZ0123456789"  # Q's tail may reach below the others
TONE = 1500.0
RATE = 6000
SNRS = [None, 20, 10, 5, 2, 0, -2, -4]

CONSOLE = ["Ethiopian-Goha12", "Ethiopian-Goha14", "Ethiopian-Goha16", "Ethiopian-GohaClassic12", "Ethiopian-GohaClassic14",
           "Ethiopian-GohaClassic16"]
X11 = {
    "misc": ["5x7", "5x8", "6x9", "6x10", "6x12", "7x14", "7x14B", "9x15", "9x15B", "9x18", "9x18B", "10x20",
             "12x24", "clR6x8", "clR7x8", "clR8x8", "clB8x8", "clR5x10", "clR6x10", "clB6x10", "clR7x10",
             "clR8x10", "clB8x10", "clR6x12", "clB6x12", "clR7x12", "clR8x12", "clB8x12", "clR7x14", "clR8x14",
             "clB8x14", "clR8x16", "clB8x16", "clR9x15", "clB9x15"],
    "75dpi": ["helvR08", "helvR10", "helvR12", "helvR14", "helvB10", "helvB12", "helvB14", "courR10", "courR12",
              "courR14", "courB10", "courB12", "courB14", "timR10", "timR12", "timR14", "timB12", "timB14",
              "ncenR10", "ncenR12", "ncenB12", "ncenR14", "luRS10", "luRS12", "luBS12", "luRS14", "lutRS10",
              "lutRS12", "lutBS12", "charR10", "charR12", "charB12", "charR14", "helvR18", "helvB18", "courR18",
              "courB18", "timR18", "timB18", "ncenR18", "luRS18", "lutRS18", "charR18"],
    "100dpi": ["helvR08", "helvR10", "helvR12", "helvB08", "helvB10", "helvB12", "courR08", "courR10", "courR12",
               "courB10", "courB12", "timR08", "timR10", "timR12", "timB10", "timB12", "ncenR08", "ncenR10",
               "ncenR12", "ncenB10", "luRS08", "luRS10", "luRS12", "luBS10", "lutRS08", "lutRS10", "lutRS12",
               "charR08", "charR10", "charR12", "charB10"],
}


def load_bdf(path):
    """A font_station.Font from an X11 PCF font, through pcf2bdf."""
    raw = path[:-3] if path.endswith(".gz") else path
    with gzip.open(path, "rb") as f:
        data = f.read()
    pcf = "/tmp/%d_%s" % (os.getpid(), os.path.basename(raw))
    with open(pcf, "wb") as f:
        f.write(data)
    bdf = subprocess.run(["pcf2bdf", pcf], stdout=subprocess.PIPE, check=True).stdout.decode("latin-1")
    os.unlink(pcf)
    ascent = descent = 0
    chars = {}
    lines = iter(bdf.split("\n"))
    for line in lines:
        if line.startswith("FONT_ASCENT"):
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
            if 32 <= code < 127 and bbx:
                chars[chr(code)] = (bbx, rows)
    height = ascent + descent
    width = max(max(b[0] + max(b[2], 0) for b, _ in chars.values()), 1)
    glyphs, index = [], {}
    for ch, ((w, h, x, y), rows) in chars.items():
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


def smeared(font):
    """The font in bold: each glyph's pixels also one column to the right."""
    glyphs = []
    for g in font.glyphs:
        glyphs.append([[row[c] or (c > 0 and row[c - 1]) for c in range(font.width)] + [row[-1]] for row in g])
    return font_station.Font(font.width + 1, font.height, glyphs, font.index)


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


def fonts():
    out = []
    for name in CONSOLE:
        out.append((name, font_station.load_font(name)))
    for folder, names in X11.items():
        for n in names:
            path = "/usr/share/fonts/X11/%s/%s.pcf.gz" % (folder, n)
            if os.path.exists(path):
                out.append(("%s/%s" % (folder, n), load_bdf(path)))
    bold = [(n + "+smear", smeared(f)) for n, f in out if "B" not in n.split("/")[-1][:5]]
    return out + bold[::2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feldhell")
    parser.add_argument("dump")
    parser.add_argument("work")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--limit", type=int, default=0)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    found = fonts()
    if args.limit:
        found = found[:args.limit]
    print("make_stations: %d fonts" % len(found), flush=True)
    jobs = [(n, f, i, os.path.abspath(args.feldhell), os.path.abspath(args.dump), os.path.abspath(args.work),
             args.seed * 100003 + i) for i, (n, f) in enumerate(found)]
    with multiprocessing.Pool(args.jobs) as pool:
        for log in pool.imap_unordered(job, jobs):
            print(log, flush=True)


if __name__ == "__main__":
    main()
