// The receive screen in a terminal: pictures made smaller or larger, sixel and half-block
// output, xterm's 256 colours, the layout for each terminal size, and what a painter writes
// for a small screen built here and for the changes to it.
#include "host/terminal/terminal_picture.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../../tools/vt_screen.h"
#include "entry/program_view.h"
#include "machine/vga.h"

namespace machine {

using host::ColourForm;

using host::Colours;
using host::CropColumns;
using host::IndexImage;
using host::PictureForm;
using host::ReceiveLayout;
using host::ReceiveScreenTooSmall;
using host::Rgb8;
using host::ScaleImage;
using host::ScreenPainter;
using host::SixelImage;
using host::TerminalSize;
using host::TickerImage;
using host::Xterm256;
using host::kMaxCellHeightPx;
using host::kMaxCellWidthPx;
using host::kMaxTerminalColumns;
using host::kMaxTerminalRows;
namespace {

// Where the program draws its receive screen.
const ProgramView::Screen kScreen = entry::ViewOfProgram().screen;

const host::Colours kGreys = [] {
  Colours colours{};
  for (int i = 0; i < 16; ++i) colours[i] = {static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i), static_cast<uint8_t>(17 * i)};
  colours[9] = {255, 0, 0};
  colours[4] = {128, 64, 0};
  return colours;
}();

host::IndexImage Image(int width, int height, std::vector<uint8_t> pixels) { return IndexImage{width, height, std::move(pixels)}; }

TEST(TerminalPicture, ScalingTakesTheRoundedMeanSmallerAndRepeatsPixelsLarger) {
  Vga::Picture picture;
  picture.width = 8;
  picture.height = 4;
  picture.pixels = {
      0, 15, 15, 0, 1, 0, 7, 8,  //
      0, 15, 14, 0, 2, 0, 0, 0,  //
      0, 0,  0,  0, 0, 0, 0, 0,  //
      0, 0,  0,  0, 0, 0, 3, 9,  //
  };
  struct Case {
    const char* name;
    int left, top, width, height, to_width, to_height;
    host::IndexImage expected;
  };
  const Case cases[] = {
      {"2x2 blocks: 59/4 and 3/4", 1, 0, 4, 2, 2, 1, Image(2, 1, {15, 1})},
      {"a half rounds up", 6, 0, 2, 1, 1, 1, Image(1, 1, {8})},
      {"one row of two", 6, 3, 2, 1, 1, 1, Image(1, 1, {6})},
      {"the same size", 1, 0, 2, 2, 2, 2, Image(2, 2, {15, 15, 15, 14})},
      {"twice the size", 3, 0, 2, 1, 4, 2, Image(4, 2, {0, 0, 1, 1, 0, 0, 1, 1})},
      {"off the picture reads 0", 7, 3, 2, 1, 2, 1, Image(2, 1, {9, 0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::ScaleImage(picture, c.left, c.top, c.width, c.height, c.to_width, c.to_height), c.expected) << c.name;
  }
  EXPECT_EQ(host::CropColumns(Image(3, 2, {1, 2, 3, 4, 5, 6}), 1, 5), Image(2, 2, {2, 3, 5, 6}));
}

// Worked by hand: a sixel is 63 + the bits of its six rows, the top row bit 0.
TEST(TerminalPicture, SixelImagesDrawEachBandOnceForEveryColourItHolds) {
  struct Case {
    const char* name;
    host::IndexImage image;
    std::string expected;
  };
  const Case cases[] = {
      {"two bands, three colours",
       Image(3, 7,
             {
                 15, 15, 0,  //
                 15, 0,  0,  //
                 0,  0,  0,  //
                 0,  0,  0,  //
                 0,  0,  0,  //
                 9,  0,  0,  //
                 9,  9,  15,  //
             }),
       "\x1bP0;1;0q\"1;1;3;7#0;2;0;0;0#9;2;100;0;0#15;2;100;100;100"
       "#0[}~$#9_$#15B@"
       "-#9@@$#15??@\x1b\\"},
      {"runs of four and more repeat", Image(5, 1, {15, 15, 15, 15, 0}),
       "\x1bP0;1;0q\"1;1;5;1#0;2;0;0;0#15;2;100;100;100#0!4?@$#15!4@\x1b\\"},
      {"runs of three do not", Image(4, 1, {4, 4, 4, 0}),
       "\x1bP0;1;0q\"1;1;4;1#0;2;0;0;0#4;2;50;25;0#0???@$#4@@@\x1b\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::SixelImage(c.image, kGreys), c.expected) << c.name;
}

TEST(TerminalPicture, ColoursGoToTheNearestOfXtermsCubeOrGreys) {
  struct Case {
    host::Rgb8 colour;
    int index;
  };
  const Case cases[] = {
      {{0, 0, 0}, 16},       {{255, 255, 255}, 231}, {{255, 0, 0}, 196},   {{95, 135, 175}, 67},
      {{12, 12, 12}, 232},   {{128, 128, 128}, 244}, {{238, 238, 238}, 255}, {{100, 0, 0}, 52},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::Xterm256(c.colour), c.index) << int(c.colour[0]) << "," << int(c.colour[1]) << "," << int(c.colour[2]);
  }
}

TEST(TerminalPicture, TheLayoutFitsTheTerminalAndDropsTheLegendFirst) {
  struct Case {
    const char* name;
    host::TerminalSize size;
    host::PictureForm form;
    int type_ahead_rows;
    bool fits, legend;
    int band_rows, band_columns, band_width_px, band_height_px, ticker_rows, lower_row;
  };
  const Case cases[] = {
      {"80x25: the ticker, no legend", {80, 25}, host::PictureForm::Blocks, 1, true, false, 9, 80, 80, 18, 7, 22},
      {"60x20: the band at its smallest", {60, 20}, host::PictureForm::Blocks, 1, true, false, 4, 60, 60, 8, 7, 17},
      {"80x30: the band takes what the legend cannot", {80, 30}, host::PictureForm::Blocks, 1, true, false, 14, 80, 80, 28,
       7, 27},
      {"120x40: the legend and both prints", {120, 40}, host::PictureForm::Blocks, 1, true, true, 11, 120, 120, 22, 14, 31},
      {"three rows typed ahead", {80, 25}, host::PictureForm::Blocks, 3, true, false, 7, 80, 80, 14, 7, 20},
      {"80x19: no room for the ticker", {80, 19}, host::PictureForm::Blocks, 1, true, true, 4, 80, 80, 8, 0, 10},
      {"the smallest: no legend", {40, 13}, host::PictureForm::Blocks, 1, true, false, 4, 40, 40, 8, 0, 10},
      {"wide and tall: one cell a pixel", {700, 80}, host::PictureForm::Blocks, 1, true, true, 51, 630, 630, 102, 14, 71},
      {"too narrow", {39, 25}, host::PictureForm::Blocks, 1, false, false, 0, 0, 0, 0, 0, 0},
      {"too low", {80, 12}, host::PictureForm::Blocks, 1, false, false, 0, 0, 0, 0, 0, 0},
      {"sixel 80x25: the band in its shape", {80, 25, 10, 20}, host::PictureForm::Sixel, 1, true, true, 8, 80, 800, 152, 0,
       14},
      {"sixel at one to one", {63, 15, 10, 20}, host::PictureForm::Sixel, 1, true, false, 6, 63, 630, 120, 0, 12},
      {"sixel shorter: narrower too", {80, 13, 10, 20}, host::PictureForm::Sixel, 1, true, false, 4, 42, 420, 80, 0, 10},
      {"sixel at most twice the screen", {200, 60, 10, 20}, host::PictureForm::Sixel, 1, true, true, 12, 126, 1260, 240, 0,
       18},
      {"sixel 120x40: no ticker", {120, 40, 10, 20}, host::PictureForm::Sixel, 1, true, true, 12, 120, 1200, 229, 0, 18},
  };
  for (const Case& c : cases) {
    const host::ReceiveLayout layout = LayOutReceiveScreen(c.size, c.form, c.type_ahead_rows, kScreen);
    EXPECT_EQ(layout.fits, c.fits) << c.name;
    EXPECT_EQ(layout.status_row, c.size.rows - 1) << c.name;
    if (!c.fits) continue;
    EXPECT_EQ(layout.legend, c.legend) << c.name;
    EXPECT_EQ(layout.band_row, 6) << c.name;
    EXPECT_EQ(layout.band_rows, c.band_rows) << c.name;
    EXPECT_EQ(layout.band_columns, c.band_columns) << c.name;
    EXPECT_EQ(layout.band_width_px, c.band_width_px) << c.name;
    EXPECT_EQ(layout.band_height_px, c.band_height_px) << c.name;
    EXPECT_EQ(layout.ticker_rows, c.ticker_rows) << c.name;
    if (c.ticker_rows > 0) {
      EXPECT_EQ(layout.ticker_row, layout.band_row + layout.band_rows) << c.name << ": right below the band";
      EXPECT_EQ(layout.ticker_height_px, 2 * c.ticker_rows) << c.name;
    }
    EXPECT_EQ(layout.lower_row, c.lower_row) << c.name;
    EXPECT_EQ(layout.strip_columns, 16) << c.name;
  }
}

// A receive screen of a few things, in the colours a mode set gives (0 black, 15 white): in a
// 63x15 terminal the band is 63 columns of 10 pixels and 6 rows of two halves of 10 rows, so
// each half block is the mean of 10x10 pixels; with 10x20-pixel cells a sixel band is the
// screen's own 630x120.
class PainterTest : public ::testing::Test {
 protected:
  static constexpr host::TerminalSize kSize{63, 15, 10, 20};
  static constexpr int kBandTop = 196;

  void SetUp() override {
    vga_.SetMode(Vga::Mode::Graphics);
    vga_.AddText(500, 90, 15, "Sensitivity = 3");   // the fifth status line
    vga_.AddText(150, 50, 15, "<Right Arrow> to increase input gain");
    vga_.AddText(500, 50, 15, "Mic Gain = -0 dB ");  // over the help line's tail at 63 columns
    vga_.AddText(0, 320, 15, "Type Ahead Buffer :");
    vga_.AddText(0, 390, 15, "F1      F2");       // the legend: no room for it
  }
  void Fill(int left, int top, int width, int height, uint8_t colour) {
    vga_.FillRect(left, top, left + width - 1, top + height - 1, colour);
  }
  std::string Paint(host::ScreenPainter& painter, const std::string& status = "feldhell: demo") {
    return painter.Paint(vga_.Render(), vga_.Texts(), status, kSize);
  }

  Vga vga_;
};

TEST_F(PainterTest, HalfBlocksShowTheBandAndTheTextsInTheirPlaces) {
  Fill(20, kBandTop, 10, 10, 15);  // the upper half of the band's cell (2, 0)
  host::ScreenPainter painter(PictureForm::Blocks, host::ColourForm::Indexed, kScreen);
  const std::string out = Paint(painter);
  EXPECT_EQ(out.rfind("\x1b[0m\x1b[?25l\x1b[2J", 0), 0u) << "the first paint is whole";
  vt::Screen screen(kSize.columns, kSize.rows);
  screen.Feed(out);
  EXPECT_EQ(screen.overflow(), 0) << "no row runs past the right edge";
  const vt::Rgb white{255, 255, 255};
  const vt::Rgb black{0, 0, 0};
  // The status lines move left with the right edge, 17 columns; the help line is cut a blank
  // before the one that runs into it.
  EXPECT_EQ(screen.Row(5).substr(45), "Sensitivity = 3   ");
  EXPECT_EQ(screen.Row(1).substr(16), "  <Right Arrow> to increase  Mic Gain = -0 dB  ");
  EXPECT_EQ(screen.at(45, 5).foreground, white);
  EXPECT_EQ(screen.at(45, 5).background, black);
  EXPECT_EQ(screen.Row(12).substr(0, 20), "Type Ahead Buffer : ");
  EXPECT_EQ(screen.Text().find("F1      F2"), std::string::npos) << "no room for the program's legend";
  // Its keys that matter most, the longest list of them that fits, at the row's right.
  EXPECT_EQ(screen.Row(12).substr(20), "    F10 send  Esc quit  F2 slow  F3/F4 sens");
  EXPECT_EQ(screen.Row(14), "feldhell: demo" + std::string(49, ' '));
  EXPECT_NE(out.find("\x1b[15;1H\x1b[0mfeldhell: demo"), std::string::npos) << "in the terminal's colours";
  const vt::Cell& block = screen.at(2, 6);
  EXPECT_EQ(block.glyph, U'\u2580');
  EXPECT_EQ(block.foreground, white);
  EXPECT_EQ(block.background, black);
  EXPECT_EQ(screen.at(1, 6).glyph, U' ');
  EXPECT_EQ(screen.at(1, 6).background, black);

  // Then only what changed: the lower half of the next cell, the last figure of a status line.
  EXPECT_EQ(Paint(painter), "") << "nothing changed";
  Fill(30, kBandTop + 10, 10, 10, 15);
  EXPECT_EQ(Paint(painter), "\x1b[7;4H\x1b[38;5;16;48;5;231m\u2580\x1b[0m");
  vga_.AddText(500, 90, 15, "Sensitivity = 4");
  EXPECT_EQ(Paint(painter), "\x1b[6;60H\x1b[38;5;231;48;5;16m4\x1b[0m");
  EXPECT_EQ(Paint(painter, "feldhell: demo!"), "\x1b[15;15H\x1b[0m!\x1b[0m");

  ScreenPainter direct(PictureForm::Blocks, host::ColourForm::Direct, kScreen);
  Paint(direct);
  Fill(40, kBandTop, 10, 10, 15);
  EXPECT_EQ(Paint(direct), "\x1b[7;5H\x1b[38;2;255;255;255;48;2;0;0;0m\u2580\x1b[0m");
}

TEST_F(PainterTest, SixelDrawsTheBandWholeAndThenTheCellColumnsThatChanged) {
  vga_.SetPixel(3, kBandTop, 15);
  host::ScreenPainter painter(PictureForm::Sixel, host::ColourForm::Indexed, kScreen);
  const std::string out = Paint(painter);
  // The band, 630x120 in 20 bands of six rows, all black but for one white pixel at (3, 0).
  std::string band = "\x1b[7;1H\x1bP0;1;0q\"1;1;630;120#0;2;0;0;0#15;2;100;100;100#0~~~}!626~$#15???@";
  for (int i = 1; i < 20; ++i) band += "-#0!630~";
  band += "\x1b\\";
  EXPECT_NE(out.find(band), std::string::npos) << out.substr(0, 400);
  // The strip: 16 columns of 10 pixels by 5 rows of 20, all black.
  std::string strip = "\x1b[2;1H\x1bP0;1;0q\"1;1;160;100#0;2;0;0;0#0!160~";
  for (int i = 1; i < 16; ++i) strip += "-#0!160~";
  strip += "-#0!160N\x1b\\";  // the last band has four rows: bits 0..3
  EXPECT_NE(out.find(strip), std::string::npos);
  vt::Screen screen(kSize.columns, kSize.rows);
  screen.Feed(out);
  ASSERT_EQ(screen.sixels().size(), 2u);
  EXPECT_EQ(screen.Row(5).substr(45), "Sensitivity = 3   ");
  EXPECT_EQ(screen.Row(6), std::string(63, ' ')) << "no text over the picture";

  EXPECT_EQ(Paint(painter), "");
  // Pixel (25, 7): cell column 2, pixels 20..29; row 7 is bit 1 of the second band.
  vga_.SetPixel(25, kBandTop + 7, 15);
  std::string column = "\x1b[7;3H\x1bP0;1;0q\"1;1;10;120#0;2;0;0;0#15;2;100;100;100#0!10~-#0!5~|!4~$#15!5?A";
  for (int i = 2; i < 20; ++i) column += "-#0!10~";
  column += "\x1b\\";
  EXPECT_EQ(Paint(painter), column);
}

TEST_F(PainterTest, ANewSizeIsLaidOutWholeAndOneTooSmallIsSaidInOneLine) {
  host::ScreenPainter painter(PictureForm::Blocks, host::ColourForm::Indexed, kScreen);
  Paint(painter);
  const host::TerminalSize small{30, 10};
  const std::string out = painter.Paint(vga_.Render(), vga_.Texts(), "feldhell: demo", small);
  EXPECT_EQ(out.rfind("\x1b[0m\x1b[?25l\x1b[2J", 0), 0u);
  vt::Screen screen(small.columns, small.rows);
  screen.Feed(out);
  EXPECT_EQ(screen.Row(0), host::ReceiveScreenTooSmall(small).substr(0, 30));
  EXPECT_EQ(host::ReceiveScreenTooSmall(small), "feldhell: the terminal is 30x10; the receive screen needs at least 40x13");
  EXPECT_EQ(screen.Row(9).substr(0, 14), "feldhell: demo");
  for (int row = 1; row < 9; ++row) EXPECT_EQ(screen.Row(row), std::string(30, ' ')) << row;

  const std::string back = Paint(painter);
  EXPECT_EQ(back.rfind("\x1b[0m\x1b[?25l\x1b[2J", 0), 0u) << "back to the first size: whole again";
}

// A size no real terminal has, given to the layout and the painter anyway, is held to the
// bounds: the pictures stay within their ceilings (the strip's 16x5 cells at the largest
// cells, the band's twice the screen), the cells within the largest terminal, and no product
// of the numbers overflows (the sanitizers' build sees that).
TEST_F(PainterTest, SizesPastAnyRealTerminalsAreHeldToACeiling) {
  constexpr int kStripCeilingWidth = 16 * host::kMaxCellWidthPx;
  constexpr int kStripCeilingHeight = 5 * host::kMaxCellHeightPx;
  constexpr int kBandCeilingWidth = 2 * 630;
  constexpr int kBandCeilingHeight = 2 * 120;
  constexpr int kLargest = std::numeric_limits<int>::max();
  struct Case {
    const char* name;
    host::TerminalSize size;
    host::PictureForm form;
  };
  const Case cases[] = {
      {"cells of 99999x99999 pixels", {80, 25, 99999, 99999}, host::PictureForm::Sixel},
      {"cells of 20000x20000 pixels", {80, 25, 20000, 20000}, host::PictureForm::Sixel},
      {"cells of 5000x5000 pixels", {80, 25, 5000, 5000}, host::PictureForm::Sixel},
      {"cells of 0x0 pixels", {80, 25, 0, 0}, host::PictureForm::Sixel},
      {"65535x65535 cells", {65535, 65535, 10, 20}, host::PictureForm::Blocks},
      {"65535x65535 cells in sixel", {65535, 65535, 10, 20}, host::PictureForm::Sixel},
      {"the largest numbers there are", {kLargest, kLargest, kLargest, kLargest}, host::PictureForm::Sixel},
      {"negative numbers", {-80, -25, -10, -20}, host::PictureForm::Sixel},
  };
  const std::regex sixel_size("\x1bP0;1;0q\"1;1;([0-9]+);([0-9]+)");
  for (const Case& c : cases) {
    const host::ReceiveLayout layout = LayOutReceiveScreen(c.size, c.form, 1, kScreen);
    EXPECT_LE(layout.strip_width_px, kStripCeilingWidth) << c.name;
    EXPECT_LE(layout.strip_height_px, kStripCeilingHeight) << c.name;
    EXPECT_LE(layout.band_width_px, kBandCeilingWidth) << c.name;
    EXPECT_LE(layout.band_height_px, kBandCeilingHeight) << c.name;
    EXPECT_LE(layout.band_columns, host::kMaxTerminalColumns) << c.name;
    EXPECT_LT(layout.status_row, host::kMaxTerminalRows) << c.name;

    host::ScreenPainter painter(c.form, host::ColourForm::Indexed, kScreen);
    const std::string out = painter.Paint(vga_.Render(), vga_.Texts(), "feldhell: demo", c.size);
    EXPECT_LT(out.size(), std::size_t{16} << 20) << c.name;
    int sixels = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), sixel_size); it != std::sregex_iterator(); ++it) {
      ++sixels;
      EXPECT_LE(std::stoi((*it)[1]), std::max(kStripCeilingWidth, kBandCeilingWidth)) << c.name;
      EXPECT_LE(std::stoi((*it)[2]), std::max(kStripCeilingHeight, kBandCeilingHeight)) << c.name;
    }
    EXPECT_EQ(sixels, c.form == host::PictureForm::Sixel && layout.fits ? 2 : 0) << c.name << ": the strip and the band";
  }
}

// The Hell band as the program writes it: a column bottom row first, each pixel at x = column
// in the upper print (rows top..top + 13) and at x = column + 1 in the lower one, 14 rows down.
// The current line's top is row 287, the previous line's 257. The paper (no signal) is colour
// 15, a stroke colour 1; what nothing wrote is colour 0.
class TickerTest : public ::testing::Test {
 protected:
  static constexpr int kCurrent = 287;
  static constexpr int kPrevious = 257;
  static constexpr uint8_t kPaper = 15;
  static constexpr uint8_t kInk = 1;

  void SetUp() override {
    vga_.SetMode(Vga::Mode::Graphics);
    vga_.AddText(0, 320, 15, "Type Ahead Buffer :");
  }
  void Column(int top, int column, uint8_t colour, int pixels = 14) {
    for (int p = 0; p < pixels; ++p) {
      vga_.SetPixel(column, top + 13 - p, colour);
      vga_.SetPixel(column + 1, top + 27 - p, colour);
    }
  }
  // Columns first..last of paper, with a full-height stroke at `stroke` (none when -1).
  void Line(int top, int first, int last, int stroke) {
    for (int column = first; column <= last; ++column) Column(top, column, column == stroke ? kInk : kPaper);
  }
  vt::Screen Paint(const host::TerminalSize& size) {
    host::ScreenPainter painter(PictureForm::Blocks, host::ColourForm::Direct, kScreen);
    vt::Screen screen(size.columns, size.rows);
    screen.Feed(painter.Paint(vga_.Render(), vga_.Texts(), "", size));
    return screen;
  }
  // What a cell shows at pixel row `y` of the ticker, which begins at cell row `top_row`:
  // '.' nothing written, 'W' paper, 'S' a stroke.
  char At(const vt::Screen& screen, int column, int top_row, int y) const {
    const vt::Cell& cell = screen.at(column, top_row + y / 2);
    const vt::Rgb colour = cell.glyph == U'\u2580' && y % 2 == 0 ? cell.foreground : cell.background;
    const auto colours = vga_.Colours();
    auto rgb = [&](uint8_t index) { return vt::Rgb{colours[index][0], colours[index][1], colours[index][2]}; };
    if (colour == rgb(0)) return '.';
    if (colour == rgb(kPaper)) return 'W';
    if (colour == rgb(kInk)) return 'S';
    return '?';
  }
  // One pixel row of the ticker across the terminal.
  std::string Row(const vt::Screen& screen, int columns, int top_row, int y) const {
    std::string out;
    for (int column = 0; column < columns; ++column) out += At(screen, column, top_row, y);
    return out;
  }

  Vga vga_;
};

// Runs of a character: {{4, 'W'}, {1, 'S'}} is "WWWWS".
std::string Runs(std::initializer_list<std::pair<int, char>> runs) {
  std::string out;
  for (const auto& [count, c] : runs) out.append(static_cast<std::size_t>(count), c);
  return out;
}

// 60x20: the band's 4 rows from row 6, the ticker's 7 from row 10, one print of 14 pixel rows.
TEST_F(TickerTest, OnePrintEndsAtTheColumnBeingWrittenWithThePreviousLineBeforeIt) {
  constexpr host::TerminalSize kSize{60, 20};
  constexpr int kTickerRow = 10;
  struct Case {
    const char* name;
    int previous_stroke;  // -1: no previous line
    int current_first, current_last, current_stroke;
    std::string expected;
  };
  const Case cases[] = {
      {"shorter than the terminal: from its start", -1, 0, 9, 4, Runs({{4, 'W'}, {1, 'S'}, {5, 'W'}, {50, '.'}})},
      {"longer: its last 60 columns, 40..99", -1, 0, 99, 95, Runs({{55, 'W'}, {1, 'S'}, {4, 'W'}})},
      {"the band just moved up: 571..627 of the previous line, then 0..2", 620, 0, 2, 1,
       Runs({{49, 'W'}, {1, 'S'}, {7, 'W'}, {1, 'W'}, {1, 'S'}, {1, 'W'}})},
      {"nothing new yet: the previous line's end, 568..627", 620, 0, -1, -1, Runs({{52, 'W'}, {1, 'S'}, {7, 'W'}})},
      {"the screen emptied mid-line: no previous line, blank before", -1, 30, 39, 39,
       Runs({{30, '.'}, {9, 'W'}, {1, 'S'}, {20, '.'}})},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.previous_stroke >= 0) Line(kPrevious, 0, 627, c.previous_stroke);
    Line(kCurrent, c.current_first, c.current_last, c.current_stroke);
    const vt::Screen screen = Paint(kSize);
    for (int y = 0; y < 14; ++y) EXPECT_EQ(Row(screen, kSize.columns, kTickerRow, y), c.expected) << c.name << ", pixel row " << y;
    EXPECT_EQ(screen.Row(kTickerRow + 7).substr(0, 19), "Type Ahead Buffer :") << c.name << ": nothing drawn below it";
  }
}

TEST_F(TickerTest, TheColumnBeingWrittenShowsItsRowsFromTheBottomUp) {
  constexpr host::TerminalSize kSize{60, 20};
  Line(kCurrent, 0, 4, -1);
  Column(kCurrent, 5, kInk, 6);
  const vt::Screen screen = Paint(kSize);
  for (int y = 0; y < 14; ++y) {
    EXPECT_EQ(At(screen, 5, 10, y), y < 8 ? '.' : 'S') << "pixel row " << y;
    EXPECT_EQ(At(screen, 4, 10, y), 'W') << "pixel row " << y;
    EXPECT_EQ(At(screen, 6, 10, y), '.') << "pixel row " << y;
  }
}

// The sender's timing put its letters' blank rows at pixels 4..9 of the receiver's columns:
// the letter runs from pixel 10 of one column up through pixel 3 of the next. The ticker's 14
// rows are the window of the 28 with the blank rows at its edges: rows 7..20, the upper print's
// pixels 6..0 over the lower print's 13..7 (a column behind).
TEST_F(TickerTest, OnePrintIsTheWindowThatShowsTheLettersWhole) {
  constexpr host::TerminalSize kSize{60, 20};
  Line(kCurrent, 0, 9, -1);
  for (int column : {4, 5}) {
    for (int p : {0, 1, 2, 3, 10, 11, 12, 13}) {
      vga_.SetPixel(column, kCurrent + 13 - p, kInk);
      vga_.SetPixel(column + 1, kCurrent + 27 - p, kInk);
    }
  }
  host::ScreenPainter painter(PictureForm::Blocks, host::ColourForm::Direct, kScreen);
  vt::Screen screen(kSize.columns, kSize.rows);
  screen.Feed(painter.Paint(vga_.Render(), vga_.Texts(), "", kSize));
  const std::string blank(50, '.');
  for (int y = 0; y < 14; ++y) {
    const std::string expected = y < 3    ? "WWWWWWWWWW" + blank
                                 : y < 7  ? "WWWWSSWWWW" + blank
                                 : y < 11 ? ".WWWWSSWWW" + blank
                                          : ".WWWWWWWWW" + blank;
    EXPECT_EQ(Row(screen, kSize.columns, 10, y), expected) << "pixel row " << y;
  }

  // More paper does not move it.
  Column(kCurrent, 10, kPaper);
  screen.Feed(painter.Paint(vga_.Render(), vga_.Texts(), "", kSize));
  EXPECT_EQ(Row(screen, kSize.columns, 10, 4), "WWWWSSWWWWW" + std::string(49, '.'));
  EXPECT_EQ(Row(screen, kSize.columns, 10, 8), ".WWWWSSWWWW" + std::string(49, '.'));
}

TEST(Ticker, AWindowIsKeptUnlessAnotherIsClearlyBetter) {
  Vga vga;
  vga.SetMode(Vga::Mode::Graphics);
  vga.FillRect(0, 287, 20, 314, 15);  // paper: every window is as good
  const Vga::Picture picture = vga.Render();
  struct Case {
    const char* name;
    int before, after;
  };
  const Case cases[] = {{"none yet: the first", -1, 0}, {"kept", 7, 7}, {"out of range: the first", 14, 0}};
  for (const Case& c : cases) {
    int window = c.before;
    const host::IndexImage image = TickerImage(picture, 30, 14, &window, kScreen);
    EXPECT_EQ(window, c.after) << c.name;
    EXPECT_EQ(image.height, 14) << c.name;
  }
  int window = 5;
  EXPECT_EQ(host::TickerImage(picture, 30, 28, &window, kScreen).height, 28);
  EXPECT_EQ(window, 0) << "both prints: the whole of them";
}

// 120x40: the band's 11 rows from row 6, the ticker's 14 from row 17: both prints, the lower a
// column behind, so a cell column holds a column over the one before it.
TEST_F(TickerTest, BothPrintsShowTheLowerOneAColumnBehindAcrossTheLinesJoin) {
  constexpr host::TerminalSize kSize{120, 40};
  constexpr int kTickerRow = 17;
  struct Case {
    const char* name;
    int previous_stroke;
    int current_last, current_stroke;
    std::string upper, lower;
  };
  const Case cases[] = {
      {"one line", -1, 9, 4, Runs({{4, 'W'}, {1, 'S'}, {5, 'W'}, {110, '.'}}),
       Runs({{1, '.'}, {4, 'W'}, {1, 'S'}, {4, 'W'}, {110, '.'}})},
      // 511..627 of the previous line in cells 0..116, then 0..2: the previous line's last
      // column is below the current line's first.
      {"the join", 627, 2, -1, Runs({{116, 'W'}, {1, 'S'}, {3, 'W'}}), Runs({{117, 'W'}, {1, 'S'}, {2, 'W'}})},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.previous_stroke >= 0) Line(kPrevious, 0, 627, c.previous_stroke);
    Line(kCurrent, 0, c.current_last, c.current_stroke);
    const vt::Screen screen = Paint(kSize);
    for (int y = 0; y < 28; ++y) {
      EXPECT_EQ(Row(screen, kSize.columns, kTickerRow, y), y < 14 ? c.upper : c.lower) << c.name << ", pixel row " << y;
    }
  }
}

}  // namespace
}  // namespace machine
