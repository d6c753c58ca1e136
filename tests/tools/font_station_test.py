#!/usr/bin/python3
"""The other station's transmitter (bench/tools/font_station.py) and the measure of wrong letters
(bench/readout_accuracy.py): fonts built here, keyed, and the WAV's pixels read back."""

import math
import os
import struct
import sys
import tempfile
import unittest
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "tools"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import font_station  # noqa: E402
import readout_accuracy  # noqa: E402

# An "L" seven rows tall and three columns wide, in a cell of 8 columns and 7 rows, with a blank
# column on its left: the keyed columns are easy to tell apart.
L_ROWS = [0b01000000] * 6 + [0b01110000]
BLANK_ROWS = [0] * 7


def psf1(glyph_at, with_table=True):
    """A PSF1 font of 256 glyphs, 7 rows; the L at glyph_at, mapped to "L" by the table."""
    data = bytearray(b"\x36\x04" + bytes([2 if with_table else 0, 7]))
    for g in range(256):
        data += bytes(L_ROWS if g == glyph_at else BLANK_ROWS)
    if with_table:
        for g in range(256):
            if g == glyph_at:
                data += struct.pack("<H", ord("L"))
            data += struct.pack("<HH", 0xFFFE, ord("M")) if g == glyph_at else b""
            data += struct.pack("<H", 0xFFFF)
    return bytes(data)


def psf2(glyph_at, width=10):
    """A PSF2 font of 4 glyphs, 7 rows, `width` columns (two bytes a row): the L at glyph_at."""
    count, height, row_bytes = 4, 7, (width + 7) // 8
    data = bytearray(struct.pack("<8I", 0x864AB572, 0, 32, 1, count, row_bytes * height, height, width))
    for g in range(count):
        for r in L_ROWS if g == glyph_at else BLANK_ROWS:
            data += (r << (row_bytes * 8 - 8)).to_bytes(row_bytes, "big")
    for g in range(count):
        data += (b"L" if g == glyph_at else b"") + b"\xfe" + b"ML" + b"\xff"
    return bytes(data)


def read_pixels(path, pixel_rate, lead):
    """The WAV's pixels: each pixel's middle half on (True) or off, by its mean magnitude."""
    with wave.open(path) as w:
        rate = w.getframerate()
        raw = w.readframes(w.getnframes())
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw)
    per = rate / pixel_rate
    pixels = []
    n = 0
    while True:
        start = int((lead + (n + 0.25) * 1 / pixel_rate) * rate)
        end = int(start + per / 2)
        if end > len(samples) - int(lead * rate * 0.5):
            return pixels, samples, rate
        mean = sum(abs(s) for s in samples[start:end]) / (end - start) / 32768
        pixels.append(mean > font_station.TONE_PEAK / 4)
        n += 1


class FontStationTest(unittest.TestCase):
    def test_psf_fonts_find_the_glyph_by_its_unicode_table(self):
        cases = [("psf1 with table", psf1(200), 200, 8), ("psf1 without table", psf1(ord("L"), False), ord("L"), 8),
                 ("psf2 with table, 10 wide", psf2(3), 3, 10)]
        for name, data, at, width in cases:
            font = font_station.parse_psf(data)
            self.assertEqual((font.width, font.height), (width, 7), name)
            self.assertEqual(font.index.get("L"), at, name)
            self.assertNotIn("\ufffe", font.index, name)
            glyph = font.glyph("L")
            self.assertEqual([row[:4] for row in glyph], [[False, True, False, False]] * 6 +
                             [[False, True, True, True]], name)
            self.assertFalse(any(any(row[4:]) for row in glyph), name)
        # A sequence after 0xFFFE names no single character.
        self.assertNotIn("M", font_station.parse_psf(psf1(200)).index)

    def test_broken_fonts_are_refused(self):
        good = psf2(1)
        cases = [("not a font", b"hello world, this is no font"), ("psf1 cut short", psf1(5)[:300]),
                 ("psf1 table cut short", psf1(5)[:-3]), ("psf2 header cut short", good[:20]),
                 ("psf2 glyphs cut short", good[:40]), ("psf2 table unterminated", good[:-1]),
                 ("psf2 wrong glyph size", good[:20] + struct.pack("<I", 99) + good[24:])]
        for name, data in cases:
            with self.assertRaises(font_station.FontError, msg=name):
                font_station.parse_psf(data)

    def test_a_7_row_glyph_is_keyed_doubled_bottom_row_first(self):
        font = font_station.parse_psf(psf1(200))
        cases = [  # name, text, fixed, slow, expected columns (each a string, top row first)
            ("proportional", "L", False, False, ["#" * 14, "." * 12 + "##", "." * 12 + "##", "." * 14]),
            ("two glyphs, one blank between", "LL", False, False,
             ["#" * 14, "." * 12 + "##", "." * 12 + "##", "." * 14] * 2),
            ("space half a cell", "L L", False, False,
             ["#" * 14, "." * 12 + "##", "." * 12 + "##", "." * 14] + ["." * 14] * 4 +
             ["#" * 14, "." * 12 + "##", "." * 12 + "##", "." * 14]),
            ("fixed: the whole cell", "L", True, False,
             ["." * 14, "#" * 14, "." * 12 + "##", "." * 12 + "##"] + ["." * 14] * 4),
            ("slow: each column twice", "L", False, True,
             ["#" * 14] * 2 + ["." * 12 + "##"] * 4 + ["." * 14] * 2),
        ]
        for name, text, fixed, slow, expected in cases:
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "tx.wav")
                font_station.transmit(font, text, path, tone_hz=3000, rate=24500, slow=slow, fixed=fixed)
                pixels, _, _ = read_pixels(path, font_station.PIXELS_PER_SECOND, font_station.LEAD_SECONDS)
            sent = []
            for col in expected:
                sent.extend(ch == "#" for ch in reversed(col))
            self.assertEqual(pixels[:len(sent)], sent, name)
            self.assertFalse(any(pixels[len(sent):]), name)

    def test_tall_fonts_lose_rows_evenly(self):
        # 16 rows: two of them left out; 28 rows: each pair of rows becomes one, lit where
        # either is; 7 rows: each twice.
        self.assertEqual(font_station._spans(16, 14), [[r] for r in font_station._select(16, 14)])
        self.assertEqual(len(set(font_station._select(16, 14))), 14)
        self.assertEqual(font_station._spans(28, 14), [[2 * r, 2 * r + 1] for r in range(14)])
        self.assertEqual(sum(font_station._spans(25, 14), []), list(range(25)))
        self.assertEqual(font_station._select(7, 14), [r // 2 for r in range(14)])
        self.assertEqual(font_station._select(14, 14), list(range(14)))

    def test_clock_error_level_and_noise(self):
        font = font_station.parse_psf(psf1(200))
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "tx.wav")
            font_station.transmit(font, "L", path, tone_hz=1000, rate=8000, ppm=20000)
            with wave.open(path) as w:
                frames = w.getnframes()
            # 56 pixels at 245 * 1.02 a second, a second of silence either side.
            self.assertEqual(frames, math.ceil((2 + 56 / (245 * 1.02)) * 8000))
            pixels, samples, _ = read_pixels(path, 245 * 1.02, 1.0)
            self.assertEqual(pixels[:14], [True] * 14)
            self.assertAlmostEqual(max(samples) / 32768, font_station.TONE_PEAK, delta=0.002)
            # The noise: at 0 dB and 6000 Hz its RMS is the tone's; at 12000 Hz sqrt(2) times.
            for rate, ratio in ((6000, 1.0), (12000, 2 ** 0.5)):
                font_station.transmit(font, "L", path, rate=rate, snr_db=0, seed=3)
                _, noisy, _ = read_pixels(path, 245, 1.0)
                quiet = noisy[:rate // 2]
                rms = math.sqrt(sum(s * s for s in quiet) / len(quiet)) / 32768
                self.assertAlmostEqual(rms / font_station.TONE_RMS, ratio, delta=0.05 * ratio, msg=str(rate))

    def test_drift_moves_the_tone_as_it_goes(self):
        # A tone keyed on for 10 s after the lead: its frequency, from the zero crossings of each
        # second, rises by the drift a second from the file's start.
        rate = 8000
        for drift in (0.0, 5.0, -20.0):
            samples = font_station.key([1] * 2450, 1000.0, rate, drift=drift)
            lead = int(font_station.LEAD_SECONDS * rate)
            for second in (1, 8):
                part = samples[lead + second * rate:lead + (second + 1) * rate]
                rising = sum(1 for a, b in zip(part, part[1:]) if a < 0 <= b)
                at = font_station.LEAD_SECONDS + second + 0.5
                self.assertAlmostEqual(rising, 1000 + drift * at, delta=2, msg=(drift, second))

    def test_wrong_letters_are_what_was_written_and_not_sent(self):
        sent = "CQ DE X1ABC K"
        cases = [  # name, lines read, edit distance, wrong letters
            ("read right", ["CQ DE X1ABC K"], 0, 0),
            ("across a line's end", ["CQ DE X1A", "BC K"], 0, 0),
            ("unsure, not wrong", ["C_ DE X1_BC K"], 2, 0),
            ("a wrong letter", ["CQ DE X1ABD K"], 1, 1),
            ("written twice across the line's end", ["CQ DE X1AB", "BC K"], 1, 1),
            ("a letter lost", ["CQ DE X1AC K"], 1, 0),
            ("a letter and a _ put in", ["CQ DEE X1A_BC K"], 2, 1),
            ("nothing read", [], len(sent), 0),
        ]
        for name, lines, distance, wrong in cases:
            e, n, w = readout_accuracy.alignment(lines, sent)
            self.assertEqual((e, n, w), (distance, len(sent), wrong), name)
            self.assertEqual(readout_accuracy.errors(lines, sent), (e, n), name)


if __name__ == "__main__":
    unittest.main()
