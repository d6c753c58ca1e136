// The view of the program the entry hands the hosts: what it says agrees with what the
// program draws, sends and hears, and with the line's shape the tape and the reader are built
// for.
#include "entry/program_view.h"

#include <gtest/gtest.h>

#include <cstring>

#include "machine/clock/clock.h"
#include "program/include/pword.h"
#include "program/tx/keyer.h"
#include "readout/receive_screen.h"

namespace entry {
namespace {

namespace screen = readout::receive_screen;

TEST(ProgramView, TheScreenIsWhereTheProgramDraws) {
  const machine::ProgramView view = ViewOfProgram();
  struct Case {
    const char* name;
    int view, want;
  };
  // The spectrum strip: bins 0..127 at x = 1..128, 21 rows. The Hell band: four lines 30 rows
  // apart, the oldest at 197, the current one last (rows 287..314); when the current line is
  // full, rows 226..314 are copied up to 196, 631 x 89 pixels.
  const Case cases[] = {
      {"strip left", view.screen.strip_left, 1},
      {"strip top", view.screen.strip_top, 30},
      {"strip width", view.screen.strip_width, 128},
      {"strip height", view.screen.strip_height, 21},
      {"band's last row", view.screen.band_last_row, 314},
      {"line pitch", view.screen.line_pitch, 30},
      {"lines", view.screen.lines(), 4},
      {"first line's top", view.screen.first_line_top(), 197},
      {"current line's top", view.screen.current_line_top(), 287},
      {"band top", view.screen.band_top, 196},
      {"move left", view.screen.move_left, 0},
      {"move columns", view.screen.move_columns, 631},
      {"move rows", view.screen.move_rows(), 89},
  };
  for (const Case& c : cases) EXPECT_EQ(c.view, c.want) << c.name;
}

// The line's shape the tape and the reader are built for, at compile time.
TEST(ProgramView, TheLineIsTheShapeTheTapeAndTheReaderHold) {
  const machine::ProgramView view = ViewOfProgram();
  EXPECT_EQ(view.screen.print_rows, screen::kPrintRows);
  EXPECT_EQ(2 * view.screen.print_rows, screen::kLineRows);
  EXPECT_EQ(view.screen.line_columns, screen::kLineColumns);
}

TEST(ProgramView, TheTonesAreTheDriversOnTheChipAndThePassBandsMiddle) {
  const machine::ProgramView view = ViewOfProgram();
  EXPECT_EQ(view.tone_hz, 850);
  // Exactly: the shifter's and the shaper's taps come from these, and a run's samples with them.
  // The driver's 850 Hz is block 5, F-number 557 on a chip that samples at 3579545 / 72 Hz.
  EXPECT_EQ(view.chip_tone_hz, 557 * (3579545.0 / 72) / 32768);
  EXPECT_EQ(view.pass_band.first_bin, 95);
  EXPECT_EQ(view.pass_band.last_bin, 111);
  EXPECT_EQ(view.pass_band.transform_size, 256);
  // Bin 103, the middle of 95 to 111, of the 256-point transform at the tick rate.
  EXPECT_EQ(view.pass_band.centre_hz(machine::kTickRateHz),
            103 * (static_cast<double>(machine::kPitHz) / static_cast<double>(machine::kTickClocks)) / 256);
}

TEST(ProgramView, TheTransmitterIsTheKeyerAndTheTextStillToSend) {
  const machine::ProgramView view = ViewOfProgram();
  EXPECT_EQ(view.transmitter.keyer, &dos::program::txsampler);
  ASSERT_TRUE(view.transmitter.text_waiting);
  char saved[sizeof dos::program::pword];
  std::memcpy(saved, dos::program::pword, sizeof saved);
  struct Case {
    const char* name;
    std::size_t fill;
    std::size_t want;
  };
  const Case cases[] = {
      {"none", 0, 0}, {"a word", 5, 5}, {"the whole buffer, unterminated", sizeof dos::program::pword, sizeof dos::program::pword}};
  for (const Case& c : cases) {
    std::memset(dos::program::pword, 0, sizeof dos::program::pword);
    std::memset(dos::program::pword, 'E', c.fill);
    EXPECT_EQ(view.transmitter.text_waiting(), c.want) << c.name;
  }
  std::memcpy(dos::program::pword, saved, sizeof saved);
}

}  // namespace
}  // namespace entry
