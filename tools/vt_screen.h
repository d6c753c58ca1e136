// A small model of a terminal's screen, enough to read back what feldhell writes to one (and
// what `tmux capture-pane -e` gives): UTF-8 text, cursor positioning, erasing, the SGR colours
// (16, 256 and 24-bit) and sixel pictures, kept with their place for DecodeSixel. No wrapping
// at the right edge: feldhell turns it off. Header-only, for the tests and the screenshot
// tool.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/terminal/terminal_charset.h"

namespace vt {

using Rgb = std::array<uint8_t, 3>;

// The default colours double as what a reset goes back to: Sgr reads them from a fresh Cell for
// codes 0, 39 and 49, and the screen's pen starts with them. Equality compares the glyph and both
// colours.
struct Cell {
  char32_t glyph = U' ';
  Rgb foreground{229, 229, 229};
  Rgb background{0, 0, 0};
  bool operator==(const Cell&) const = default;
};

// The row and column are the cursor's cell, counted from 0, when the picture's "ESC P" arrived.
// The data still holds the parameters before the 'q', which DecodeSixel skips.
struct Sixel {
  int row = 0;
  int column = 0;
  std::string data;  // between "DCS" and "ST"
};

// A sixel picture decoded: the colour of each pixel it sets, and which it sets.
struct SixelPicture {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;
  // Tells a pixel painted black from one never painted, since both are {0, 0, 0} in pixels. Both
  // vectors run row by row, at y * width + x.
  std::vector<bool> set;
};

// Decodes what follows "ESC P" up to the "ESC \\": parameters, 'q', raster attributes, colour
// registers (RGB in percent), sixels with repeats, '$' and '-'.
inline SixelPicture DecodeSixel(const std::string& data) {
  SixelPicture picture;
  std::size_t i = data.find('q');
  if (i == std::string::npos) return picture;
  ++i;
  // Reads digits from i and stops on the first other character without consuming it, so callers
  // step over each ';' themselves. With no digits it gives 0.
  auto number = [&]() {
    int value = 0;
    while (i < data.size() && data[i] >= '0' && data[i] <= '9') value = value * 10 + (data[i++] - '0');
    return value;
  };
  std::vector<Rgb> registers(256);
  Rgb colour{};
  int x = 0;
  int band = 0;
  // Draws one sixel count times: a column of six pixels, the lowest bit on top. '~' (126 - 63 =
  // 63) sets all six and '?' (0) sets none, yet x still advances. Clear bits leave earlier pixels
  // alone, which lets several colours share a band. Pixels outside the declared size are dropped,
  // and that size is 0 by 0 until the raster attributes are read.
  auto put = [&](int bits, int count) {
    for (int n = 0; n < count; ++n, ++x) {
      for (int k = 0; k < 6; ++k) {
        if (!(bits >> k & 1)) continue;
        const int y = band * 6 + k;
        if (x >= picture.width || y >= picture.height) continue;
        const std::size_t at = static_cast<std::size_t>(y) * picture.width + x;
        picture.pixels[at] = colour;
        picture.set[at] = true;
      }
    }
  };
  while (i < data.size()) {
    const char c = data[i];
    // In "1;1;W;H the first two numbers, the pixel aspect ratio, are read only to get past them.
    // The size must come before the sixels, because the buffers are allocated here and anything
    // drawn earlier is wiped.
    if (c == '"') {
      ++i;
      number();
      ++i;
      number();
      ++i;
      picture.width = number();
      ++i;
      picture.height = number();
      picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, Rgb{});
      picture.set.assign(picture.pixels.size(), false);
    } else if (c == '#') {
      ++i;
      const int index = std::clamp(number(), 0, 255);
      // "#5" only selects register 5, while "#5;2;100;50;0" first sets it, to {255, 127, 0} after
      // the integer scaling from percent. Both leave it as the current colour.
      if (i < data.size() && data[i] == ';') {
        ++i;
        number();  // the colour space: RGB
        int channel[3] = {};
        for (int& value : channel) {
          ++i;
          value = number();
        }
        registers[index] = {static_cast<uint8_t>(channel[0] * 255 / 100), static_cast<uint8_t>(channel[1] * 255 / 100),
                            static_cast<uint8_t>(channel[2] * 255 / 100)};
      }
      colour = registers[index];
    } else if (c == '!') {
      ++i;
      const int count = number();
      if (i < data.size()) put(data[i++] - 63, count);
    } else if (c == '$') {
      // Back to the left edge of the same band, so that the next colour can be laid over it; '-'
      // also moves down six pixels.
      x = 0;
      ++i;
    } else if (c == '-') {
      x = 0;
      ++band;
      ++i;
    } else if (c >= 63 && c <= 126) {
      put(c - 63, 1);
      ++i;
    } else {
      ++i;
    }
  }
  return picture;
}

// xterm's 256 colours: the 16 of its default theme, the 6x6x6 cube, the 24 greys.
inline Rgb Xterm256Colour(int index) {
  static constexpr Rgb kSystem[16] = {
      {0, 0, 0},       {205, 0, 0},   {0, 205, 0},   {205, 205, 0},   {0, 0, 238},     {205, 0, 205},
      {0, 205, 205},   {229, 229, 229}, {127, 127, 127}, {255, 0, 0},   {0, 255, 0},     {255, 255, 0},
      {92, 92, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
  static constexpr uint8_t kLevels[6] = {0, 95, 135, 175, 215, 255};
  if (index < 16) return kSystem[std::clamp(index, 0, 15)];
  if (index < 232) {
    const int i = index - 16;
    return {kLevels[i / 36], kLevels[i / 6 % 6], kLevels[i % 6]};
  }
  const auto grey = static_cast<uint8_t>(8 + 10 * (std::min(index, 255) - 232));
  return {grey, grey, grey};
}

class Screen {
 public:
  Screen(int columns, int rows)
      : columns_(columns), rows_(rows), cells_(static_cast<std::size_t>(columns) * rows) {}

  int columns() const { return columns_; }
  int rows() const { return rows_; }
  // Column first, then row, both from 0. Nothing is checked, so the caller must stay within
  // columns() and rows().
  const Cell& at(int column, int row) const { return cells_[static_cast<std::size_t>(row) * columns_ + column]; }
  const std::vector<Sixel>& sixels() const { return sixels_; }
  int cursor_column() const { return column_; }
  int cursor_row() const { return row_; }
  bool cursor_visible() const { return cursor_visible_; }
  // Characters written past the right edge, which a terminal that wraps would have put on the
  // next row.
  int overflow() const { return overflow_; }

  // One row's characters as UTF-8.
  std::string Row(int row) const {
    std::string out;
    for (int column = 0; column < columns_; ++column) host::AppendUtf8(at(column, row).glyph, out);
    return out;
  }
  // The whole screen, a row a line.
  std::string Text() const {
    std::string out;
    for (int row = 0; row < rows_; ++row) out += Row(row) + "\n";
    return out;
  }

  // The parser's state lives in the members, so an escape sequence or a UTF-8 character may be
  // split between two calls. The cast keeps bytes from 0x80 up from comparing as negative where
  // char is signed.
  void Feed(std::string_view bytes) {
    for (char c : bytes) Byte(static_cast<uint8_t>(c));
  }

 private:
  enum class State { Ground, Escape, Csi, Dcs, DcsEscape, Utf8 };

  void Put(char32_t c) {
    // Filling the last column is not an overflow; the next character is. On 80 columns the 80th
    // sets past_edge_ and the 81st is counted. A carriage return, a line feed or a cursor move
    // clears the flag, but the count stays.
    if (past_edge_) ++overflow_;
    if (row_ >= 0 && row_ < rows_ && column_ >= 0 && column_ < columns_) {
      cells_[static_cast<std::size_t>(row_) * columns_ + column_] = {c, foreground_, background_};
    }
    // No wrapping: what comes after the last column is written over it.
    if (column_ < columns_ - 1) {
      ++column_;
    } else {
      past_edge_ = true;
    }
  }

  // Blanks the columns from `from` up to but not including `to`, in the current colours rather
  // than the defaults. Columns are clipped; the row must already be valid.
  void Erase(int row, int from, int to) {
    for (int column = std::max(from, 0); column < std::min(to, columns_); ++column) {
      cells_[static_cast<std::size_t>(row) * columns_ + column] = {U' ', foreground_, background_};
    }
  }

  void Byte(uint8_t byte) {
    switch (state_) {
      case State::Ground:
        if (byte == 0x1B) {
          state_ = State::Escape;
        } else if (byte == '\r') {
          column_ = 0;
          past_edge_ = false;
        } else if (byte == '\n') {
          column_ = 0;  // capture-pane's lines: a new line starts at the left
          past_edge_ = false;
          if (row_ < rows_ - 1) ++row_;
        } else if (byte >= 0xC0) {
          // The lead byte gives the number of bytes to follow and the mask for its own bits. For
          // E2 82 AC, two follow and the mask is 0x0F, so the value goes 0x2, 0x82, 0x20AC.
          utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
          code_point_ = byte & (0x3F >> utf8_left_);
          state_ = State::Utf8;
        } else if (byte >= 0x20 && byte < 0x7F) {
          Put(byte);
        }
        return;
      case State::Utf8:
        code_point_ = code_point_ << 6 | (byte & 0x3F);
        if (--utf8_left_ == 0) {
          state_ = State::Ground;
          Put(code_point_);
        }
        return;
      case State::Escape:
        if (byte == '[') {
          state_ = State::Csi;
          parameters_.clear();
        } else if (byte == 'P') {
          state_ = State::Dcs;
          // The picture is recorded at once with its place, and later bytes are appended to the
          // last entry until "ESC \\".
          sixels_.push_back({row_, column_, {}});
        } else {
          state_ = State::Ground;
        }
        return;
      case State::Dcs:
        if (byte == 0x1B) {
          state_ = State::DcsEscape;
        } else {
          sixels_.back().data += static_cast<char>(byte);
        }
        return;
      case State::DcsEscape:
        state_ = byte == '\\' ? State::Ground : State::Dcs;
        return;
      case State::Csi:
        // Digits, ';' and '?' fall in this range and are collected; the first byte outside it ends
        // the sequence and names the command.
        if (byte >= 0x20 && byte <= 0x3F) {
          parameters_ += static_cast<char>(byte);
        } else {
          state_ = State::Ground;
          Control(static_cast<char>(byte));
        }
        return;
    }
  }

  // A parameter left out becomes -1, so each command can apply its own default: "5;;7" gives 5,
  // -1, 7. An empty string gives a single -1, so there is at least one entry.
  std::vector<int> Numbers() const {
    std::vector<int> numbers;
    int value = -1;
    for (char c : parameters_) {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (c == ';') {
        numbers.push_back(value);
        value = -1;
      }
    }
    numbers.push_back(value);
    return numbers;
  }

  void Control(char final_byte) {
    if (!parameters_.empty() && parameters_[0] == '?') {
      if (parameters_ == "?25") cursor_visible_ = final_byte == 'h';
      return;
    }
    const std::vector<int> n = Numbers();
    auto number = [&](std::size_t i, int otherwise) { return i < n.size() && n[i] >= 0 ? n[i] : otherwise; };
    switch (final_byte) {
      case 'H':
      case 'f':
        past_edge_ = false;
        // Positions arrive counted from 1: "5;10" becomes row 4, column 9. A missing or zero value
        // ends up at 0, and the clamp keeps row_ valid for Erase.
        row_ = std::clamp(number(0, 1) - 1, 0, rows_ - 1);
        column_ = std::clamp(number(1, 1) - 1, 0, columns_ - 1);
        return;
      case 'J':
        if (number(0, 0) == 2) {
          for (int row = 0; row < rows_; ++row) Erase(row, 0, columns_);
          // Only a full clear forgets the pictures; erasing from the cursor down keeps them.
          sixels_.clear();
        } else if (number(0, 0) == 0) {
          Erase(row_, column_, columns_);
          for (int row = row_ + 1; row < rows_; ++row) Erase(row, 0, columns_);
        }
        return;
      case 'K':
        Erase(row_, column_, columns_);
        return;
      case 'm':
        Sgr(n);
        return;
      default:
        return;
    }
  }

  void Sgr(const std::vector<int>& n) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      // A missing parameter counts as 0, which makes a bare "ESC [ m" a full reset.
      const int p = n[i] < 0 ? 0 : n[i];
      if (p == 0) {
        foreground_ = Cell{}.foreground;
        background_ = Cell{}.background;
      } else if ((p == 38 || p == 48) && i + 1 < n.size()) {
        Rgb colour{};
        if (n[i + 1] == 5 && i + 2 < n.size()) {
          colour = Xterm256Colour(n[i + 2]);
          // Steps over the parameters just used, so that the 5 and the index are not read again as
          // codes of their own. The 24-bit form does the same with four.
          i += 2;
        } else if (n[i + 1] == 2 && i + 4 < n.size()) {
          colour = {static_cast<uint8_t>(n[i + 2]), static_cast<uint8_t>(n[i + 3]), static_cast<uint8_t>(n[i + 4])};
          i += 4;
        } else {
          continue;
        }
        (p == 38 ? foreground_ : background_) = colour;
      } else if (p >= 30 && p <= 37) {
        foreground_ = Xterm256Colour(p - 30);
      } else if (p >= 90 && p <= 97) {
        // The bright colours are entries 8 to 15 of the palette: 91 becomes 9, {255, 0, 0}.
        foreground_ = Xterm256Colour(p - 90 + 8);
      } else if (p >= 40 && p <= 47) {
        background_ = Xterm256Colour(p - 40);
      } else if (p >= 100 && p <= 107) {
        background_ = Xterm256Colour(p - 100 + 8);
      } else if (p == 39) {
        foreground_ = Cell{}.foreground;
      } else if (p == 49) {
        background_ = Cell{}.background;
      }
    }
  }

  int columns_ = 0;
  int rows_ = 0;
  std::vector<Cell> cells_;
  std::vector<Sixel> sixels_;
  int column_ = 0;
  int row_ = 0;
  bool cursor_visible_ = true;
  bool past_edge_ = false;
  int overflow_ = 0;
  Rgb foreground_ = Cell{}.foreground;
  Rgb background_ = Cell{}.background;
  State state_ = State::Ground;
  std::string parameters_;
  char32_t code_point_ = 0;
  int utf8_left_ = 0;
};

}  // namespace vt
