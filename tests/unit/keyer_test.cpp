// The rasteriser and the keyer: which pixels a character queues and in what order, and how
// the keyer turns the queue into FM calls, one pixel every 10 timer calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program/card/fm.h"
#include "fm_recorder.h"
#include "program/include/settings.h"
#include "machine/machine.h"
#include "program/tx/keyer.h"

namespace {

using fmtest::FmRecorder;
using fmtest::RegWrite;
namespace fh = dos::program;

// Hand-worked pixel strings, '1' tone on, in the order they are sent: each column bottom row
// first.
const std::string kBlankColumn(14, '0');
const std::string kLStem = "00111111111100";  // 0x0FFC: rows 3 to 12
const std::string kLFoot = "00110000000000";  // 0x000C: rows 3 and 4
const std::string kL = kBlankColumn + kLStem + kLFoot + kLFoot + kLFoot + kLFoot + kBlankColumn;
const std::string kDotInk = "00111000000000";  // 0x001C: rows 3 to 5
const std::string kDot = kBlankColumn + kDotInk + kDotInk + kBlankColumn;
const std::string kSpace(70, '0');

std::string Doubled(const std::string& pixels) {
  std::string out;
  for (std::size_t i = 0; i < pixels.size(); i += 14) out += pixels.substr(i, 14) + pixels.substr(i, 14);
  return out;
}

class Keyer : public ::testing::Test {
 protected:
  Keyer() {
    m.ports().Map(fmtest::kIndexPort, fmtest::kDataPort, &chip);
    chip.keep_accesses = false;
    fh::FM_LOAD_PATCH(fh::kToneChannel, fh::FM_GET_PATCH_SINE());
    // Sounded once, as any earlier transmission leaves the channel: a stop writes 0x16.
    fh::FM_PLAY_TONE(fh::kToneChannel, fh::kToneHz, fh::kToneVolume);
    fh::FM_STOP_TONE(fh::kToneChannel);
    fh::dubble = 0;
    fh::arm_keyer_counters();
    chip.Clear();
  }
  ~Keyer() override { fh::dubble = 0; }

  // The pixels queued in slots from..lacount-1.
  static std::string Queued(int from = 0) {
    std::string pixels;
    const int16_t end = fh::lacount.load();
    for (int16_t n = static_cast<int16_t>(from); n != end; ++n)
      pixels += fh::inword[n & fh::kQueueSlotMask] == 1 ? '1' : '0';
    return pixels;
  }

  // One handler call and what it did to the chip: '-' nothing, 'P' the 850 Hz tone keyed on,
  // 'S' keyed off.
  char Call() {
    chip.Clear();
    fh::txsampler();
    if (chip.writes.empty()) return '-';
    const std::vector<RegWrite> play = {
        {0x20, 0x00}, {0x23, 0x21}, {0x43, 0x00}, {0xA0, 0x2D}, {0xB0, 0x36}};
    if (chip.writes == play) return 'P';
    if (chip.writes == std::vector<RegWrite>{{0xB0, 0x16}}) return 'S';
    ADD_FAILURE() << "unexpected writes " << fmtest::ToString(chip.writes);
    return '?';
  }

  // Ten handler calls: the first nine must do nothing; returns what the tenth did.
  char KeyPixel() {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Call(), '-') << "call " << i + 1 << " of 10";
    return Call();
  }

  // The pixels keyed in `count` pixel periods, read back from the FM calls: off for a stop,
  // on for a play and for a call that left a sounding tone alone.
  std::string KeyPixels(int count) {
    std::string pixels;
    for (int i = 0; i < count; ++i) pixels += KeyPixel() == 'S' ? '0' : '1';
    return pixels;
  }

  // Keys `count` pixels, feeding `text` over and over the way transmit mode does: one
  // character whenever fewer than 10 pixels wait.
  std::string KeyFeeding(const std::string& text, int count) {
    std::string pixels;
    std::size_t next = 0;
    for (int i = 0; i < count; ++i) {
      if (static_cast<int16_t>(fh::lacount.load() - fh::lbcount.load()) < 10) {
        fh::transchar(static_cast<unsigned char>(text[next]));
        next = (next + 1) % text.size();
      }
      pixels += KeyPixel() == 'S' ? '0' : '1';
    }
    return pixels;
  }

  machine::Machine m{machine::Options{}};
  FmRecorder chip;
};

// The rasteriser alone, as the demo source uses it: no machine, no queue, no settings.
TEST(Rasteriser, GivesTheKeyersPixelsForACharacterWithoutAMachine) {
  struct Case {
    const char* name;
    unsigned char code;
    int repeats;
    std::string pixels;
  };
  const Case cases[] = {
      {"L", 'L', 1, kL},
      {"L slow", 'L', 2, Doubled(kL)},
      {"full stop", '.', 1, kDot},
      {"space slow", ' ', 2, kSpace + kSpace},
      {"code 0x1F", 0x1F, 1, ""},
      {"code 0x80", 0x80, 2, ""},
  };
  for (const Case& c : cases) {
    int8_t pixels[fh::kMaxCharPixels];
    const int n = fh::rasterise_char(c.code, c.repeats, pixels);
    std::string got;
    for (int i = 0; i < n; ++i) got += pixels[i] == 1 ? '1' : pixels[i] == 0 ? '0' : '?';
    EXPECT_EQ(got, c.pixels) << c.name;
  }
  // The widest glyph at slow speed fills the room exactly.
  int8_t pixels[fh::kMaxCharPixels];
  EXPECT_EQ(fh::rasterise_char('M', 2, pixels), fh::kMaxCharPixels);
}

TEST_F(Keyer, PixelCountsPerCharacter) {
  struct Case {
    const char* name;
    unsigned char code;
    int dubble;
    int pixels;
  };
  const Case cases[] = {
      {"space", 0x20, 0, 70},       {"space slow", 0x20, 1, 140},  {"block", 0x7F, 0, 98},
      {"block slow", 0x7F, 1, 196}, {"M", 'M', 0, 126},            {"M slow", 'M', 1, 252},
      {"vertical bar", '|', 0, 42}, {"&", '&', 0, 112},            {"A", 'A', 0, 98},
      {"code 0", 0x00, 0, 0},       {"code 0x1F", 0x1F, 0, 0},     {"code 0x80", 0x80, 0, 0},
      {"code 0xFF", 0xFF, 1, 0},    {"dubble 2 is normal speed", 'A', 2, 98},
  };
  for (const Case& c : cases) {
    fh::arm_keyer_counters();
    fh::dubble = c.dubble;
    fh::transchar(c.code);
    EXPECT_EQ(fh::lacount.load(), c.pixels) << c.name;
  }
}

TEST_F(Keyer, SpaceIsBlankAndBlockIsSolid) {
  fh::transchar(' ');
  EXPECT_EQ(Queued(), kSpace);
  fh::arm_keyer_counters();
  fh::transchar(0x7F);
  EXPECT_EQ(Queued(), std::string(98, '1'));
  fh::arm_keyer_counters();
  fh::dubble = 1;
  fh::transchar(0x7F);
  EXPECT_EQ(Queued(), std::string(196, '1'));
}

TEST_F(Keyer, ColumnsLeftToRightBottomRowFirst) {
  fh::transchar('L');
  EXPECT_EQ(Queued(), kL);
  EXPECT_EQ(Queued().substr(0, 28), kBlankColumn + "00111111111100");
}

TEST_F(Keyer, SlowSpeedSendsEachColumnTwiceInARow) {
  fh::dubble = 1;
  fh::transchar('L');
  EXPECT_EQ(Queued(), kBlankColumn + kBlankColumn + kLStem + kLStem + kLFoot + kLFoot + kLFoot +
                          kLFoot + kLFoot + kLFoot + kLFoot + kLFoot + kBlankColumn + kBlankColumn);

  fh::arm_keyer_counters();
  fh::dubble = 0;
  fh::transchar('M');
  const std::string normal = Queued();
  fh::arm_keyer_counters();
  fh::dubble = 1;
  fh::transchar('M');
  EXPECT_EQ(Queued(), Doubled(normal));
}

TEST_F(Keyer, LowerCaseQueuesUpperCase) {
  for (unsigned char c = 'a'; c <= 'z'; ++c) {
    fh::arm_keyer_counters();
    fh::transchar(c);
    const std::string lower = Queued();
    fh::arm_keyer_counters();
    fh::transchar(static_cast<unsigned char>(c - 0x20));
    EXPECT_EQ(lower, Queued()) << c;
  }
}

TEST_F(Keyer, CharactersFollowEachOtherWithoutGaps) {
  fh::transchar('L');
  fh::transchar(' ');
  fh::transchar('.');
  fh::transchar(0x1F);
  fh::transchar('L');
  EXPECT_EQ(Queued(), kL + kSpace + kDot + kL);
}

TEST_F(Keyer, IdleUntilSomethingIsQueuedAfterArming) {
  // Left over from an earlier transmission: slots full of tone, counters moved.
  fh::transchar(0x7F);
  KeyPixels(5);
  fh::arm_keyer_counters();
  EXPECT_EQ(fh::tone_on, 0);
  EXPECT_EQ(fh::txdecim, 0);
  EXPECT_EQ(fh::lacount.load(), 0);
  EXPECT_EQ(fh::lbcount.load(), 0);
  chip.Clear();
  chip.keep_accesses = true;
  for (int i = 0; i < 1000; ++i) fh::txsampler();
  EXPECT_TRUE(chip.accesses.empty());
  EXPECT_EQ(fh::lbcount.load(), 0);
  // Ignored codes do not wake it either.
  fh::transchar(0x80);
  for (int i = 0; i < 100; ++i) fh::txsampler();
  EXPECT_TRUE(chip.accesses.empty());
}

TEST_F(Keyer, FirstPixelOnTheTenthCallAfterArming) {
  fh::transchar('.');
  EXPECT_EQ(KeyPixel(), 'S');
  EXPECT_EQ(fh::lbcount.load(), 1);
  EXPECT_EQ(fh::txdecim, 0);
}

TEST_F(Keyer, PlaysOnceAtStartOfOnRun) {
  // "." brings the pixels 0, 1, 1, 1, 0 twice inside its blank columns.
  fh::transchar('.');
  std::string calls;
  for (int i = 0; i < 56; ++i) calls += KeyPixel();
  const std::string ink = "SSP--SSSSSSSSS";
  EXPECT_EQ(calls, std::string(14, 'S') + ink + ink + std::string(14, 'S'));
  EXPECT_EQ(fh::tone_on, 0);
}

TEST_F(Keyer, SolidBlockCostsOnePlay) {
  fh::transchar(0x7F);
  fh::transchar(0x7F);
  std::string calls;
  for (int i = 0; i < 196; ++i) calls += KeyPixel();
  EXPECT_EQ(calls, "P" + std::string(195, '-'));
  EXPECT_EQ(fh::tone_on, 1);
}

TEST_F(Keyer, QueueWrapsAtSlot2048) {
  // Fed like transmit mode feeds it, " LLL..." puts pixel 2048 (the 2049th) on L's stem.
  const std::string keyed = KeyFeeding(" " + std::string(29, 'L'), 2200);
  std::string expected = kSpace;
  while (expected.size() < keyed.size()) expected += kL;
  expected.resize(keyed.size());
  ASSERT_EQ(expected[0], '0');
  ASSERT_EQ(expected[2048], '1');
  EXPECT_EQ(keyed, expected);
  EXPECT_EQ(fh::inword[0], 1);  // slot 0 now holds pixel 2048
}

TEST_F(Keyer, KeepsKeyingPast65536Pixels) {
  const int count = 66000;
  const std::string keyed = KeyFeeding(" L", count);
  std::string expected;
  while (expected.size() < keyed.size()) expected += kSpace + kL;
  expected.resize(keyed.size());
  EXPECT_EQ(keyed, expected);
  EXPECT_EQ(fh::lbcount.load(), static_cast<int16_t>(count));
}

TEST_F(Keyer, KeepsKeyingWhenTheWriteCounterComesToRestOnZero) {
  // After 14 * 32768 pixels the write counter, moving in whole columns, can stop on 0 again
  // with pixels waiting. Set the counters to where such a run leaves them: one L short of 0.
  fh::transchar(' ');
  KeyPixels(70);
  fh::lacount.store(-98);
  fh::lbcount.store(-98);
  fh::transchar('L');
  ASSERT_EQ(fh::lacount.load(), 0);
  EXPECT_EQ(KeyPixels(98), kL);
  fh::transchar('.');
  EXPECT_EQ(KeyPixels(56), kDot);
}

TEST_F(Keyer, NoUnderrunCheck) {
  // Past the write counter the keyer goes on with the slots ahead; it never compares.
  fh::transchar('L');
  KeyPixels(98 + 14);
  EXPECT_EQ(fh::lbcount.load(), 112);
  EXPECT_EQ(fh::lacount.load(), 98);
}

}  // namespace
