// The VGA device: palette registers in front of the DAC, mode sets, graphics and text memory,
// the text screen's picture, the compiled-in fonts and the PNG snapshots.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "machine/fonts.h"
#include "entry/program_view.h"
#include "host/terminal/terminal_screen.h"
#include "machine/machine.h"
#include "host/files/snapshot.h"
#include "machine/vga.h"

namespace machine {

using host::SaveSnapshot;
using host::TerminalScreen;
using host::TerminalSize;
namespace {

using Rgb8 = std::array<uint8_t, 3>;

// Pixels lie row after row, one byte each, so (x, y) is at y * width + x. There is no range check:
// the caller keeps x and y inside the picture.
uint8_t PixelAt(const Vga::Picture& picture, int x, int y) {
  return picture.pixels[static_cast<std::size_t>(y) * picture.width + x];
}

TEST(Vga, PowersUpInTextModeWithTheStandardPaletteAndDac) {
  Vga vga;
  EXPECT_EQ(vga.mode(), Vga::Mode::Text);
  // Register 6 points at entry 20, not 6: 20 is binary 010100, small g and capital R, which gives
  // 42 red and 21 green, the brown below. Registers 8 to 15 point at 56 to 63, whose three small
  // bits are set and add 21 to each channel.
  const uint8_t palette[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(vga.palette_register(i), palette[i]) << "register " << i;

  // DAC entries 0..63 spell rgbRGB (capital 42, small 21); the rest come from the BIOS's
  // 256-colour table.
  struct Case {
    const char* name;
    int index;
    uint8_t red, green, blue;
  } cases[] = {
      {"black", 0, 0, 0, 0},           {"blue", 1, 0, 0, 42},
      {"light grey", 7, 42, 42, 42},   {"bright blue b+B", 9, 0, 0, 63},
      {"brown", 20, 42, 21, 0},        {"bright red r+R", 36, 63, 0, 0},
      {"dark grey", 56, 21, 21, 21},   {"light blue", 57, 21, 21, 63},
      {"yellow", 62, 63, 63, 21},      {"white", 63, 63, 63, 63},
      {"wheel: pale red", 64, 63, 31, 31}, {"wheel: dim blue", 104, 0, 0, 28},
      {"wheel: last hue", 247, 11, 12, 16}, {"tail is black", 248, 0, 0, 0},
      {"last entry", 255, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Vga::Rgb6 colour = vga.dac(c.index);
    EXPECT_EQ(colour.red, c.red) << c.name;
    EXPECT_EQ(colour.green, c.green) << c.name;
    EXPECT_EQ(colour.blue, c.blue) << c.name;
  }
}

// A pixel holds only an index from 0 to 15. Its colour is looked up when the picture is rendered:
// the index picks a palette register, and the register picks a DAC entry. Index 6 thus goes
// through register 6 to entry 20 and comes out brown.
TEST(Vga, PictureColoursGoThroughPaletteRegisterAndDac) {
  Vga vga;
  vga.SetMode(Vga::Mode::Graphics);
  vga.SetPixel(10, 20, 6);
  Vga::Picture before = vga.Render();
  ASSERT_EQ(before.width, 640);
  ASSERT_EQ(before.height, 480);
  EXPECT_EQ(PixelAt(before, 10, 20), 6);
  // 6-bit to 8-bit: 42 -> 170, 21 -> 85, 63 -> 255.
  EXPECT_EQ(before.colours[6], (Rgb8{170, 85, 0}));
  EXPECT_EQ(before.colours[8], (Rgb8{85, 85, 85}));
  EXPECT_EQ(before.colours[15], (Rgb8{255, 255, 255}));

  // Pointing register 6 elsewhere recolours every pixel of index 6 without touching any.
  const uint64_t generation = vga.generation();
  // The generation has to move although no pixel does, since a caller that compares generations
  // would otherwise keep showing the old colours.
  vga.SetPaletteRegister(6, 63);
  EXPECT_GT(vga.generation(), generation);
  Vga::Picture repointed = vga.Render();
  EXPECT_EQ(repointed.pixels, before.pixels);
  EXPECT_EQ(repointed.colours[6], (Rgb8{255, 255, 255}));

  // Loading the DAC entry a register points at recolours too; 6-bit values are masked.
  vga.SetDac(63, {3, 0x40 | 7, 11});
  Vga::Picture reloaded = vga.Render();
  EXPECT_EQ(reloaded.pixels, before.pixels);
  // The 0x40 bit is dropped from green, leaving 7. Blue shows the rounding: 11 * 255 / 63 is
  // 44.52, so 45, where cutting off the fraction would give 44.
  EXPECT_EQ(reloaded.colours[6], (Rgb8{12, 28, 45}));    // (3, 7, 11) * 255 / 63, rounded
  EXPECT_EQ(reloaded.colours[15], (Rgb8{12, 28, 45}));   // register 15 points at 63 too
  // Loading the DAC leaves the registers alone; a register itself keeps six bits, so 0xFF is
  // stored as 0x3F.
  EXPECT_EQ(vga.palette_register(5), 5);
  vga.SetPaletteRegister(5, 0xFF);
  EXPECT_EQ(vga.palette_register(5), 0x3F);
}

TEST(Vga, ModeSetClearsTheScreenAndRestoresTheColours) {
  Vga vga;
  vga.SetMode(Vga::Mode::Graphics);
  vga.SetPixel(639, 479, 9);
  vga.SetCell(3, 4, {'Z', 0x1F});
  vga.SetCursor(5, 6);
  vga.SetPaletteRegister(0, 63);
  vga.SetDac(1, {1, 2, 3});

  // The first pass sets the mode the screen is already in, which must still clear everything and
  // move the generation. The second pass changes the mode. Pixels and text cells are both checked
  // each time, because a mode set clears the two memories whichever mode it selects.
  for (Vga::Mode mode : {Vga::Mode::Graphics, Vga::Mode::Text}) {
    const uint64_t generation = vga.generation();
    vga.SetMode(mode);
    EXPECT_EQ(vga.mode(), mode);
    EXPECT_GT(vga.generation(), generation);
    EXPECT_EQ(vga.GetPixel(639, 479), 0);
    EXPECT_EQ(vga.GetCell(3, 4).character, ' ');
    // Blank cells are spaces in light grey on black, not zero bytes.
    EXPECT_EQ(vga.GetCell(3, 4).attribute, 0x07);
    EXPECT_EQ(vga.cursor_column(), 0);
    EXPECT_EQ(vga.cursor_row(), 0);
    EXPECT_EQ(vga.palette_register(0), 0);
    EXPECT_EQ(vga.dac(1).blue, 42);
    EXPECT_EQ(vga.dac(1).red, 0);
  }
}

TEST(Vga, GraphicsMemoryIgnoresWhatLiesOutsideTheScreen) {
  Vga vga;
  vga.SetMode(Vga::Mode::Graphics);
  struct Case {
    const char* name;
    int x, y;
  } outside[] = {{"left", -1, 0}, {"right", 640, 0}, {"above", 0, -1}, {"below", 0, 480}};
  // Each point is one step beyond an edge. Writes there are dropped and reads give 0, and the
  // generation stays put, so an ignored write does not cause a redraw.
  const uint64_t generation = vga.generation();
  for (const Case& c : outside) {
    vga.SetPixel(c.x, c.y, 5);
    EXPECT_EQ(vga.GetPixel(c.x, c.y), 0) << c.name;
  }
  EXPECT_EQ(vga.generation(), generation);
  EXPECT_EQ(vga.Render().pixels, std::vector<uint8_t>(640 * 480, 0));

  // A rectangle over the edges is clipped; its corners are included.
  vga.FillRect(630, 470, 700, 500, 0x1C);
  // The colour is cut to four bits, so 0x1C is drawn as 0x0C. The next three checks pin the
  // clipping: the bottom right pixel is filled, while the column to the left of 630 and the row
  // above 470 are not.
  EXPECT_EQ(vga.GetPixel(630, 470), 0x0C);
  EXPECT_EQ(vga.GetPixel(639, 479), 0x0C);
  EXPECT_EQ(vga.GetPixel(629, 479), 0);
  EXPECT_EQ(vga.GetPixel(639, 469), 0);
  // Both corners belong to the rectangle: columns 2 to 4 and rows 3 to 5, nine pixels. Callers
  // pass the last pixel, not one past it.
  vga.FillRect(2, 3, 4, 5, 7);
  EXPECT_EQ(vga.GetPixel(2, 3), 7);
  EXPECT_EQ(vga.GetPixel(4, 5), 7);
  EXPECT_EQ(vga.GetPixel(5, 5), 0);
  EXPECT_EQ(vga.GetPixel(4, 6), 0);
}

// The IBM VGA's letter A in the 8x16 font.
constexpr uint8_t kLetterA16[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                                    0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};

// Rows copied over the edges: what lies beside the screen reads as 0 and is not written.
TEST(Vga, RowsOverTheEdgesAreClipped) {
  struct Case {
    const char* name;
    int x, y, width;
    std::vector<uint8_t> read;  // what reading the row then gives, from x on
  };
  // Clipping keeps source and screen aligned: with x = -2 the first two bytes fall off the left
  // edge, and column 0 receives the third byte, 3.
  const Case cases[] = {
      {"inside", 100, 10, 4, {1, 2, 3, 4}},
      {"over the left edge", -2, 10, 4, {0, 0, 3, 4}},
      {"over the right edge", 638, 10, 4, {1, 2, 0, 0}},
      {"over both edges", -1, 10, 642, {}},
      {"left of the screen", -10, 10, 4, {0, 0, 0, 0}},
      {"right of the screen", 640, 10, 4, {0, 0, 0, 0}},
      {"above the screen", 100, -1, 4, {0, 0, 0, 0}},
      {"below the screen", 100, 480, 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Vga vga;
    vga.SetMode(Vga::Mode::Graphics);
    std::vector<uint8_t> row(static_cast<std::size_t>(c.width));
    // The values run from 1 to 15 and then repeat, so 0 does not occur in the row and a 0 read
    // back can only stand for a place beside the screen.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i % 15 + 1);
    vga.WriteRow(c.x, c.y, c.width, row.data());
    // The buffer starts with 0xEE, a value the row does not hold, so that a place ReadRow leaves
    // unfilled is noticed instead of passing for an off-screen 0.
    std::vector<uint8_t> back(row.size(), 0xEE);
    vga.ReadRow(c.x, c.y, c.width, back.data());
    std::vector<uint8_t> expected = c.read;
    // 642 pixels from x = -1 cover columns -1 to 640: the 640 on the screen and one too many at
    // each end.
    if (expected.empty()) {  // over both edges: all but the two ends
      expected = row;
      expected.front() = 0;
      expected.back() = 0;
    }
    EXPECT_EQ(back, expected) << c.name;
    // Nothing was written beside the row's own pixels.
    int written = 0;
    // The whole screen is counted, not just the row, because a write past the right edge could
    // otherwise wrap unseen into the next row. Over the right edge, for example, only the values 1
    // and 2 may be there.
    for (const uint8_t pixel : vga.Render().pixels) written += pixel != 0;
    int on_screen = 0;
    for (const uint8_t pixel : expected) on_screen += pixel != 0;
    EXPECT_EQ(written, on_screen) << c.name;
  }
}

TEST(Vga, TextPictureDrawsGlyphsInTheCellColours) {
  Vga vga;
  // Yellow on blue, with the blink bit: the picture shows blue, not bright blue.
  vga.SetCell(2, 1, {'A', 0x9E});
  Vga::Picture picture = vga.Render();
  ASSERT_EQ(picture.width, 640);
  ASSERT_EQ(picture.height, 400);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Bit 7 of a font byte is the leftmost pixel. Row 2 of the letter is 0x10, only bit 4, so
      // just x = 3 is drawn in 14 there. Cell (2, 1) begins at pixel (16, 16), as cells are 8 wide
      // and 16 high.
      const uint8_t expected = (kLetterA16[y] >> (7 - x) & 1) ? 14 : 1;
      EXPECT_EQ(PixelAt(picture, 16 + x, 16 + y), expected) << "glyph pixel " << x << "," << y;
    }
  }
  // The blank cells around it are light grey on black: all background.
  EXPECT_EQ(PixelAt(picture, 15, 20), 0);
  // Columns 15 and 24 are the nearest ones outside the cell, which spans 16 to 23, so a glyph or
  // background that spills over by one pixel shows here.
  EXPECT_EQ(PixelAt(picture, 24, 20), 0);
  EXPECT_EQ(picture.colours[14], (Rgb8{255, 255, 85}));
  EXPECT_EQ(picture.colours[1], (Rgb8{0, 0, 170}));
}

TEST(Vga, TextRowsAreTheTwentyFiveLinesOfCharacters) {
  Vga vga;
  vga.SetCell(0, 0, {'H', 0x07});
  vga.SetCell(79, 24, {0xDB, 0x07});
  vga.SetCell(80, 0, {'X', 0x07});  // off the screen: ignored
  const std::string rows = vga.TextRows();
  // A line is 80 characters and a newline, 81 bytes, so line n starts at n * 81. Trailing blanks
  // are kept, which makes these offsets dependable.
  ASSERT_EQ(rows.size(), 25u * 81u);
  EXPECT_EQ(rows.substr(0, 81), "H" + std::string(79, ' ') + "\n");
  // The full block comes out as its single code page 437 byte, not converted to UTF-8; a longer
  // encoding would break the fixed line length.
  EXPECT_EQ(rows.substr(24 * 81), std::string(79, ' ') + "\xDB\n");
}

// A position off the screen is refused whole and not moved to the nearest edge: clamping (80, 3)
// would have given (79, 3), yet the cursor remains at (79, 24).
TEST(Vga, CursorStaysOnTheScreen) {
  Vga vga;
  vga.SetCursor(79, 24);
  vga.SetCursor(80, 3);
  vga.SetCursor(3, -1);
  EXPECT_EQ(vga.cursor_column(), 79);
  EXPECT_EQ(vga.cursor_row(), 24);
}

TEST(Vga, RenderingTheChangesRendersOnlyTheRowsTouchedAndGivesTheWholePicture) {
  Vga vga;
  vga.SetMode(Vga::Mode::Graphics);
  Vga::Picture picture;
  int first = 0;
  int last = -1;
  // RenderChanges brings the caller's picture up to date from the generation it last saw and
  // returns the new one to pass next time. The same picture and the returned value must therefore
  // stay together from call to call.
  uint64_t seen = vga.RenderChanges(picture, 0, &first, &last);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, Vga::kHeight - 1) << "a new picture is rendered whole";

  const uint8_t row[3] = {4, 5, 6};
  struct Case {
    const char* what;
    std::function<void()> change;
    int first, last;  // the rows rendered; last < first: none
  };
  // The cases run in order on one screen and build on each other: the second repeats the first
  // one's pixel, so nothing changes. Touched rows are reported as a single span, so pixels in rows
  // 2 and 300 give 2 to 300 with the rows between. In text mode a cell counts by its pixel rows:
  // cell row 2 is 32 to 47.
  const Case cases[] = {
      {"a pixel", [&] { vga.SetPixel(10, 7, 3); }, 7, 7},
      {"a pixel set to what it was", [&] { vga.SetPixel(10, 7, 3); }, 0, -1},
      {"a rectangle", [&] { vga.FillRect(0, 100, 20, 103, 9); }, 100, 103},
      {"a row written", [&] { vga.WriteRow(600, 479, 3, row); }, 479, 479},
      {"two changes between pictures", [&] { vga.SetPixel(1, 2, 1); vga.SetPixel(1, 300, 1); }, 2, 300},
      {"a palette register: colours only", [&] { vga.SetPaletteRegister(1, 0x3F); }, 0, -1},
      {"a mode set", [&] { vga.SetMode(Vga::Mode::Text); }, 0, 399},
      {"a cell", [&] { vga.SetCell(3, 2, Vga::Cell{'A', 0x1E}); }, 32, 47},
      {"the cursor: drawn by the host", [&] { vga.SetCursor(5, 5); }, 0, -1},
      {"back to graphics", [&] { vga.SetMode(Vga::Mode::Graphics); }, 0, 479},
  };
  for (const Case& c : cases) {
    c.change();
    seen = vga.RenderChanges(picture, seen, &first, &last);
    EXPECT_EQ(seen, vga.generation()) << c.what;
    if (c.last < c.first) {
      // With nothing to render, only last < first is promised, not particular values.
      EXPECT_LT(last, first) << c.what;
    } else {
      EXPECT_EQ(first, c.first) << c.what;
      EXPECT_EQ(last, c.last) << c.what;
    }
    // A fresh full rendering is the yardstick: it shows that rows left out were already right, and
    // that a change of colours alone still reached the picture's colour table.
    const Vga::Picture whole = vga.Render();
    EXPECT_EQ(picture.width, whole.width) << c.what;
    EXPECT_EQ(picture.height, whole.height) << c.what;
    EXPECT_TRUE(picture.pixels == whole.pixels) << c.what;
    EXPECT_TRUE(picture.colours == whole.colours) << c.what;
  }
}

// A notice needs three things in order: arming, a real change, and a flush. The change only marks
// it as due, the flush delivers it, and delivery uses up the arming, so a host has to arm again
// for the next one.
TEST(Vga, TheChangeNoticeComesAtTheFlushAfterAChangeOnceForEachArming) {
  Vga vga;
  int notices = 0;
  vga.SetChangeNotice([&] { ++notices; });
  vga.SetCell(0, 0, Vga::Cell{'x', 0x07});
  vga.FlushChangeNotice();
  EXPECT_EQ(notices, 0) << "not armed";
  // The cell written earlier does not count, as it changed before the arming. Writing the same
  // character and attribute again is no change either, so the flush below stays silent.
  vga.ArmChangeNotice();
  vga.SetCell(0, 0, Vga::Cell{'x', 0x07});
  vga.FlushChangeNotice();
  EXPECT_EQ(notices, 0) << "no change";
  vga.SetCell(1, 0, Vga::Cell{'y', 0x07});
  vga.SetCell(2, 0, Vga::Cell{'z', 0x07});
  EXPECT_EQ(notices, 0) << "the picture may not be whole yet";
  // Two cells changed but one notice is due, and the second flush finds nothing left to deliver.
  vga.FlushChangeNotice();
  vga.FlushChangeNotice();
  EXPECT_EQ(notices, 1);
  vga.ArmChangeNotice();
  vga.SetDac(3, Vga::Rgb6{1, 2, 3});
  vga.FlushChangeNotice();
  EXPECT_EQ(notices, 2);
  vga.ArmChangeNotice();
  vga.SetCell(3, 0, Vga::Cell{'w', 0x07});
  // The callback is removed while a notice is due, between the change and the flush, which is the
  // moment a stale call could still slip out.
  vga.SetChangeNotice(nullptr);
  vga.FlushChangeNotice();
  EXPECT_EQ(notices, 2) << "a host that went away is not called";
}

// A text's box is its characters' 8x8 cells. What covers any part of it takes it away: a
// clear, a row copied over it, a text drawn over it; single pixels and what only touches the
// box's edge from outside leave it.
// The lock is left out only where one thread is the screen's only caller: the program's, on
// virtual time, until a host reads the screen from a thread of its own.
TEST(Vga, TakesItsLockWheneverAnotherThreadMayCallIt) {
  EXPECT_TRUE(Vga().shared()) << "a VGA of its own";
  for (const bool fast : {false, true}) {
    Options options;
    options.fast = fast;
    options.card_present = false;
    Machine m(options);
    // On real time the timer ticks come from another thread, so the lock is needed from the start.
    // On virtual time it is left out until a host asks for it.
    EXPECT_EQ(m.vga().shared(), !fast) << (fast ? "virtual time" : "real time: the ticks run elsewhere");
  }
  Options options;
  options.fast = true;
  options.card_present = false;
  Machine m(options);
  // The terminal's output goes into a pipe that nobody reads; being non-blocking, it makes a write
  // to a full pipe fail at once instead of hanging the test.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  {
    // The inner scope ends the screen's life before the pipe is closed, so it does not outlive the
    // descriptor it was given.
    host::TerminalScreen::Settings settings;
    settings.size = [] { return host::TerminalSize{80, 25}; };
    host::TerminalScreen screen(m.vga(), entry::ViewOfProgram().screen, fds[1], settings);
    EXPECT_FALSE(m.vga().shared()) << "a terminal's screen before its painter starts";
    // The lock comes on with the first tick, not with the constructor, because that is when a
    // second thread begins to read the VGA.
    screen.OnTick(0);
    EXPECT_TRUE(m.vga().shared()) << "a terminal's screen with its painter";
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(Vga, NotedTextsGoWhenSomethingIsDrawnOverTheirBox) {
  struct Case {
    const char* name;
    std::function<void(Vga&)> draw;
    std::vector<std::string> left;  // the texts left, in the order drawn
    // Most cases change the screen, so they leave this out; those that must not move the
    // generation say false.
    bool changed = true;            // the screen's generation moves on
  };
  const uint8_t row[4] = {1, 2, 3, 4};
  // The box of AB ends at column 115 and row 57, so a clear from (115, 57) just touches it and one
  // from column 116 just misses. CD lies far away and shows that only the covered text goes.
  // Repeating a text in the same colour changes nothing, while another colour replaces it and
  // moves it to the end of the order.
  const Case cases[] = {
      {"nothing", [](Vga&) {}, {"AB", "CD"}, false},
      {"a clear over one corner", [](Vga& v) { v.FillRect(115, 57, 200, 70, 0); }, {"CD"}},
      {"a clear beside the box", [](Vga& v) { v.FillRect(116, 50, 200, 57, 0); }, {"AB", "CD"}},
      {"a clear just above", [](Vga& v) { v.FillRect(0, 0, 639, 49, 0); }, {"AB", "CD"}},
      {"a row copied over it", [&](Vga& v) { v.WriteRow(98, 53, 4, row); }, {"CD"}},
      {"a row copied beside it", [&](Vga& v) { v.WriteRow(116, 53, 4, row); }, {"AB", "CD"}},
      {"a row copied off the screen", [&](Vga& v) { v.WriteRow(100, 500, 4, row); }, {"AB", "CD"}, false},
      {"a pixel inside", [](Vga& v) { v.SetPixel(101, 51, 9); }, {"AB", "CD"}},
      {"a text overlapping it", [](Vga& v) { v.AddText(108, 54, 15, "X"); }, {"CD", "X"}},
      {"a text next to it", [](Vga& v) { v.AddText(116, 50, 15, "X"); }, {"AB", "CD", "X"}},
      {"the same text again", [](Vga& v) { v.AddText(100, 50, 15, "AB"); }, {"AB", "CD"}, false},
      {"the same text in another colour", [](Vga& v) { v.AddText(100, 50, 9, "AB"); }, {"CD", "AB"}},
      {"a mode set", [](Vga& v) { v.SetMode(Vga::Mode::Graphics); }, {}},
      {"a text drawn where one went, then copied over",
       [&](Vga& v) {
         // This clear fits the box of AB exactly and removes it. EF then covers rows 52 to 59, so
         // the row copied at 59 hits its last line: a text added after a removal must be tracked
         // just as well.
         v.FillRect(100, 50, 115, 57, 0);
         v.AddText(300, 52, 15, "EF");
         v.WriteRow(300, 59, 4, row);
       },
       {"CD"}},
      {"a text half below the screen, a row copied over its visible half",
       [&](Vga& v) {
         v.AddText(0, 476, 15, "EF");
         // EF covers rows 476 to 483, of which 476 to 479 are on the screen. Row 478 crosses the
         // visible part, and that is enough to remove the whole text.
         v.WriteRow(0, 478, 4, row);
       },
       {"AB", "CD"}},
      {"a text above the screen, another over it",
       [](Vga& v) {
         v.AddText(0, -20, 15, "EF");
         // Boxes count even off the screen: EF covers rows -20 to -13 and GH rows -16 to -9, so
         // they share four rows and EF goes.
         v.AddText(4, -16, 15, "GH");
       },
       {"AB", "CD", "GH"}},
      {"texts after a mode set",
       [&](Vga& v) {
         v.SetMode(Vga::Mode::Graphics);
         v.AddText(0, 100, 15, "EF");
         // The mode set has dropped AB and CD. Row 107 is the last of EF's box, 100 to 107, so EF
         // goes too and nothing is left.
         v.WriteRow(0, 107, 4, row);
       },
       {}},
  };
  for (const Case& c : cases) {
    Vga vga;
    vga.SetMode(Vga::Mode::Graphics);
    vga.AddText(100, 50, 15, "AB");  // its box: 100..115 x 50..57
    vga.AddText(0, 330, 15, "CD");
    const uint64_t generation = vga.generation();
    c.draw(vga);
    std::vector<std::string> left;
    // Texts() is compared in order as well as content, so a text redrawn in another colour has to
    // appear last.
    for (const Vga::DrawnText& text : vga.Texts()) left.push_back(text.text);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(vga.generation() != generation, c.changed) << c.name;
  }
}

TEST(Fonts, GlyphsAreIndexedByCodePage437) {
  struct Case {
    const char* name;
    uint8_t code;
    std::array<uint8_t, 8> rows;
  } cases[] = {
      {"letter A", 'A', {0x38, 0x6C, 0xC6, 0xFE, 0xC6, 0xC6, 0xC6, 0x00}},
      {"smiling face", 0x01, {0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}},
      {"full block", 0xDB, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"blank", ' ', {0, 0, 0, 0, 0, 0, 0, 0}},
      {"code 0 is blank", 0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases)
    for (int row = 0; row < 8; ++row) EXPECT_EQ(fonts::font8x8[c.code][row], c.rows[row]) << c.name << " row " << row;

  for (int row = 0; row < 16; ++row) {
    EXPECT_EQ(fonts::font8x16['A'][row], kLetterA16[row]) << "row " << row;
    EXPECT_EQ(fonts::font8x16[0xDB][row], 0xFF) << "full block row " << row;
    EXPECT_EQ(fonts::font8x16[' '][row], 0) << "blank row " << row;
  }
  // The box drawings sit where code page 437 has them: a single horizontal line crosses the
  // whole cell on some rows and leaves the others empty.
  int full_rows = 0;
  for (int row = 0; row < 16; ++row) {
    // Each row must be all set or all clear. A partly set row would leave gaps between
    // neighbouring cells, and a horizontal rule drawn from this character would look broken.
    EXPECT_TRUE(fonts::font8x16[0xC4][row] == 0xFF || fonts::font8x16[0xC4][row] == 0) << "row " << row;
    full_rows += fonts::font8x16[0xC4][row] == 0xFF;
  }
  EXPECT_GE(full_rows, 1);
  EXPECT_LE(full_rows, 2);
}

// ---- Snapshots ----------------------------------------------------------------------------

struct PngImage {
  int width = 0;
  int height = 0;
  // Colour type 0 is a valid PNG type, greyscale, so -1 marks an image whose header has not been
  // read.
  int color_type = -1;
  int bit_depth = 0;
  std::vector<Rgb8> palette;
  std::vector<uint8_t> pixels;
};

// Reads the file back with libpng as it is stored, without expanding the palette.
bool ReadPng(const std::string& path, PngImage* image) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back here, so this has to be set before the first read
  // call. The branch frees the reader and closes the file, and the caller sees a plain false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);
  image->width = static_cast<int>(png_get_image_width(png, info));
  image->height = static_cast<int>(png_get_image_height(png, info));
  image->color_type = png_get_color_type(png, info);
  image->bit_depth = png_get_bit_depth(png, info);
  png_colorp colours = nullptr;
  int count = 0;
  // The palette entries belong to libpng's info structure, so they are copied out before that is
  // destroyed below.
  if (png_get_PLTE(png, info, &colours, &count))
    for (int i = 0; i < count; ++i) image->palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
  // One byte a pixel matches the 8-bit palette indices the snapshots store; nothing here asks
  // libpng to convert other depths.
  image->pixels.resize(static_cast<std::size_t>(image->width) * image->height);
  for (int y = 0; y < image->height; ++y) png_read_row(png, &image->pixels[static_cast<std::size_t>(y) * image->width], nullptr);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so tests in this fixture do not share files. It is
    // emptied first because an interrupted run may have left a file there, which would upset the
    // check that no text file exists.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("vga_snapshot_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string PathOf(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  Vga vga_;
};

TEST_F(SnapshotTest, GraphicsScreenIsAnIndexedPngOfTheColourIndices) {
  vga_.SetMode(Vga::Mode::Graphics);
  vga_.FillRect(0, 0, 639, 479, 15);
  vga_.SetPixel(0, 0, 0);
  vga_.SetPixel(639, 0, 6);
  vga_.SetPixel(320, 479, 9);
  vga_.SetPaletteRegister(15, 20);  // index 15 shows brown
  std::string error;
  const std::string path = PathOf("screen.png");
  ASSERT_TRUE(host::SaveSnapshot(vga_, path, &error)) << error;

  PngImage image;
  ASSERT_TRUE(ReadPng(path, &image));
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 480);
  EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(image.bit_depth, 8);
  // Index 15 is repointed to the brown that index 6 also shows, so palette entries 6 and 15 are
  // equal while their pixels keep different numbers. A snapshot that stored colours, or merged
  // equal ones, would fail here.
  ASSERT_EQ(image.palette.size(), 16u);
  EXPECT_EQ(image.palette[0], (Rgb8{0, 0, 0}));
  EXPECT_EQ(image.palette[6], (Rgb8{170, 85, 0}));
  EXPECT_EQ(image.palette[9], (Rgb8{85, 85, 255}));
  EXPECT_EQ(image.palette[15], (Rgb8{170, 85, 0}));
  EXPECT_EQ(image.pixels[0], 0);
  EXPECT_EQ(image.pixels[639], 6);
  EXPECT_EQ(image.pixels[479 * 640 + 320], 9);
  EXPECT_EQ(image.pixels[1], 15);
  EXPECT_FALSE(std::filesystem::exists(path + ".txt"));
}

TEST_F(SnapshotTest, TextScreenAlsoSavesItsRows) {
  vga_.SetCell(0, 0, {'O', 0x1E});
  vga_.SetCell(1, 0, {'K', 0x1E});
  vga_.SetCell(2, 0, {0x00, 0x07});  // character 0 shows as a blank
  vga_.SetCell(3, 0, {0xDB, 0x07});  // other bytes stay code page 437
  std::string error;
  const std::string path = PathOf("text.png");
  ASSERT_TRUE(host::SaveSnapshot(vga_, path, &error)) << error;

  PngImage image;
  ASSERT_TRUE(ReadPng(path, &image));
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 400);
  EXPECT_EQ(image.color_type, PNG_COLOR_TYPE_PALETTE);
  EXPECT_EQ(image.pixels[0], 1);            // top-left corner of the 'O' cell: background
  // Pixel (20, 8) lies in the third cell, columns 16 to 23, whose character is 0 and whose
  // background is black.
  EXPECT_EQ(image.pixels[8 * 640 + 20], 0);  // inside the blank cell after 'K'

  std::ifstream text(path + ".txt", std::ios::binary);
  ASSERT_TRUE(text);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string rows((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rows.size(), 25u * 81u);
  // Character 0 is written as a space, so the file holds no zero bytes, while 0xDB passes through
  // unchanged.
  EXPECT_EQ(rows.substr(0, 5), "OK \xDB ");
  EXPECT_EQ(rows.find('\0'), std::string::npos);
  EXPECT_EQ(rows.substr(81, 81), std::string(80, ' ') + "\n");
}

TEST_F(SnapshotTest, FailureNamesTheFile) {
  // SetUp creates only the test's own directory, so the parent of this path does not exist and the
  // file cannot be opened. The message must contain the full path, so that a user can tell which
  // file failed.
  const std::string path = PathOf("missing/dir/screen.png");
  std::string error;
  EXPECT_FALSE(host::SaveSnapshot(vga_, path, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
}  // namespace machine
