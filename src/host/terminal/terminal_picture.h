// The receive screen drawn in a terminal: the spectrum strip and the Hell band as pictures
// (sixel graphics, or half blocks in colour, two pixels a cell), the texts the program drew as
// text, a status line of the host's own, all laid out to fit the terminal's size. What a
// painter writes brings the terminal from what it showed after the last paint to the screen as
// it is now, so a picture that changes a little costs a little.
//
//   row 0           the title
//   rows 1..5       the spectrum strip (16 columns at the left), the help and status lines
//   rows 6..        with a waterfall to show (terminal_waterfall.h): its row, and its tone
//                   labels when there is room for them
//   then            the Hell band: the three earlier lines and the current one
//   then            half blocks only, when there is room: the ticker, the newest columns of the
//                   current line at one cell a pixel column, 7 rows (one print) or 14 (both)
//   then            "Type Ahead Buffer :" and the rows of typed text in use (at least one)
//   then            the key legend, when there is room for it
//   last row        the host's status line: its notices and the last message it gave
//
// Half blocks need a cell for every pixel column to show the letters; scaled to the width, the
// band shows only where the signal is. So the rows go, in this order, to: the band's smallest
// (4 rows) and the ticker's one print (7), the band up to 10 rows, the legend (6), the
// ticker's second print (7 more), the rest of the band. The waterfall's rows come out of the
// band's 10: its row once the band has its smallest, the labels once the band has 8. With one
// row typed ahead:
//
//   terminal   band rows   ticker rows   legend   with a waterfall: its rows, band rows
//   40x13          4            -           -          -     4
//   60x20          4            7           -          -     4
//   80x24          8            7           -          1     7
//   80x25          9            7           -          1     8
//   80x30         14            7           -          2    12
//   120x40        11           14          yes         2     9
//
// Sixel shows the band large enough to read: it has no ticker.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/terminal/terminal_waterfall.h"
#include "machine/program_view.h"
#include "machine/vga.h"

namespace host {

// How the pictures reach the terminal.
enum class PictureForm { Blocks, Sixel };
// How colours are given: 24-bit, or as the nearest of xterm's 256 (the cube and the greys).
enum class ColourForm { Direct, Indexed };

// 24-bit colour when COLORTERM says the terminal has it, else 256 colours.
ColourForm ColourFormFromEnvironment();

struct TerminalSize {
  int columns = 80;
  int rows = 25;
  // A cell's size in pixels, for sixel pictures.
  int cell_width_px = 10;
  int cell_height_px = 20;
  bool operator==(const TerminalSize&) const = default;
};

// What real terminals report. An 8K screen in a font 8 pixels high is 960x540 cells; cells
// run from a few pixels to a large font on a high-density screen. Numbers past these come from
// a terminal at fault or from something that only poses as one, and are not believed: the
// screen is laid out as for a terminal that did not say (terminal_screen.h).
constexpr int kMaxTerminalColumns = 1024;
constexpr int kMaxTerminalRows = 512;
constexpr int kMinCellPx = 2;
constexpr int kMaxCellWidthPx = 128;
constexpr int kMaxCellHeightPx = 256;

bool BelievableTerminalSize(int columns, int rows);
bool BelievableCellSize(int width_px, int height_px);

// `size` held within those bounds (the cells at least a pixel). The layout and the painter
// work on this, whatever they are given: the cells they keep and the pictures they make have
// a fixed ceiling, the strip's 16x5 cells at the largest cells and the band's twice the
// screen's own size, and no product of the numbers overflows.
TerminalSize BoundedSize(const TerminalSize& size);

using Colours = std::array<Rgb8, 16>;

// A rectangle of colour indices, top row first.
struct IndexImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool operator==(const IndexImage&) const = default;
};

// The rectangle (left, top, width, height) of the picture at `to_width` x `to_height`. Made
// smaller, each pixel takes the mean of the indices it covers, rounded: on the receive screen
// the index is a signal level (15 - level), so a cell shows how much signal fell in it. Made
// larger, each pixel repeats the one it falls on.
IndexImage ScaleImage(const machine::Vga::Picture& picture, int left, int top, int width, int height, int to_width,
                      int to_height);

// The columns first..last (inclusive) of `image`.
IndexImage CropColumns(const IndexImage& image, int first, int last);

// A sixel picture of `image` (DCS ... ST) in the colours it uses, at the cursor. Pixels that
// none of its colours set stay as they were, so a part of a picture can be drawn over the rest.
std::string SixelImage(const IndexImage& image, const Colours& colours);

// The index of xterm's 256 colours nearest `colour` (the 6x6x6 cube and the 24 greys; the
// first 16 are left out, since each terminal's theme makes them what it likes).
int Xterm256(Rgb8 colour);

// Where each part of the receive screen goes in a terminal of a given size.
struct ReceiveLayout {
  bool fits = false;   // false: the terminal is smaller than the smallest layout
  bool legend = false;  // the key legend has room
  int type_ahead_rows = 1;
  int waterfall_row = 6;
  int waterfall_rows = 0;  // 0 none, 1 the waterfall, 2 with its labels
  int strip_row = 1;
  int strip_rows = 5;
  int strip_columns = 16;
  int strip_width_px = 0;  // the strip's picture: half blocks (1x2 a cell) or sixel pixels
  int strip_height_px = 0;
  int band_row = 6;
  int band_rows = 0;
  int band_columns = 0;
  int band_width_px = 0;
  int band_height_px = 0;
  int ticker_row = 0;
  int ticker_rows = 0;       // 0: no ticker
  int ticker_height_px = 0;  // 14 (one print of the current line) or 28 (both)
  int lower_row = 0;   // "Type Ahead Buffer :"
  int status_row = 0;  // the host's line: the last row
  bool operator==(const ReceiveLayout&) const = default;
};

// The smallest terminal the receive screen is laid out in.
constexpr int kMinReceiveColumns = 40;
constexpr int kMinReceiveRows = 13;

// `type_ahead_rows`: the rows of typed text in use, 1..4. `screen`: where the program draws.
// `waterfall`: there is a waterfall to show.
ReceiveLayout LayOutReceiveScreen(const TerminalSize& size, PictureForm form, int type_ahead_rows,
                                  const machine::ProgramView::Screen& screen, bool waterfall = false);

// The ticker's picture: the last `width` columns the Hell band has written, a pixel a column,
// `height` rows: 28, both prints as the band shows them (the lower one a column behind, so a
// cell column holds 28 pixels in the order they came), or 14 of those, the window whose top
// and bottom rows carry the least signal: there the sender's letters are whole, wherever its
// timing put their rows. `window_top`: the window's first row of the 28 the last time (-1
// none), kept unless another is clearly better; set to the one used. The column being written
// is the current line's rightmost that is not background; the previous line (the band's
// lowest earlier one, when anything is on it) goes before the current one, so a word broken
// across lines reads on. What there is, when narrower than `width`, is shown from its start.
// A column of the strongest signal (colour 0) looks like background: while the newest columns
// are all of it, the ticker waits at the last one that is not.
IndexImage TickerImage(const machine::Vga::Picture& picture, int width, int height, int* window_top,
                       const machine::ProgramView::Screen& screen);

// Draws the graphics screen and remembers what it drew.
class ScreenPainter {
 public:
  // `screen`: where the program draws the strip and the band.
  ScreenPainter(PictureForm form, ColourForm colours, const machine::ProgramView::Screen& screen)
      : form_(form), colours_(colours), screen_(screen) {}

  // The output that makes the terminal show the picture with its texts, the waterfall when
  // there is one (with rows to show), and `status` on the last row: everything after a change
  // of size or layout (and the first time), else only the cells and picture columns that
  // changed.
  std::string Paint(const machine::Vga::Picture& picture, const std::vector<machine::Vga::DrawnText>& texts,
                    const std::string& status, const TerminalSize& size, const WaterfallInput* waterfall = nullptr);
  // The last paint's layout, and the tones its waterfall spans (empty: none shown).
  const ReceiveLayout& layout() const { return layout_; }
  const WaterfallSpan& waterfall_span() const { return waterfall_span_; }
  // The terminal shows something else now (the text screen): the next paint is whole.
  void Forget() { shown_.clear(); }

  PictureForm form() const { return form_; }

 private:
  // One character cell: a code point in two colours (0xRRGGBB, or kDefault for the
  // terminal's own), or a part of a sixel picture.
  struct Cell {
    char32_t glyph = U' ';
    uint32_t foreground = 0;
    uint32_t background = 0;
    bool picture = false;
    bool operator==(const Cell&) const = default;
  };
  // A sixel picture's place and what it showed.
  struct Shown {
    int row = 0;
    int column = 0;
    IndexImage image;
  };

  void DrawTexts(const std::vector<machine::Vga::DrawnText>& texts, const ReceiveLayout& layout, const Colours& colours,
                 std::vector<Cell>& cells) const;
  void DrawShortLegend(const ReceiveLayout& layout, const Colours& colours, std::vector<Cell>& cells) const;
  void DrawBlocks(const IndexImage& image, int row, int column, const Colours& colours,
                  std::vector<Cell>& cells) const;
  void DrawWaterfall(const WaterfallInput& waterfall, const ReceiveLayout& layout, const Colours& colours,
                     std::vector<Cell>& cells) const;
  void MarkPicture(int row, int column, int rows, int columns, std::vector<Cell>& cells) const;
  void WriteLine(int row, const std::string& text, std::vector<Cell>& cells) const;
  void PutSixel(const IndexImage& image, int row, int column, Shown& shown, bool whole, const Colours& colours,
                std::string& out) const;
  std::string Sgr(uint32_t foreground, uint32_t background) const;

  PictureForm form_ = PictureForm::Blocks;
  ColourForm colours_ = ColourForm::Indexed;
  machine::ProgramView::Screen screen_;
  std::vector<Cell> shown_;  // empty: the terminal shows nothing of ours
  TerminalSize size_{};
  ReceiveLayout layout_{};
  Shown strip_{};
  Shown band_{};
  int ticker_window_ = -1;  // TickerImage's window, kept from one look to the next
  WaterfallSpan waterfall_span_{};
};

// The line the text screen is drawn with when the terminal is smaller than 80x25.
std::string TextScreenTooSmall(const TerminalSize& size);
// The line drawn in place of the receive screen when even its smallest layout does not fit.
std::string ReceiveScreenTooSmall(const TerminalSize& size);

}  // namespace host
