#!/usr/bin/python3
"""The reader's training fonts (tools/train_reader/font_sources.py): the BDF reader, the bold,
thin and Hell versions of a font and the test that leaves out fonts drawn from held-out ones,
on fonts built here (no font package or Pillow needed)."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "train_reader"))
import font_sources  # noqa: E402
import font_station  # noqa: E402


def font_of(drawings):
    """A font from {char: rows of '#' and '.'}, all cells of one size."""
    chars = sorted(drawings)
    height = len(drawings[chars[0]])
    width = len(drawings[chars[0]][0])
    glyphs = [[[c == "#" for c in row] for row in drawings[ch]] for ch in chars]
    return font_station.Font(width, height, glyphs, {ch: i for i, ch in enumerate(chars)})


def drawn(font, ch):
    return ["".join("#" if v else "." for v in row) for row in font.glyph(ch)]


# A BDF of two glyphs: "T" 3x3 at the baseline, "," 1x2 reaching one row below it; a
# lowercase "t" (not a class) and a JIS X 0201 font's yen in the backslash's place.
BDF = """STARTFONT 2.1
FONT -test-demo-medium-r-normal--4-40-75-75-c-40-%(reg)s-0
STARTPROPERTIES 4
FAMILY_NAME "Demo"
CHARSET_REGISTRY "%(reg)s"
FONT_ASCENT 3
FONT_DESCENT 1
ENDPROPERTIES
CHARS 4
STARTCHAR T
ENCODING 84
BBX 3 3 0 0
BITMAP
E0
40
40
ENDCHAR
STARTCHAR comma
ENCODING 44
BBX 1 2 1 -1
BITMAP
80
80
ENDCHAR
STARTCHAR t
ENCODING 116
BBX 1 1 0 0
BITMAP
80
ENDCHAR
STARTCHAR backslash
ENCODING 92
BBX 1 1 0 0
BITMAP
80
ENDCHAR
ENDFONT
"""


class BdfTest(unittest.TestCase):
    def test_glyphs_sit_on_the_baseline_in_a_cell_of_ascent_and_descent(self):
        _, chars, ascent, descent = font_sources.read_bdf(BDF % {"reg": "ISO8859"})
        font = font_sources.bdf_font(chars, ascent, descent)
        self.assertEqual((font.height, font.width), (4, 3))
        self.assertEqual(drawn(font, "T"), ["###", ".#.", ".#.", "..."])
        self.assertEqual(drawn(font, ","), ["...", "...", ".#.", ".#."])
        self.assertIsNone(font.glyph("t"))

    def test_code_pages(self):
        cases = [("ISO8859", True, True), ("JISX0201.1976", True, False), ("JISX0208.1983", False, False)]
        for registry, has_t, has_backslash in cases:
            with self.subTest(registry=registry):
                _, chars, _, _ = font_sources.read_bdf(BDF % {"reg": registry})
                self.assertEqual(("T" in chars, "\\" in chars), (has_t, has_backslash))


class VariantTest(unittest.TestCase):
    THIN = font_of({"H": ["#..#", "####", "#..#"], "-": ["....", "###.", "...."]})

    def test_smeared_is_a_column_wider_and_thinned_takes_it_back(self):
        fat = font_sources.smeared(self.THIN)
        self.assertEqual(drawn(fat, "H"), ["##.##", "#####", "##.##"])
        self.assertEqual(drawn(font_sources.thinned(fat), "H"), ["#..#.", "####.", "#..#."])
        self.assertEqual(font_sources.stem_width(self.THIN), 1)
        self.assertEqual(font_sources.stem_width(fat), 2)

    def test_smeared_down_is_a_row_taller(self):
        fat = font_sources.smeared(self.THIN, down=True)
        self.assertEqual(drawn(fat, "-"), [".....", "####.", "####.", "....."])

    def test_rows_stretched(self):
        # Each row doubled; one of three rows, the middle one, taken twice for four.
        cases = [(6, ["#..#", "#..#", "####", "####", "#..#", "#..#"]),
                 (4, ["#..#", "####", "####", "#..#"])]
        for rows_to, expected in cases:
            with self.subTest(rows_to=rows_to):
                self.assertEqual(font_sources.rows_stretched(self.THIN, rows_to).height, rows_to)
                self.assertEqual(drawn(font_sources.rows_stretched(self.THIN, rows_to), "H"), expected)


def coverage_font(scale):
    """Coverage maps of the capitals and digits, each a box outline (an O) `scale` times a 5x7
    design; I a bar one cell wide; a comma reaching two cells below the baseline."""
    def box(w, h, stroke):
        return [[1.0 if (x < stroke or x >= w - stroke or y < stroke or y >= h - stroke) else 0.0
                 for x in range(w)] for y in range(h)]
    covers = {}
    for ch in font_sources.CAPS_DIGITS:
        rows = box(5 * scale, 7 * scale, scale) if ch != "I" else [[1.0] * scale for _ in range(7 * scale)]
        covers[ch] = font_sources.Coverage(rows + [[0.0] * len(rows[0])] * (2 * scale), 7 * scale, 0)
    comma = [[0.0] * scale for _ in range(6 * scale)] + [[1.0] * scale for _ in range(3 * scale)]
    covers[","] = font_sources.Coverage(comma, 7 * scale, 0)
    return covers


class GriddedTest(unittest.TestCase):
    def test_a_design_drawn_large_comes_back_on_its_grid(self):
        font = font_sources.gridded(coverage_font(8), 7, 5, 0.5)
        self.assertEqual(font.height, 7)
        self.assertEqual(drawn(font, "O"), ["#####"] + ["#...#"] * 5 + ["#####"])
        self.assertEqual(drawn(font, "I"), ["#...."] * 7)

    def test_what_reaches_below_is_squeezed_into_the_grid(self):
        comma = drawn(font_sources.gridded(coverage_font(8), 7, 5, 0.5), ",")
        self.assertEqual(len(comma), 7)
        self.assertFalse(comma[0].startswith("#"))
        self.assertTrue(comma[-1].startswith("#"))

    def test_a_hell_design_is_doubled_to_14_rows(self):
        class Fixed:
            def random(self):
                return 0.9  # neither fat version

        (entry,) = font_sources._hell_design(Fixed(), "box", "here", (7, 5, 0.5), coverage_font(8), 0.34)
        self.assertEqual(entry.font.height, font_station.COLUMN_PIXELS)
        self.assertEqual(drawn(entry.font, "O"), ["#####"] * 2 + ["#...#"] * 10 + ["#####"] * 2)

    def test_too_few_glyphs_is_no_font(self):
        covers = {ch: cv for ch, cv in coverage_font(2).items() if ch not in "ABC"}
        self.assertIsNone(font_sources.gridded(covers, 7, 5, 0.5))


class DerivedTest(unittest.TestCase):
    def test_a_font_sharing_a_third_of_a_held_out_fonts_glyphs_is_derived(self):
        held = font_of({ch: [".#.", "#.#", "###"] for ch in font_sources.CAPS_DIGITS})
        shapes = [("Held", font_sources.shapes(held))]
        cases = [(12, "Held"), (11, None)]
        for shared, expected in cases:
            with self.subTest(shared=shared):
                mine = {ch: ([".#..", "#.#.", "###."] if i < shared else ["#...", "#...", "##.."])
                        for i, ch in enumerate(font_sources.CAPS_DIGITS)}  # shifted cells, same ink
                self.assertEqual(font_sources.derived_from(font_of(mine), shapes), expected)

    def test_one_design_in_two_cells_has_one_key(self):
        a = font_of({"A": [".#.", "#.#", "..."]})
        b = font_of({"A": ["....", "..#.", ".#.#"]})
        c = font_of({"A": ["....", "..#.", ".##."]})
        self.assertEqual(font_sources.design_key(a), font_sources.design_key(b))
        self.assertNotEqual(font_sources.design_key(a), font_sources.design_key(c))


if __name__ == "__main__":
    unittest.main()
