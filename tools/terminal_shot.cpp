// terminal_shot: a picture of a terminal's screen, from what was written to it (feldhell's own
// output, or `tmux capture-pane -e -p -N`), drawn in the VGA's 8x16 font as a 24-bit PNG, with
// the sixel pictures over it as a terminal of 8x16-pixel cells shows them.
//
//   terminal_shot COLUMNS ROWS INPUT OUTPUT.png
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/fonts.h"
#include "host/terminal/terminal_charset.h"
#include "host/files/snapshot.h"
#include "machine/vga.h"
#include "vt_screen.h"

namespace {

// The code page 437 byte that shows `c`; '?' for what the font does not have.
uint8_t GlyphFor(char32_t c) {
  if (c == U' ') return ' ';
  for (int byte = 0; byte < 256; ++byte) {
    if (host::Cp437ToUnicode(static_cast<uint8_t>(byte)) == c) return static_cast<uint8_t>(byte);
  }
  return '?';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: terminal_shot COLUMNS ROWS INPUT OUTPUT.png\n");
    return 2;
  }
  const int columns = std::atoi(argv[1]);
  const int rows = std::atoi(argv[2]);
  std::ifstream in(argv[3], std::ios::binary);
  if (columns <= 0 || rows <= 0 || !in) {
    std::fprintf(stderr, "terminal_shot: cannot read '%s' as a %sx%s screen\n", argv[3], argv[1], argv[2]);
    return 2;
  }
  vt::Screen screen(columns, rows);
  screen.Feed(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));

  constexpr int kCellWidth = 8;
  constexpr int kCellHeight = 16;
  const int width = columns * kCellWidth;
  const int height = rows * kCellHeight;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      const vt::Cell& cell = screen.at(column, row);
      const uint8_t* glyph = machine::fonts::font8x16[GlyphFor(cell.glyph)];
      for (int y = 0; y < kCellHeight; ++y) {
        for (int x = 0; x < kCellWidth; ++x) {
          const vt::Rgb& colour = (glyph[y] << x & 0x80) ? cell.foreground : cell.background;
          uint8_t* out = &rgb[((static_cast<std::size_t>(row) * kCellHeight + y) * width + column * kCellWidth + x) * 3];
          out[0] = colour[0];
          out[1] = colour[1];
          out[2] = colour[2];
        }
      }
    }
  }
  for (const vt::Sixel& sixel : screen.sixels()) {
    const vt::SixelPicture picture = vt::DecodeSixel(sixel.data);
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * picture.width + x;
        const int to_x = sixel.column * kCellWidth + x;
        const int to_y = sixel.row * kCellHeight + y;
        if (!picture.set[at] || to_x >= width || to_y >= height) continue;
        uint8_t* out = &rgb[(static_cast<std::size_t>(to_y) * width + to_x) * 3];
        out[0] = picture.pixels[at][0];
        out[1] = picture.pixels[at][1];
        out[2] = picture.pixels[at][2];
      }
    }
  }
  std::string error;
  if (!host::SaveRgbPng(width, height, rgb, argv[4], &error)) {
    std::fprintf(stderr, "terminal_shot: %s\n", error.c_str());
    return 2;
  }
  return 0;
}
