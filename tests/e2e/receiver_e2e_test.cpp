// The receiver end to end: the whole program, headless on virtual time, fed generated
// recordings and key scripts; the screen and the port trace are read back.
#include <gtest/gtest.h>

#include <cstring>

#include "e2e.h"
#include "machine/fonts.h"

namespace {

using e2e::Dir;
using e2e::Png;
using e2e::ReadPng;


// Column c of the band is drawn twice: at x = c + 1 in rows 301 to 314, and at x = c in the 14
// rows above, 287 to 300. The tests read both copies.
constexpr int kBandBottom = 314;  // first copy: rows 301..314 at x = column + 1
// Any row inside the strip would do. Bin b of the 256-point spectrum stands at x = b + 1, so a
// tone in bin 103 shows at x = 104.
constexpr int kStripRow = 50;

// Each test gets a directory of its own and runs the whole program in it through Decode or
// e2e::Run. The tests therefore share no files, and the order they run in does not matter.
class Receiver : public ::testing::Test {
 protected:
  // With a call sign on file the program goes straight to the receive screen. Without it the run
  // would stop at the prompt that the FirstStart tests exercise.
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n"); }

  // Decodes `samples` and returns the final screen.
  Png Decode(const std::vector<uint8_t>& samples, std::vector<std::string> extra = {}) {
    e2e::WriteWav8(dir / "in.wav", samples);
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "in.wav",
                                     "--screenshot", "rx.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    last = e2e::Run(dir, args);
    // EXPECT, not ASSERT: a fatal assertion returns void and does not compile in a function that
    // returns a Png. A test therefore goes on after a failed run.
    EXPECT_EQ(last.code, 0) << last.err;
    return ReadPng(dir / "rx.png");
  }

  // True when the 8x8 text is drawn in colour 15 on 0 with its top left corner at (x, y).
  static ::testing::AssertionResult TextAt(const Png& png, int x, int y, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The cast keeps a character above 127 from becoming a negative index where char is signed.
      const uint8_t* glyph = machine::fonts::font8x8[static_cast<uint8_t>(text[i])];
      for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 8; ++col) {
          // The top bit of a glyph row is its leftmost pixel. Clear bits must read 0, so the
          // background is checked too, and a text of one space proves that a cell is blank.
          int want = (glyph[row] & (0x80 >> col)) ? 15 : 0;
          int px = x + static_cast<int>(i) * 8 + col;
          if (png.at(px, y + row) != want) {
            return ::testing::AssertionFailure()
                   << "'" << text << "' character " << i << " pixel (" << px << ", " << y + row
                   << ") is " << int(png.at(px, y + row));
          }
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  Dir dir;
  e2e::Result last;
};

TEST_F(Receiver, SilencePaintsWhiteColumnsAndAWhiteStrip) {
  // 12250 samples: 95 whole frames, 1216 pixels: 86 columns and 12 pixels of the next.
  Png png = Decode(std::vector<uint8_t>(12250, 127));
  ASSERT_EQ(png.width, 640);
  ASSERT_EQ(png.height, 480);
  ASSERT_TRUE(png.indexed);
  for (int x = 1; x <= 86; ++x) {
    for (int y = 301; y <= 314; ++y) ASSERT_EQ(png.at(x, y), 15) << x << "," << y;
    for (int y = 287; y <= 300; ++y) ASSERT_EQ(png.at(x - 1, y), 15) << x - 1 << "," << y;
  }
  // Columns fill from the bottom up: the 12 pixels of the unfinished column take rows 314 to 303,
  // and row 302 is still black.
  for (int y = 303; y <= 314; ++y) EXPECT_EQ(png.at(87, y), 15) << y;
  EXPECT_EQ(png.at(87, 302), 0);
  EXPECT_EQ(png.at(88, 314), 0);
  // The two black marks at x = 95 and 113 stand at bins 94 and 112. The tone tests choose their
  // bins by them: 103 lies midway between, 80 and 125 lie outside.
  for (int x = 1; x <= 128; ++x) EXPECT_EQ(png.at(x, kStripRow), (x == 95 || x == 113) ? 0 : 15) << x;
  EXPECT_EQ(png.at(0, kStripRow), 0) << "column 0 is never painted";
  // The grey palette: index i shows 4i + 3 of 63.
  ASSERT_EQ(png.palette.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    // Scales a 6-bit level to 8 bits, with 31 added to round to the nearest. Index 0 is level 3:
    // (765 + 31) / 63 = 12; index 15 is level 63, which gives 255.
    int expected = ((4 * i + 3) * 255 + 31) / 63;
    EXPECT_EQ(png.palette[i][0], expected) << i;
    EXPECT_EQ(png.palette[i][2], expected) << i;
  }
}

TEST_F(Receiver, ToneInThePassBandPaintsBlackColumns) {
  // Bin 103 of 256 at 2450 samples a second is about 985.7 Hz.
  Png png = Decode(e2e::Tone(103 * e2e::kTickRate / 256, 3.0, 100));
  // The check starts at x = 5, so the first four columns may hold anything.
  for (int x = 5; x <= 40; ++x) {
    for (int y = 301; y <= kBandBottom; ++y) ASSERT_EQ(png.at(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(png.at(104, kStripRow), 0) << "the tone's bin in the strip";
  EXPECT_EQ(png.at(30, kStripRow), 15);
}

TEST_F(Receiver, OffBandTonesLeaveTheBandWhiteEvenAtTopSensitivity) {
  struct Case {
    const char* name;
    double bin;
  };
  // Sensitivity starts at 3, so three presses reach 6.
  e2e::WriteFile(dir / "sens.keys", "F3 F3 F3  # sensitivity 6");
  for (const Case c : {Case{"765.6 Hz", 80}, Case{"1196.3 Hz", 125}}) {
    Png png = Decode(e2e::Tone(c.bin * e2e::kTickRate / 256, 2.0, 127), {"--keys", "sens.keys"});
    ASSERT_EQ(png.width, 640) << c.name;
    for (int x = 5; x <= 30; ++x) {
      for (int y = 301; y <= kBandBottom; ++y) ASSERT_EQ(png.at(x, y), 15) << c.name << " " << x << "," << y;
    }
  }
}

TEST_F(Receiver, TheStatusTextsFollowTheKeys) {
  // Ten keys at one a frame, 128 / 2450 s or about 52 ms each, are all taken by about 1.1 s, well
  // inside the two seconds of audio. The fourth F3 finds the sensitivity at 6 and leaves it there.
  e2e::WriteFile(dir / "keys", "@0.5 F3 F3 F3 F3 F7 F7 F8 F2 F5 Left @1.5");
  Png png = Decode(std::vector<uint8_t>(2 * 2450, 127), {"--keys", "keys"});
  EXPECT_TRUE(TextAt(png, 150, 1, "Q 9 Z Z X  F E L D H E L L  P R O G R A M  (v 1.2)"));
  EXPECT_TRUE(TextAt(png, 500, 50, "Mic Gain = -2 dB "));
  EXPECT_TRUE(TextAt(png, 500, 60, "Threshold  = 1"));
  EXPECT_TRUE(TextAt(png, 500, 70, "AGC is ON"));
  EXPECT_TRUE(TextAt(png, 500, 80, "Slow Speed"));
  EXPECT_TRUE(TextAt(png, 500, 90, "Sensitivity = 6"));
  EXPECT_TRUE(TextAt(png, 0, 320, "Type Ahead Buffer :"));
  EXPECT_TRUE(TextAt(png, 0, 415, "        Speed    Sensitivity    SB16    Colour    Threshold             Transmit"));
}

}  // namespace

namespace {

// Adds nothing to Receiver; it only gives these tests a suite name of their own.
class ReceiverKeys : public Receiver {};

TEST_F(ReceiverKeys, TypeAheadEchoesInRowsOfEighty) {
  // 82 characters, then a Backspace: the 80th sits at (632, 330), the 81st at (0, 340) and the
  // 82nd is taken back.
  std::string text;
  for (int i = 0; i < 82; ++i) text += static_cast<char>('A' + i % 26);
  // One key is taken per frame, about 19 a second.
  e2e::WriteFile(dir / "keys", "@0.2 \"" + text + "\" Backspace");
  // The 83 keys need 83 * 128 / 2450 = 4.3 s from 0.2 s on, so the recording must last beyond 4.5
  // s. A shorter one would end with keys still waiting.
  Png png = Decode(std::vector<uint8_t>(2450 * 6, 127), {"--keys", "keys"});
  EXPECT_TRUE(TextAt(png, 0, 330, "ABCDEFGHIJ"));
  EXPECT_TRUE(TextAt(png, 79 * 8, 330, std::string(1, text[79])));
  EXPECT_TRUE(TextAt(png, 0, 340, std::string(1, text[80])));
  EXPECT_TRUE(TextAt(png, 8, 340, " ")) << "the Backspace cleared the 82nd";
}

TEST_F(ReceiverKeys, TypeAheadStopsAt319AndIgnoresBackspaceThere) {
  std::string text(330, 'Q');
  e2e::WriteFile(dir / "keys", "\"" + text + "\" Backspace");
  // 330 letters and the Backspace take 331 frames, about 17.3 s; the recording leaves room for
  // them.
  Png png = Decode(std::vector<uint8_t>(2450 * 20, 127), {"--keys", "keys"});
  // The rows are at 330, 340, 350 and 360 with 80 cells each. Three full rows hold 240 characters,
  // so the 319th is the 79th cell of the last one.
  EXPECT_TRUE(TextAt(png, 0, 360, std::string(79, 'Q')));
  EXPECT_TRUE(TextAt(png, 79 * 8, 360, " ")) << "the 320th is not taken";
  EXPECT_TRUE(TextAt(png, 78 * 8, 360, "Q")) << "Backspace at 319 is ignored";
}

TEST_F(ReceiverKeys, F6TwiceClearsToColourThenKeepsThePictureInGrey) {
  e2e::WriteFile(dir / "keys", "@1 F6 @2 F6");
  e2e::WriteWav8(dir / "in.wav", std::vector<uint8_t>(2450 * 3, 127));
  // The snapshots fall between the keys: a before the first F6 at 1 s, b between the two, c after
  // the second at 2 s.
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "in.wav", "--keys", "keys",
                          "--snap", "0.9:a.png", "--snap", "1.5:b.png", "--snap", "2.5:c.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  Png a = ReadPng(dir / "a.png"), b = ReadPng(dir / "b.png"), c = ReadPng(dir / "c.png");
  ASSERT_EQ(b.width, 640);
  // Before: the first columns are white in the grey palette.
  EXPECT_EQ(a.at(1, 314), 15);
  EXPECT_EQ(a.palette[1][0], (7 * 255 + 31) / 63);
  // After the first F6: the screen was cleared, the band goes on from where it was, and the
  // colour palette shows: index 1 is palette register 8 (dark blue), index 4 register 25.
  EXPECT_EQ(b.at(1, 314), 0);
  EXPECT_EQ(b.palette[1], (std::array<uint8_t, 3>{0, 0, 85}));
  // A register value holds six bits, rgbRGB, where a capital adds 170 and a small letter 85. 25 is
  // 011001: green gets 85 and blue 85 + 170 = 255.
  EXPECT_EQ(b.palette[4], (std::array<uint8_t, 3>{0, 85, 255}));
  EXPECT_EQ(b.palette[15], (std::array<uint8_t, 3>{255, 255, 255}));
  EXPECT_TRUE(TextAt(b, 500, 90, "Sensitivity = 3")) << "redrawn";
  // The columns painted since: from where the band was at the first F6.
  int first = 1;
  while (first < 628 && b.at(first, 314) != 15) ++first;
  // A column takes 140 samples, so the first F6 at 1 s falls near column 17, and the half second
  // until b adds about 8 more. The bounds below leave slack for whole frames.
  int last = first;
  while (last < 628 && b.at(last + 1, 314) == 15) ++last;
  EXPECT_GT(first, 10) << "the band went on where it was";
  EXPECT_GT(last, first + 5);
  // After the second: grey again, and the picture of b is still there.
  EXPECT_EQ(c.palette[1][0], (7 * 255 + 31) / 63);
  for (int x = first; x <= last; ++x) EXPECT_EQ(c.at(x, 314), 15) << x;
  EXPECT_EQ(c.at(1, 314), 0) << "nothing came back from before the clearing";
}

TEST_F(Receiver, AFullLineMovesUpThirtyRows) {
  // 628 columns of 140 samples, 35.9 s, then 2 s more.
  Png png = Decode(std::vector<uint8_t>(628 * 140 + 2 * 2450, 127));
  for (int x = 1; x <= 628; ++x) {
    // Thirty rows up, the first copy's bottom row 314 becomes 284 and the second copy's top row
    // 287 becomes 257. The two copies are 28 rows high, which leaves two rows free between lines.
    ASSERT_EQ(png.at(x, 284), 15) << "the moved line's first copy, x " << x;
    ASSERT_EQ(png.at(x - 1, 257), 15) << "its second copy, x " << x - 1;
  }
  EXPECT_EQ(png.at(629, 284), 0);
  EXPECT_EQ(png.at(1, 226), 0) << "the rows between lines stay black";
  EXPECT_EQ(png.at(1, 314), 15) << "the new line starts at x = 1";
  EXPECT_EQ(png.at(0, 300), 15) << "and its copy at x = 0";
  EXPECT_EQ(png.at(100, 314), 0) << "two seconds are 35 columns";
}

// Runs two seconds of silence with the keys and returns the mixer writes as (register, value)
// pairs, in order, from the port trace.
std::vector<std::pair<int, int>> MixerWrites(const Dir& dir, const std::string& keys) {
  e2e::WriteFile(dir / "keys", keys);
  e2e::WriteWav8(dir / "in.wav", std::vector<uint8_t>(2450 * 2, 127));
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "in.wav", "--keys", "keys",
                          "--trace-ports", "trace.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::pair<int, int>> mixer;
  // The mixer is written in two steps, the register number to 0x224 and then its value to 0x225,
  // so the last number seen belongs to the next value. A value with no register before it would
  // show up as -1.
  int address = -1;
  for (const auto& line : e2e::Lines(e2e::ReadFile(dir / "trace.txt"))) {
    unsigned long long us;
    unsigned port, value;
    EXPECT_EQ(std::sscanf(line.c_str(), "%llu %x %x", &us, &port, &value), 3) << line;
    if (port == 0x224) address = static_cast<int>(value);
    if (port == 0x225) mixer.emplace_back(address, static_cast<int>(value));
  }
  return mixer;
}

TEST_F(Receiver, ShutDownRestoresTheMixerAfterTheStartUpSettings) {
  auto mixer = MixerWrites(dir, "@0.5 Esc");
  const std::vector<std::pair<int, int>> startup = {
      {0x3C, 0x00}, {0x3D, 0x19}, {0x3E, 0x19}, {0x43, 0x01}, {0x44, 0x00}, {0x45, 0x00},
      {0x46, 0xF0}, {0x47, 0xF0}, {0x34, 0xD0}, {0x35, 0xD0}, {0x30, 0xD0}, {0x31, 0xD0}};
  // Stops here when the list is too short: the iterator and index arithmetic below would otherwise
  // run outside it.
  ASSERT_GE(mixer.size(), startup.size() + 24);
  std::vector<std::pair<int, int>> first(mixer.begin(), mixer.begin() + 12);
  EXPECT_EQ(first, startup);
  // The last 24 put back what the card held: registers 0x30..0x47 in order.
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(mixer[mixer.size() - 24 + i].first, 0x30 + i);
  }
  // Entry 10 of the restore is register 0x30 + 10 = 0x3A.
  EXPECT_EQ(mixer[mixer.size() - 24 + 10].second, 0xF8) << "the microphone as found";
  EXPECT_EQ(mixer.size(), 36u) << "nothing else touched the mixer";
}

TEST_F(Receiver, KeysChangeTheMixerAsTheyShould) {
  // Left from 0 dB wraps the gain field down; F5 turns the AGC on; Right twice comes back up.
  auto mixer = MixerWrites(dir, "@0.3 Left @0.4 F5 @0.5 Right Right @0.7 Esc");
  ASSERT_GE(mixer.size(), 36u);
  // Between the start-up settings and the restore: the keys' own writes.
  std::vector<std::pair<int, int>> keys(mixer.begin() + 12, mixer.end() - 24);
  const std::vector<std::pair<int, int>> expected = {
      {0x3A, 0xF0}, {0x43, 0x00}, {0x3A, 0xF8}, {0x3A, 0x00}};
  EXPECT_EQ(keys, expected);
}

TEST_F(Receiver, SameInputsGiveTheSameBytes) {
  e2e::WriteWav8(dir / "in.wav", e2e::Tone(985, 4, 60));
  std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "in.wav",
                                   "--screenshot", "a.png", "--trace-ports", "a.txt"};
  ASSERT_EQ(e2e::Run(dir, args).code, 0);
  // Elements 5 and 7 are the two output names; keep them in step with the list above.
  args[5] = "b.png";
  args[7] = "b.txt";
  ASSERT_EQ(e2e::Run(dir, args).code, 0);
  EXPECT_EQ(e2e::ReadFile(dir / "a.png"), e2e::ReadFile(dir / "b.png"));
  // Each trace line carries a time in microseconds, so equal files mean equal timing as well as
  // equal values.
  EXPECT_EQ(e2e::ReadFile(dir / "a.txt"), e2e::ReadFile(dir / "b.txt"));
}

// Leaves CALLSIGN.TXT out, so the program begins at its call sign prompt.
class FirstStart : public ::testing::Test {
 protected:
  Dir dir;
};

TEST_F(FirstStart, AsksForTheCallSignAndStoresItInCapitals) {
  e2e::WriteFile(dir / "keys", "@0.5 \"dl1abc\" Enter @1");
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "keys",
                          "--snap", "0.4:prompt.png", "--duration", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // A snapshot taken at the prompt comes with a text file of the 25 screen rows beside it.
  auto rows = e2e::Lines(e2e::ReadFile(dir / "prompt.png.txt"));
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[19].substr(9, 41), "Input Call Sign (figs, Lets or '/')     :");
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), "DL1ABC\nNONE\n");
}

TEST_F(FirstStart, RejectsBadAndOverlongEntriesAndAsksAgain) {
  e2e::WriteFile(dir / "keys",
                 "\"dl-1\" Enter @0.2 \"ABCDEFGHIJ\" Enter @0.4 \"PA3/XYZ12\" Enter @1");
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "keys",
                          "--duration", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), "PA3/XYZ12\nNONE\n") << "nine characters fit";
}

TEST_F(FirstStart, EndOfInputAtThePromptEndsTheProgram) {
  // Long before the duration: the prompt ends the program at once.
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration", "60"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("No call sign"), std::string::npos) << r.err;
  EXPECT_EQ(e2e::ReadFile(dir / "CALLSIGN.TXT"), "X\nNONE\n");
}

TEST_F(FirstStart, ReadsCrlfFilesAndTwoWordsOnALine) {
  e2e::WriteFile(dir / "CALLSIGN.TXT", "G4ABC COM2\r\n");
  // No keys are given, so a prompt would end this run with code 1, as in the test above.
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--duration", "1",
                          "--screenshot", "rx.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadPng(dir / "rx.png").width, 640) << "no prompt: straight to the receive screen";
}

TEST(Failures, NoCardEndsWithCodeOneAndSaysSo) {
  Dir dir;
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "none"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Sound Blaster not detected"), std::string::npos) << r.err;
}

TEST(Failures, BadInputsExitWithCodeTwoNamingThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  Dir dir;
  e2e::WriteFile(dir / "bad.keys", "F1\nF99\n");
  e2e::WriteFile(dir / "not.wav", "this is not audio");
  const Case cases[] = {
      {"missing recording", {"--fast", "--audio-in", "nothere.wav"}, "nothere.wav"},
      {"unreadable recording", {"--fast", "--audio-in", "not.wav"}, "not.wav"},
      {"bad key script", {"--fast", "--keys", "bad.keys"}, "bad.keys:2"},
      {"missing key script", {"--fast", "--keys", "nothere.keys"}, "nothere.keys"},
      {"unknown option", {"--frobnicate"}, "frobnicate"},
      {"bad card base", {"--sb-base", "0x230"}, "0x230"},
      {"bad snapshot", {"--snap", "soon.png"}, "soon.png"},
  };
  for (const auto& c : cases) {
    auto r = e2e::Run(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.name;
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(CardBase, TheCardIsFoundWhereverItAnswers) {
  Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  auto r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--sb-base", "0x280",
                          "--duration", "0.5", "--trace-ports", "t.txt"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The card's reset port is its base plus 6, and a reset begins by writing 1 there.
  EXPECT_NE(e2e::ReadFile(dir / "t.txt").find(" 286 01"), std::string::npos) << "reset at 0x286";
}

}  // namespace
