#include "host/terminal/terminal_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "host/terminal/terminal_charset.h"
#include "report/report.h"

namespace host {
namespace {

// ---- The receive screen's geometry, in its own pixels -----------------------------------------

// The strip, the Hell band and the current line's two prints: where the program draws them
// (ProgramView). The band is shown with the dark rows around it: from its top to the row below
// its last, and the column right of the lower print's last.
using Screen = machine::ProgramView::Screen;
int BandBottom(const Screen& screen) { return screen.band_last_row + 2; }  // first row below the band
int BandWidth(const Screen& screen) { return screen.line_columns + 2; }
int BandHeight(const Screen& screen) { return BandBottom(screen) - screen.band_top; }
// Texts: 8 pixels a character, lines 10 pixels apart.
constexpr int kScreenColumns = machine::Vga::kWidth / machine::Vga::kTextGlyphSize;  // 80
constexpr int kTextPitch = 10;
constexpr int kStatusTop = 50;  // the first help and status line
constexpr int kLowerTop = 320;  // "Type Ahead Buffer :"
constexpr int kTypeAheadRows = 4;
constexpr int kLegendFirst = 6;  // "Function keys :", in lines below kLowerTop
constexpr int kLegendRows = 6;   // that and the five lines of keys

// ---- ... and in the terminal's cells ----------------------------------------------------------

constexpr int kHeaderRows = 6;  // the title, then five rows of the strip beside the status lines
constexpr int kStripColumns = 16;
constexpr int kMinBandRows = 4;
// With the ticker, the band grows to this many rows before the legend has room.
constexpr int kTickerBandRows = 10;
// The waterfall's row and its labels.
constexpr int kWaterfallRows = 2;
// One print of the current line, 14 pixel rows in half blocks; the ticker has one or two.
constexpr int kTickerPrintRows = 7;
// A sixel band is made larger than the screen's own at most this much.
constexpr int kSixelMaxScale = 2;

constexpr uint32_t kDefault = 0xFFFFFFFF;  // the terminal's own colour

uint32_t Pack(const Rgb8& colour) {
  return static_cast<uint32_t>(colour[0]) << 16 | static_cast<uint32_t>(colour[1]) << 8 | colour[2];
}

std::string CursorTo(int column, int row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// The code points of a UTF-8 message; control characters, and bytes that are no UTF-8, are
// blanks.
std::vector<char32_t> CodePoints(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int more = byte >= 0xF0 && byte <= 0xF4 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC2 ? 1 : 0;
    if (byte >= 0x80 && more == 0) {
      out.push_back(U' ');
      ++i;
      continue;
    }
    char32_t c = more == 0 ? byte : byte & (0x3F >> more);
    std::size_t j = i + 1;
    for (; more > 0 && j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80; --more, ++j) {
      c = c << 6 | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    out.push_back(more > 0 || c < 0x20 || c == 0x7F ? U' ' : c);
    i = j;
  }
  return out;
}

// The row of the header a text drawn at `y` goes to: the title alone on row 0, the help and
// status lines one to a row below it.
int HeaderRow(int y, const Screen& screen) {
  if (y < screen.strip_top) return 0;
  return 1 + std::clamp((y - kStatusTop) / kTextPitch, 0, kHeaderRows - 2);
}

// The line below the band a text drawn at `y` is on: 0 the type-ahead label, 1..4 the typed
// text, 6 the legend's title, 7..11 its lines.
int LowerLine(int y) { return std::max(0, (y - kLowerTop) / kTextPitch); }

// The row a lower line is shown on, if it is shown.
std::optional<int> LowerRow(int line, const ReceiveLayout& layout) {
  if (line == 0) return layout.lower_row;
  if (line <= kTypeAheadRows) {
    if (line > layout.type_ahead_rows) return std::nullopt;
    return layout.lower_row + line;
  }
  if (!layout.legend || line < kLegendFirst || line >= kLegendFirst + kLegendRows) return std::nullopt;
  return layout.lower_row + 1 + layout.type_ahead_rows + (line - kLegendFirst);
}

int TypeAheadRowsInUse(const std::vector<machine::Vga::DrawnText>& texts, const Screen& screen) {
  int rows = 1;
  for (const machine::Vga::DrawnText& text : texts) {
    if (text.y < BandBottom(screen)) continue;
    const int line = LowerLine(text.y);
    if (line >= 1 && line <= kTypeAheadRows) rows = std::max(rows, line);
  }
  return rows;
}

// Sixel colour registers take percentages.
int Percent(uint8_t value) { return (value * 100 + 127) / 255; }

}  // namespace

ColourForm ColourFormFromEnvironment() {
  const char* colour_term = std::getenv("COLORTERM");
  if (colour_term != nullptr &&
      (std::strcmp(colour_term, "truecolor") == 0 || std::strcmp(colour_term, "24bit") == 0)) {
    return ColourForm::Direct;
  }
  return ColourForm::Indexed;
}

bool BelievableTerminalSize(int columns, int rows) {
  return columns >= 1 && columns <= kMaxTerminalColumns && rows >= 1 && rows <= kMaxTerminalRows;
}

bool BelievableCellSize(int width_px, int height_px) {
  return width_px >= kMinCellPx && width_px <= kMaxCellWidthPx && height_px >= kMinCellPx &&
         height_px <= kMaxCellHeightPx;
}

TerminalSize BoundedSize(const TerminalSize& size) {
  return {std::clamp(size.columns, 0, kMaxTerminalColumns), std::clamp(size.rows, 0, kMaxTerminalRows),
          std::clamp(size.cell_width_px, 1, kMaxCellWidthPx), std::clamp(size.cell_height_px, 1, kMaxCellHeightPx)};
}

IndexImage ScaleImage(const machine::Vga::Picture& picture, int left, int top, int width, int height, int to_width,
                      int to_height) {
  IndexImage image;
  image.width = std::max(to_width, 0);
  image.height = std::max(to_height, 0);
  image.pixels.assign(static_cast<std::size_t>(image.width) * image.height, 0);
  if (image.pixels.empty() || width <= 0 || height <= 0) return image;
  // The source columns each pixel made covers: [first, end).
  std::vector<int> first_x(image.width);
  std::vector<int> end_x(image.width);
  for (int x = 0; x < image.width; ++x) {
    first_x[x] = left + x * width / image.width;
    end_x[x] = std::max(first_x[x] + 1, left + (x + 1) * width / image.width);
  }
  auto source = [&](int x, int y) -> uint8_t {
    if (x < 0 || x >= picture.width || y < 0 || y >= picture.height) return 0;
    return picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
  };
  const bool larger = image.width >= width && image.height >= height;
  for (int y = 0; y < image.height; ++y) {
    const int first_y = top + y * height / image.height;
    const int end_y = std::max(first_y + 1, top + (y + 1) * height / image.height);
    uint8_t* out = &image.pixels[static_cast<std::size_t>(y) * image.width];
    if (larger) {
      // One pixel each: no sums.
      if (first_y < 0 || first_y >= picture.height) continue;
      const uint8_t* in = &picture.pixels[static_cast<std::size_t>(first_y) * picture.width];
      for (int x = 0; x < image.width; ++x) out[x] = first_x[x] >= 0 && first_x[x] < picture.width ? in[first_x[x]] : 0;
      continue;
    }
    for (int x = 0; x < image.width; ++x) {
      int sum = 0;
      for (int sy = first_y; sy < end_y; ++sy) {
        for (int sx = first_x[x]; sx < end_x[x]; ++sx) sum += source(sx, sy);
      }
      const int count = (end_y - first_y) * (end_x[x] - first_x[x]);
      out[x] = static_cast<uint8_t>((sum + count / 2) / count);
    }
  }
  return image;
}

IndexImage CropColumns(const IndexImage& image, int first, int last) {
  IndexImage crop;
  first = std::max(first, 0);
  last = std::min(last, image.width - 1);
  if (first > last) return crop;
  crop.width = last - first + 1;
  crop.height = image.height;
  crop.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(&crop.pixels[static_cast<std::size_t>(y) * crop.width],
                &image.pixels[static_cast<std::size_t>(y) * image.width + first], static_cast<std::size_t>(crop.width));
  }
  return crop;
}

// A sixel is a column of six pixels: character 63 + bits, the top pixel bit 0. The picture is
// drawn in bands of six rows, each band once for every colour it holds ("$" goes back to its
// start), "-" goes on to the next band. "!n" repeats the character after it n times.
std::string SixelImage(const IndexImage& image, const Colours& colours) {
  constexpr int kSixelRows = 6;
  constexpr char kSixelBase = 63;
  constexpr int kShortestRepeat = 4;
  std::string out = "\x1bP0;1;0q\"1;1;";
  auto number = [&out](int value) { out += std::to_string(value); };
  number(image.width);
  out += ';';
  number(image.height);
  std::array<bool, 16> used{};
  for (uint8_t pixel : image.pixels) used[pixel & 0x0F] = true;
  for (int c = 0; c < 16; ++c) {
    if (!used[c]) continue;
    out += '#';
    number(c);
    out += ";2;";
    number(Percent(colours[c][0]));
    out += ';';
    number(Percent(colours[c][1]));
    out += ';';
    number(Percent(colours[c][2]));
  }
  // Each band's six-row bits for every colour at once, in one pass over its pixels.
  std::vector<std::vector<uint8_t>> bits(16, std::vector<uint8_t>(static_cast<std::size_t>(image.width), 0));
  std::array<bool, 16> in_band{};
  for (int top = 0; top < image.height; top += kSixelRows) {
    const int rows = std::min(kSixelRows, image.height - top);
    for (int c = 0; c < 16; ++c) {
      if (in_band[c]) std::fill(bits[c].begin(), bits[c].end(), 0);
    }
    in_band.fill(false);
    for (int k = 0; k < rows; ++k) {
      const uint8_t* pixels = &image.pixels[static_cast<std::size_t>(top + k) * image.width];
      for (int x = 0; x < image.width; ++x) {
        const int c = pixels[x] & 0x0F;
        bits[c][x] = static_cast<uint8_t>(bits[c][x] | 1 << k);
        in_band[c] = true;
      }
    }
    bool first_colour = true;
    for (int c = 0; c < 16; ++c) {
      if (!in_band[c]) continue;
      const std::vector<uint8_t>& line = bits[c];
      std::size_t length = line.size();
      while (length > 0 && line[length - 1] == 0) --length;  // nothing to set
      if (!first_colour) out += "$";
      first_colour = false;
      out += '#';
      number(c);
      for (std::size_t i = 0; i < length;) {
        std::size_t run = 1;
        while (i + run < length && line[i + run] == line[i]) ++run;
        const char sixel = static_cast<char>(kSixelBase + line[i]);
        if (run >= kShortestRepeat) {
          out += '!';
          number(static_cast<int>(run));
          out += sixel;
        } else {
          out.append(run, sixel);
        }
        i += run;
      }
    }
    if (top + kSixelRows < image.height) out += "-";
  }
  out += "\x1b\\";
  return out;
}

int Xterm256(Rgb8 colour) {
  constexpr int kCubeLevels[6] = {0, 95, 135, 175, 215, 255};
  constexpr int kCubeFirst = 16;
  constexpr int kGreyFirst = 232;
  constexpr int kGreys = 24;
  auto nearest_level = [&](int value) {
    int best = 0;
    for (int i = 1; i < 6; ++i) {
      if (std::abs(kCubeLevels[i] - value) < std::abs(kCubeLevels[best] - value)) best = i;
    }
    return best;
  };
  auto distance = [&](int r, int g, int b) {
    const int dr = r - colour[0], dg = g - colour[1], db = b - colour[2];
    return dr * dr + dg * dg + db * db;
  };
  const int r = nearest_level(colour[0]), g = nearest_level(colour[1]), b = nearest_level(colour[2]);
  const int cube = kCubeFirst + 36 * r + 6 * g + b;
  const int cube_distance = distance(kCubeLevels[r], kCubeLevels[g], kCubeLevels[b]);
  // The greys are 8, 18, ..., 238.
  const int mean = (colour[0] + colour[1] + colour[2]) / 3;
  const int grey = std::clamp((mean - 8 + 5) / 10, 0, kGreys - 1);
  const int level = 8 + 10 * grey;
  return distance(level, level, level) < cube_distance ? kGreyFirst + grey : cube;
}

IndexImage TickerImage(const machine::Vga::Picture& picture, int width, int height, int* window_top,
                       const machine::ProgramView::Screen& screen) {
  const int print_rows = screen.print_rows;
  const int line_columns = screen.line_columns;
  const int current_top = screen.current_line_top();
  const int both_rows = 2 * print_rows;
  const int previous_window = window_top != nullptr ? *window_top : -1;
  if (window_top != nullptr) *window_top = 0;
  IndexImage both;
  both.width = std::max(width, 0);
  both.height = both_rows;
  both.pixels.assign(static_cast<std::size_t>(both.width) * both.height, 0);
  const int rows = height >= both_rows ? both_rows : std::clamp(height, 0, print_rows);
  if (both.width == 0 || rows == 0 || picture.width < line_columns + 1 || picture.height < BandBottom(screen)) {
    return IndexImage{both.width, rows, std::vector<uint8_t>(static_cast<std::size_t>(both.width) * rows, 0)};
  }
  auto row_of = [&picture](int y) { return &picture.pixels[static_cast<std::size_t>(y) * picture.width]; };
  // The rightmost column of a line's upper print that is not background, or -1.
  auto last_written = [&](int top) {
    int last = -1;
    for (int y = top; y < top + print_rows; ++y) {
      const uint8_t* pixels = row_of(y);
      for (int x = line_columns - 1; x > last; --x) {
        if (pixels[x] != 0) {
          last = x;
          break;
        }
      }
    }
    return last;
  };
  const int previous_top = current_top - screen.line_pitch;
  const int current_columns = last_written(current_top) + 1;
  const int previous_columns = last_written(previous_top) >= 0 ? line_columns : 0;
  const int columns = previous_columns + current_columns;
  const int first = std::max(columns - both.width, 0);
  const int shown = std::min(columns - first, both.width);
  // The signal in each row of what is shown: a level is 15 - colour.
  std::vector<int> ink(static_cast<std::size_t>(both_rows));
  for (int x = 0; x < shown; ++x) {
    const int column = first + x;
    const bool previous = column < previous_columns;
    const int top = previous ? previous_top : current_top;
    const int line_column = previous ? column : column - previous_columns;
    // Below a column its lower print shows the column before, so that each cell column
    // holds 28 pixels in the order they came: a letter is whole in it wherever its rows fall.
    // The current line's first column has the previous line's last below it.
    const bool joined = !previous && line_column == 0 && previous_columns > 0;
    for (int y = 0; y < both_rows; ++y) {
      const uint8_t pixel = y >= print_rows && joined ? row_of(previous_top + y)[line_columns]
                                                      : row_of(top + y)[line_column];
      both.pixels[static_cast<std::size_t>(y) * both.width + x] = pixel;
      ink[y] += 15 - (pixel & 0x0F);
    }
  }
  if (rows == both_rows) return both;

  // Any 14 rows of the 28 hold every row of a column once, cut somewhere between the top of one
  // column and the bottom of the next. The sender's timing decides where its letters' blank
  // rows fall; the window that puts the least signal on its edges shows the letters whole.
  // It moves only for a clearly better one, so that the text does not jump about.
  static constexpr int kEdgeWeights[] = {4, 2, 1};
  auto edge_ink = [&ink, print_rows](int top) {
    int sum = 0;
    for (int d = 0; d < 3; ++d) sum += kEdgeWeights[d] * (ink[top + d] + ink[top + print_rows - 1 - d]);
    return sum;
  };
  int best = 0;
  for (int top = 1; top < print_rows; ++top) {
    if (edge_ink(top) < edge_ink(best)) best = top;
  }
  int chosen = best;
  if (previous_window >= 0 && previous_window < print_rows && 4 * edge_ink(best) >= 3 * edge_ink(previous_window)) {
    chosen = previous_window;
  }
  if (window_top != nullptr) *window_top = chosen;
  IndexImage image;
  image.width = both.width;
  image.height = rows;
  image.pixels.assign(both.pixels.begin() + static_cast<std::ptrdiff_t>(chosen) * both.width,
                      both.pixels.begin() + static_cast<std::ptrdiff_t>(chosen + rows) * both.width);
  return image;
}

ReceiveLayout LayOutReceiveScreen(const TerminalSize& given_size, PictureForm form, int type_ahead_rows,
                                  const machine::ProgramView::Screen& screen, bool waterfall) {
  const int screen_band_width = BandWidth(screen);
  const int screen_band_height = BandHeight(screen);
  const TerminalSize size = BoundedSize(given_size);
  ReceiveLayout layout;
  layout.type_ahead_rows = std::clamp(type_ahead_rows, 1, kTypeAheadRows);
  layout.status_row = std::max(size.rows - 1, 0);
  if (size.columns < kMinReceiveColumns || size.rows < kMinReceiveRows) return layout;
  const bool sixel = form == PictureForm::Sixel;
  const int cell_width = sixel ? size.cell_width_px : 1;
  const int cell_height = sixel ? size.cell_height_px : 2;

  // Half blocks: the band as wide as the terminal and as tall as the rows left allow, up to a
  // cell for every pixel (two rows of them). Sixel: as large as the width allows, up to twice
  // the screen's own size, and in its own shape, since its pixels can show the letters.
  int band_width = sixel ? std::min(size.columns * cell_width, screen_band_width * kSixelMaxScale)
                         : std::min(size.columns, screen_band_width);
  int band_height = sixel ? (screen_band_height * band_width + screen_band_width / 2) / screen_band_width
                          : screen_band_height;
  const int wanted_rows = (band_height + cell_height - 1) / cell_height;

  const int lower_rows = 1 + layout.type_ahead_rows;
  const int rows_left = size.rows - kHeaderRows - lower_rows - 1;
  const int needed = std::min(wanted_rows, kMinBandRows);
  if (!sixel && rows_left >= needed + kTickerPrintRows) {
    // The order the header's table is made by.
    int free = rows_left - needed - kTickerPrintRows;
    auto take = [&free](int wanted) {
      const int got = std::clamp(wanted, 0, free);
      free -= got;
      return got;
    };
    // The waterfall's row, then its labels, come out of the band's first kTickerBandRows.
    if (waterfall) layout.waterfall_rows = take(1);
    const int band_target = kTickerBandRows - (waterfall ? kWaterfallRows : 0);
    layout.band_rows = needed + take(std::min(wanted_rows, band_target) - needed);
    if (layout.waterfall_rows == 1) layout.waterfall_rows += take(1);
    layout.legend = free >= kLegendRows;
    if (layout.legend) free -= kLegendRows;
    layout.ticker_rows = kTickerPrintRows;
    if (free >= kTickerPrintRows) layout.ticker_rows += take(kTickerPrintRows);
    layout.band_rows += take(wanted_rows - layout.band_rows);
    layout.ticker_row = layout.waterfall_row + layout.waterfall_rows + layout.band_rows;
    layout.ticker_height_px = layout.ticker_rows * cell_height;
  } else {
    layout.legend = rows_left - kLegendRows >= needed;
    const int band_rows_free = layout.legend ? rows_left - kLegendRows : rows_left;
    if (band_rows_free < needed) return layout;
    layout.band_rows = std::min(wanted_rows, band_rows_free);
    if (waterfall) {
      // The rows the band leaves; else its row, from a band above its smallest.
      layout.waterfall_rows = std::min(kWaterfallRows, band_rows_free - layout.band_rows);
      if (layout.waterfall_rows == 0 && layout.band_rows > needed) {
        layout.waterfall_rows = 1;
        --layout.band_rows;
      }
    }
  }
  layout.band_row = layout.waterfall_row + layout.waterfall_rows;
  if (!sixel) {
    band_height = layout.band_rows * cell_height;
  } else if (layout.band_rows < wanted_rows) {
    // Shorter than the width would make it: narrower too.
    band_height = layout.band_rows * cell_height;
    band_width = std::min(band_width, (screen_band_width * band_height + screen_band_height / 2) / screen_band_height);
  }
  layout.band_width_px = band_width;
  layout.band_height_px = band_height;
  layout.band_columns = (band_width + cell_width - 1) / cell_width;
  layout.strip_width_px = kStripColumns * cell_width;
  layout.strip_height_px = layout.strip_rows * cell_height;
  layout.lower_row = layout.band_row + layout.band_rows + layout.ticker_rows;
  layout.fits = true;
  return layout;
}

std::string TextScreenTooSmall(const TerminalSize& size) {
  return report::Line("the terminal is ") + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
         ", smaller than the 80x25 text screen";
}

std::string ReceiveScreenTooSmall(const TerminalSize& size) {
  return report::Line("the terminal is ") + std::to_string(size.columns) + "x" + std::to_string(size.rows) +
         "; the receive screen needs at least " + std::to_string(kMinReceiveColumns) + "x" +
         std::to_string(kMinReceiveRows);
}

// ---- ScreenPainter ----------------------------------------------------------------------------

std::string ScreenPainter::Sgr(uint32_t foreground, uint32_t background) const {
  if (foreground == kDefault || background == kDefault) return "\x1b[0m";
  auto unpack = [](uint32_t colour) {
    return Rgb8{static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)};
  };
  if (colours_ == ColourForm::Indexed) {
    return "\x1b[38;5;" + std::to_string(Xterm256(unpack(foreground))) + ";48;5;" +
           std::to_string(Xterm256(unpack(background))) + "m";
  }
  auto rgb = [](uint32_t colour) {
    return std::to_string(colour >> 16 & 0xFF) + ";" + std::to_string(colour >> 8 & 0xFF) + ";" +
           std::to_string(colour & 0xFF);
  };
  return "\x1b[38;2;" + rgb(foreground) + ";48;2;" + rgb(background) + "m";
}

void ScreenPainter::WriteLine(int row, const std::string& text, std::vector<Cell>& cells) const {
  if (row < 0 || row >= size_.rows) return;
  const std::vector<char32_t> glyphs = CodePoints(text);
  for (int column = 0; column < size_.columns; ++column) {
    Cell& cell = cells[static_cast<std::size_t>(row) * size_.columns + column];
    cell = {column < static_cast<int>(glyphs.size()) ? glyphs[column] : U' ', kDefault, kDefault, false};
  }
}

void ScreenPainter::DrawTexts(const std::vector<machine::Vga::DrawnText>& texts, const ReceiveLayout& layout,
                              const Colours& colours, std::vector<Cell>& cells) const {
  struct Placed {
    int row = 0;
    int column = 0;
    const machine::Vga::DrawnText* text = nullptr;
  };
  std::vector<Placed> placed;
  for (const machine::Vga::DrawnText& text : texts) {
    std::optional<int> row;
    if (text.y < screen_.band_top) {
      row = HeaderRow(text.y, screen_);
    } else if (text.y >= BandBottom(screen_)) {
      row = LowerRow(LowerLine(text.y), layout);
    }
    if (!row) continue;
    int column = text.x / machine::Vga::kTextGlyphSize;
    // In a narrow terminal the right half (the status lines) moves left with the right edge.
    if (size_.columns < kScreenColumns && column >= kScreenColumns / 2) column -= kScreenColumns - size_.columns;
    placed.push_back({*row, column, &text});
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const Placed& a, const Placed& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
  const Placed* before = nullptr;
  for (const Placed& p : placed) {
    Cell* row = &cells[static_cast<std::size_t>(p.row) * size_.columns];
    // A text that runs into the next one is cut a blank before it.
    if (before != nullptr && before->row == p.row && p.column > 0 &&
        before->column + static_cast<int>(before->text->text.size()) > p.column && p.column - 1 < size_.columns) {
      row[p.column - 1].glyph = U' ';
    }
    const Rgb8& ink = colours[p.text->colour & 0x0F];
    for (std::size_t i = 0; i < p.text->text.size(); ++i) {
      const int column = p.column + static_cast<int>(i);
      if (column < 0 || column >= size_.columns || row[column].picture) continue;
      row[column].glyph = Cp437ToUnicode(static_cast<uint8_t>(p.text->text[i]));
      row[column].foreground = Pack(ink);
    }
    before = &p;
  }
  if (!layout.legend && layout.fits) DrawShortLegend(layout, colours, cells);
}

// Without room for the program's legend (80x24 and smaller), its keys that matter most stand
// at the right of the "Type Ahead Buffer :" row, the longest list that fits.
void ScreenPainter::DrawShortLegend(const ReceiveLayout& layout, const Colours& colours, std::vector<Cell>& cells) const {
  static const char* const kLegends[] = {
      "F10 transmit  Esc quit  F2 slow  F3/F4 sensitivity  F7/F8 threshold",
      "F10 transmit  Esc quit  F2 slow  F3/F4 sensitivity",
      "F10 send  Esc quit  F2 slow  F3/F4 sens",
      "F10 send  Esc quit",
  };
  // "Type Ahead Buffer :" and a blank after it.
  constexpr int kLabelColumns = 20;
  Cell* row = &cells[static_cast<std::size_t>(layout.lower_row) * size_.columns];
  for (const char* legend : kLegends) {
    const int length = static_cast<int>(std::string_view(legend).size());
    const int first = size_.columns - length;
    if (first < kLabelColumns) continue;
    for (int i = 0; i < length; ++i) {
      Cell& cell = row[first + i];
      if (cell.picture || cell.glyph != U' ') return;  // the row is the program's
    }
    for (int i = 0; i < length; ++i) {
      row[first + i].glyph = static_cast<char32_t>(legend[i]);
      row[first + i].foreground = Pack(colours[7]);
    }
    return;
  }
}

// Two pixels a cell: the upper half block in the upper pixel's colour over the lower's.
void ScreenPainter::DrawBlocks(const IndexImage& image, int row, int column, const Colours& colours,
                               std::vector<Cell>& cells) const {
  constexpr char32_t kUpperHalf = U'\u2580';
  for (int y = 0; y < image.height; y += 2) {
    const int r = row + y / 2;
    if (r < 0 || r >= size_.rows) break;
    for (int x = 0; x < image.width && column + x < size_.columns; ++x) {
      const uint32_t upper = Pack(colours[image.at(x, y) & 0x0F]);
      const uint32_t lower = y + 1 < image.height ? Pack(colours[image.at(x, y + 1) & 0x0F]) : Pack(colours[0]);
      Cell& cell = cells[static_cast<std::size_t>(r) * size_.columns + column + x];
      cell = upper == lower ? Cell{U' ', upper, lower, false} : Cell{kUpperHalf, upper, lower, false};
    }
  }
}

void ScreenPainter::DrawWaterfall(const WaterfallInput& waterfall, const ReceiveLayout& layout, const Colours& colours,
                                  std::vector<Cell>& cells) const {
  const std::vector<WaterfallCell> row = WaterfallRow(waterfall, waterfall_span_);
  Cell* out = &cells[static_cast<std::size_t>(layout.waterfall_row) * size_.columns];
  for (std::size_t c = 0; c < row.size() && static_cast<int>(c) < size_.columns; ++c) {
    out[c] = Cell{row[c].glyph, Pack(row[c].foreground), Pack(row[c].background), false};
  }
  if (layout.waterfall_rows < 2) return;
  const std::string scale = WaterfallScale(waterfall_span_);
  const auto [first_heard, last_heard] = HeardColumns(waterfall_span_, waterfall.listen_hz, waterfall.listen_width_hz);
  out += size_.columns;
  for (std::size_t c = 0; c < scale.size() && static_cast<int>(c) < size_.columns; ++c) {
    const int column = static_cast<int>(c);
    if (scale[c] == ' ' && column >= first_heard && column <= last_heard) {
      out[c] = Cell{kHeardMark, Pack(kListenMarkColour), Pack(colours[0]), false};
    } else {
      out[c] = Cell{static_cast<char32_t>(scale[c]), Pack(colours[15]), Pack(colours[0]), false};
    }
  }
}

void ScreenPainter::MarkPicture(int row, int column, int rows, int columns, std::vector<Cell>& cells) const {
  for (int r = row; r < row + rows && r < size_.rows; ++r) {
    for (int c = column; c < column + columns && c < size_.columns; ++c) {
      cells[static_cast<std::size_t>(r) * size_.columns + c] = Cell{U' ', 0, 0, true};
    }
  }
}

void ScreenPainter::PutSixel(const IndexImage& image, int row, int column, Shown& shown, bool whole,
                             const Colours& colours, std::string& out) const {
  if (image.pixels.empty()) return;
  const bool same_place = !whole && shown.row == row && shown.column == column &&
                          shown.image.width == image.width && shown.image.height == image.height;
  if (!same_place) {
    out += CursorTo(column, row) + SixelImage(image, colours);
  } else {
    // Only the cell columns whose pixels changed.
    int first = image.width;
    int last = -1;
    for (int y = 0; y < image.height; ++y) {
      const uint8_t* now = &image.pixels[static_cast<std::size_t>(y) * image.width];
      const uint8_t* before = &shown.image.pixels[static_cast<std::size_t>(y) * image.width];
      if (std::memcmp(now, before, static_cast<std::size_t>(image.width)) == 0) continue;
      for (int x = 0; x < first; ++x) {
        if (now[x] != before[x]) {
          first = x;
          break;
        }
      }
      for (int x = image.width - 1; x > last; --x) {
        if (now[x] != before[x]) {
          last = x;
          break;
        }
      }
    }
    if (last >= first) {
      const int cell_width = std::max(size_.cell_width_px, 1);
      const int first_cell = first / cell_width;
      const int last_cell = last / cell_width;
      out += CursorTo(column + first_cell, row) +
             SixelImage(CropColumns(image, first_cell * cell_width, (last_cell + 1) * cell_width - 1), colours);
    }
  }
  shown = {row, column, image};
}

std::string ScreenPainter::Paint(const machine::Vga::Picture& picture, const std::vector<machine::Vga::DrawnText>& texts,
                                 const std::string& status, const TerminalSize& given_size,
                                 const WaterfallInput* waterfall) {
  const TerminalSize size = BoundedSize(given_size);
  const Colours& colours = picture.colours;
  const bool has_waterfall = waterfall != nullptr && waterfall->rows.bins > 0 && waterfall->rows.bin_hz > 0;
  const ReceiveLayout layout =
      LayOutReceiveScreen(size, form_, TypeAheadRowsInUse(texts, screen_), screen_, has_waterfall);
  waterfall_span_ = layout.fits && layout.waterfall_rows > 0
                        ? SpanFor(size.columns, (waterfall->rows.bins - 1) * waterfall->rows.bin_hz)
                        : WaterfallSpan{};
  const bool whole = shown_.empty() || size != size_ || layout != layout_;
  size_ = size;
  layout_ = layout;
  const std::size_t count = static_cast<std::size_t>(std::max(size.columns, 0)) * std::max(size.rows, 0);
  std::vector<Cell> cells;
  IndexImage strip;
  IndexImage band;
  if (!layout.fits) {
    cells.assign(count, Cell{U' ', kDefault, kDefault, false});
    WriteLine(0, ReceiveScreenTooSmall(size), cells);
    if (size.rows >= 2) WriteLine(layout.status_row, status, cells);
  } else {
    cells.assign(count, Cell{U' ', Pack(colours[15]), Pack(colours[0]), false});
    strip = ScaleImage(picture, screen_.strip_left, screen_.strip_top, screen_.strip_width, screen_.strip_height,
                       layout.strip_width_px, layout.strip_height_px);
    band = ScaleImage(picture, 0, screen_.band_top, BandWidth(screen_), BandHeight(screen_), layout.band_width_px,
                      layout.band_height_px);
    if (form_ == PictureForm::Sixel) {
      MarkPicture(layout.strip_row, 0, layout.strip_rows, kStripColumns, cells);
      MarkPicture(layout.band_row, 0, layout.band_rows, layout.band_columns, cells);
    } else {
      DrawBlocks(strip, layout.strip_row, 0, colours, cells);
      DrawBlocks(band, layout.band_row, 0, colours, cells);
      if (layout.ticker_rows > 0) {
        DrawBlocks(TickerImage(picture, size.columns, layout.ticker_height_px, &ticker_window_, screen_),
                   layout.ticker_row, 0, colours, cells);
      }
    }
    if (!waterfall_span_.empty()) DrawWaterfall(*waterfall, layout, colours, cells);
    DrawTexts(texts, layout, colours, cells);
    WriteLine(layout.status_row, status, cells);
  }

  std::string out;
  if (whole) out += "\x1b[0m\x1b[?25l\x1b[2J";
  bool colours_known = false;
  uint32_t foreground = 0;
  uint32_t background = 0;
  for (int row = 0; row < size.rows; ++row) {
    int cursor = -1;  // the column the cursor is at, when known
    for (int column = 0; column < size.columns; ++column) {
      const std::size_t i = static_cast<std::size_t>(row) * size.columns + column;
      const Cell& cell = cells[i];
      if (cell.picture || (!whole && cell == shown_[i])) continue;
      if (cursor != column) out += CursorTo(column, row);
      if (!colours_known || cell.foreground != foreground || cell.background != background) {
        out += Sgr(cell.foreground, cell.background);
        foreground = cell.foreground;
        background = cell.background;
        colours_known = true;
      }
      AppendUtf8(cell.glyph, out);
      cursor = column + 1;
    }
  }
  if (layout.fits && form_ == PictureForm::Sixel) {
    PutSixel(strip, layout.strip_row, 0, strip_, whole, colours, out);
    PutSixel(band, layout.band_row, 0, band_, whole, colours, out);
  }
  if (colours_known) out += "\x1b[0m";
  shown_ = std::move(cells);
  return out;
}

}  // namespace host
