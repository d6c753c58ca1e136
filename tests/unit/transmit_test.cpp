// Transmit mode driven whole on a virtual-time machine: keys from a key script, the screen
// captured while it runs, the queued pixels read back as text, the port writes with their
// times.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "program/card/sampler.h"
#include "dos/console.h"
#include "tx_rig.h"

namespace {

using txrig::Screen;
namespace fh = dos::program;

// The heading is 41 characters wide, so 19 leading blanks centre it on an 80-column row: (80 - 41)
// / 2 rounds down to 19. Its first letter therefore stands in column 20, the cell whose colour the
// screen tests read.
const std::string kHeadingRow = std::string(19, ' ') + "F E L D H E L L   T R A N S M I S S I O N";

// Rows 1 to 11 of the transmit screen with the start-up master level.
const std::vector<std::string> kEntryRows = {
    kHeadingRow,
    "",
    "<ESC> to return to Reception",
    "F2 followed by .MSG no. to send Text File",
    "F3 to set output level to TX",
    "F5 to send CW ID",
    "F6 to clear TX Buffer",
    "",
    "<backspace> to correct errors (but be quick!)",
    "Master Gain = -10dB",
    "",
};

// Rows 1 to 9 of the form drawn after the tune-up. It has no F6 line and an extra blank row after
// the Esc line, so the gain line still falls on row 10. That line is left out here because its
// value depends on the keys pressed in the tune-up.
const std::vector<std::string> kTuneupFormRows = {
    kHeadingRow,
    "",
    "<ESC> to return to Reception",
    "",
    "F2 followed by .MSG no. to send Text File",
    "F3 to set output level to TX",
    "F5 to send CW ID",
    "",
    "<backspace> to correct errors (but be quick!)",
};

// Rows first..last of a captured screen.
std::vector<std::string> Rows(const Screen& s, int first, int last) {
  // Row numbers count from 1 and both ends are included, while the vector counts from 0: Rows(s,
  // 14, 19) copies elements 13 to 18, six rows. The screen must have at least last rows, as the
  // iterators are not checked.
  return std::vector<std::string>(s.rows.begin() + first - 1, s.rows.begin() + last);
}

// The echo window's four rows as one text.
std::string Echo(const Screen& s) {
  std::string text;
  for (int row = 20; row <= 23; ++row) {
    std::string line = s.rows[row - 1];
    // Captured rows come without their trailing blanks. Padding each to 80 keeps text that wraps
    // to the next row at its true offset, so a buffer of 319 characters reads back as 80 + 80 + 80
    // + 79. The blanks after the last character are stripped at the end, so a waiting space at the
    // end of the buffer cannot be seen through this function.
    line.resize(80, ' ');
    text += line;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Turns each violation the tap recorded during the run into a test failure of its own. The
// failures are not fatal, so the remaining checks and cases still run; name tells which table case
// they belong to.
void ExpectFedByTheRule(const txrig::Rig& r, const std::string& name = "") {
  for (const std::string& v : r.tap->violations) ADD_FAILURE() << name << ": " << v;
}

// Mixer writes (register, value) through the card's address and data ports.
std::vector<std::pair<int, int>> MixerWrites(const txrig::Rig& r) {
  std::vector<std::pair<int, int>> writes;
  // A data write carries no register number, so it is paired with the last value written to the
  // address port. The -1 would show up in the result if data were written before an address had
  // been selected.
  int reg = -1;
  for (const txrig::PortWrite& w : r.trace) {
    if (w.port == 0x224) reg = w.value;
    if (w.port == 0x225) writes.push_back({reg, w.value});
  }
  return writes;
}

// The capture at 0.1 s lies after the keys at 0.05 s and before the first character can leave at
// about 0.249 s, so both letters must still be in the echo window.
TEST(Transmit, EntryScreenRowsTextsAndEchoWindow) {
  txrig::Rig r;
  r.CaptureAt(0.1);
  ASSERT_TRUE(r.Transmit("@0.05 \"HI\" @0.2 Esc"));
  ASSERT_EQ(r.screens.size(), 1u);
  const Screen& s = r.screens[0];
  EXPECT_EQ(Rows(s, 1, 11), kEntryRows);
  EXPECT_EQ(s.rows[11], " There are No .MSG files available")
      << "its trailing blank is not kept by the row";
  EXPECT_EQ(s.rows[12], "");
  EXPECT_EQ(s.rows[13], ":");
  for (int row = 15; row <= 19; ++row) EXPECT_EQ(s.rows[row - 1], "") << "row " << row;
  EXPECT_EQ(s.rows[19], "HI") << "typed text is echoed from the window's top left";
  for (int row = 21; row <= 25; ++row) EXPECT_EQ(s.rows[row - 1], "") << "row " << row;
  // Cyan background on rows 20 to 23 across all 80 columns, white text there; light grey on
  // black around it.
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      // The high four bits of a text attribute hold the background and the blink bit. Comparing
      // all four with 3 checks for cyan and for blinking being off at once.
      const int background = s.attribute(column, row) >> 4;
      ASSERT_EQ(background, (row >= 20 && row <= 23) ? 3 : 0)
          << "row " << row << " column " << column;
    }
  }
  EXPECT_EQ(s.attribute(1, 20), 0x3F);
  EXPECT_EQ(s.attribute(2, 20), 0x3F);
  EXPECT_EQ(s.attribute(20, 1), 0x07);
  EXPECT_EQ(s.attribute(1, 10), 0x07);
}

// The expected order is by character code, not by alphabet: 'B' (0x42) and 'T' (0x54) come before
// 'c' (0x63), so cq.msg is last. The extension matches in any case, the names are shown as they
// are stored, and notes.txt is left out. The files must exist before Transmit is called, since the
// list is made on entry.
TEST(Transmit, MessageFilesAreListedInNameOrderFromRow14) {
  txrig::Rig r;
  r.WriteFile("TEST.MSG", "TEST");
  r.WriteFile("cq.msg", "CQ");
  r.WriteFile("Beacon.Msg", "B");
  r.WriteFile("notes.txt", "no");
  r.CaptureAt(0.1);
  ASSERT_TRUE(r.Transmit("@0.2 Esc"));
  const Screen& s = r.screens.at(0);
  EXPECT_EQ(s.rows[9], "Master Gain = -10dB");
  EXPECT_EQ(s.rows[10], "");
  EXPECT_EQ(s.rows[11], ".MSG files available :");
  EXPECT_EQ(s.rows[12], "");
  EXPECT_EQ(Rows(s, 14, 19),
            (std::vector<std::string>{"1 Beacon.Msg", "2 TEST.MSG", "3 cq.msg", "", "", ""}));
}

TEST(Transmit, TypeAheadIsTakenOverAndSentFirst) {
  txrig::Rig r;
  std::strcpy(fh::type_ahead, "HI");
  // The count has to agree with the text: both are set by hand before entry, and both must be
  // cleared once transmit mode has taken the text over.
  fh::tacount = 2;
  r.CaptureAt(0.01);
  ASSERT_TRUE(r.Transmit("@2.0 Esc"));
  EXPECT_EQ(fh::tacount, 0);
  for (int i = 0; i < fh::kTypeAheadSize; ++i) ASSERT_EQ(fh::type_ahead[i], 0) << i;
  // "H" left in the first pass, "I" waits in the echo window.
  EXPECT_EQ(Echo(r.screens.at(0)), "I");
  const std::string sent = r.Decode(r.tap->pixels, "HI");
  // The text must start at the very first character. A run that starts with nothing to send queues
  // a space at entry instead, which would appear here as a leading blank.
  EXPECT_EQ(sent.substr(0, 2), "HI");
  EXPECT_EQ(r.Ink(sent), "HI") << sent;
  ExpectFedByTheRule(r);
}

TEST(Transmit, TypeAheadOfMoreThan319CharactersIsCut) {
  txrig::Rig r;
  // Fills 320 bytes with no terminator among them, while the count says 319. After the first pass
  // has sent one character, 318 must remain in the buffer.
  std::memset(fh::type_ahead, 'E', 320);
  fh::tacount = 319;
  r.schedule->At(0.01,
                 [&](uint64_t) { EXPECT_EQ(std::strlen(fh::pword), 318u) << "one has left"; });
  ASSERT_TRUE(r.Transmit("@0.1 Esc"));
  EXPECT_LE(r.tap->max_pword, 319u);
}

// The buffer is topped up when 9 of a character's 70 pixels are left, that is after 61 are keyed.
// Nine pixels last 90 ticks, about 37 ms, so the transmit loop must come round within that time or
// the keyer has nothing to key.
TEST(Transmit, EmptyBufferSendsSpacesAndTheKeyerNeverRunsDry) {
  txrig::Rig r;
  ASSERT_TRUE(r.Transmit("@3.0 Esc"));
  const std::string sent = r.Decode(r.tap->pixels, "");
  // Space k (from 2 on) is queued once 70 (k - 1) - 9 pixels are keyed, one pixel per 10
  // ticks; by Esc at 3 s (tick 7351) 735 are keyed: 11 spaces, and the last pass finds 35
  // waiting, so it adds none.
  EXPECT_EQ(sent, std::string(11, ' '));
  ExpectFedByTheRule(r);
}

TEST(Transmit, CharactersLeaveOneAtATimeWhenTheQueueIsLow) {
  txrig::Rig r;
  r.CaptureAt(0.1);
  // The two captures lie on either side of the first low queue. "A" leaves at 0.249 s, and "B" can
  // only follow 70 pixels later, at tick 1310 (about 0.535 s), so at 0.3 s exactly one letter is
  // gone.
  r.CaptureAt(0.3);
  ASSERT_TRUE(r.Transmit("@0.05 \"ABC\" @2.5 Esc"));
  // The space queued at entry has 70 pixels; the queue is low again once 61 are keyed, at
  // tick 610 (0.249 s).
  EXPECT_EQ(Echo(r.screens.at(0)), "ABC");
  EXPECT_EQ(Echo(r.screens.at(1)), "BC");
  const std::string sent = r.Decode(r.tap->pixels, "ABC");
  // The leading blank is the space queued at entry, before any key had arrived. It cannot be taken
  // back, so typed text comes after it.
  EXPECT_EQ(sent.substr(0, 4), " ABC");
  EXPECT_EQ(r.Ink(sent), "ABC");
  ExpectFedByTheRule(r);
}

TEST(Transmit, KeysEditTheBufferBeforeItsCharactersLeave) {
  struct Case {
    const char* name;
    const char* script;
    const char* ink;
  };
  // Times decide these cases. Keys at 0.05 s come before anything has left; keys at 0.3 s come
  // after the first letter left at 0.249 s and before the second can leave at about 0.535 s. In
  // the last case the low bytes 0x0D, 0x09, 0x01, 0x7F, 0x00 and 0xE9 all lie outside 0x20..0x7E,
  // so only "A" may be stored.
  const Case cases[] = {
      {"AB then backspace before A leaves", "@0.05 \"AB\" Backspace @2 Esc", "A"},
      {"backspace on an empty buffer", "@0.05 Backspace \"C\" @2 Esc", "C"},
      {"backspace once A has left takes B", "@0.05 \"AB\" @0.3 Backspace @2 Esc", "A"},
      {"two backspaces", "@0.05 \"ABC\" Backspace Backspace @2 Esc", "A"},
      {"a backspace ends the batch, the next key comes in the next",
       "@0.05 \"A\" Backspace \"B\" @2 Esc", "B"},
      {"F6 clears what has not left", "@0.05 \"ABCA\" @0.3 F6 @2 Esc", "A"},
      {"F6 then new text", "@0.05 \"CCC\" F6 \"B\" @2 Esc", "B"},
      {"Esc drops what has not left", "@0.05 \"ABC\" Esc", ""},
      {"keys without a character of 0x20..0x7E are not stored",
       "@0.05 0x1C0D 0x0F09 0x1E01 0x0E7F 0x2D00 0x3B00 0x4800 0x35E9 \"A\" @2 Esc", "A"},
  };
  for (const Case& c : cases) {
    // Each case has its own rig, so the pixels and port writes of one run do not mix with those of
    // the next.
    txrig::Rig r;
    ASSERT_TRUE(r.Transmit(c.script)) << c.name;
    // The decoder is given every letter that the scripts type, not just the expected ones, so a
    // letter that should have been deleted would be recognised if it went out.
    const std::string sent = r.Decode(r.tap->pixels, "ABC");
    EXPECT_EQ(r.Ink(sent), c.ink) << c.name << ": " << sent;
    ExpectFedByTheRule(r, c.name);
  }
}

TEST(Transmit, EchoWindowFollowsTypingBackspaceAndF6) {
  txrig::Rig r;
  r.CaptureAt(0.06);
  r.CaptureAt(0.08);
  r.CaptureAt(0.3);
  r.CaptureAt(0.4);
  ASSERT_TRUE(r.Transmit("@0.05 \"HELLO\" @0.07 Backspace @0.35 F6 @0.5 Esc"));
  EXPECT_EQ(Echo(r.screens.at(0)), "HELLO");
  EXPECT_EQ(Echo(r.screens.at(1)), "HELL");
  EXPECT_EQ(Echo(r.screens.at(2)), "ELL") << "H has left";
  EXPECT_EQ(Echo(r.screens.at(3)), "") << "F6 empties the window";
  // Emptying the window must blank the text but keep the cyan background, so the colour is read
  // over the full first row and not only where the text stood.
  for (int column = 1; column <= 80; ++column)
    EXPECT_EQ(r.screens.at(3).attribute(column, 20) >> 4, 3);
}

// The limit of 319 is the window's four rows of 80 cells less the last cell. The extra 11 of the
// 330 keys are dropped, not kept for later: after one "E" has left at 0.249 s, the "Z" typed at
// 0.3 s takes the free place directly behind the remaining 318.
TEST(Transmit, BufferHoldsAtMost319Characters) {
  txrig::Rig r;
  r.CaptureAt(0.2);
  r.CaptureAt(0.35);
  // 330 characters before the first low queue: 319 are kept.
  std::string script = "@0.01 \"" + std::string(330, 'E') + "\" @0.3 \"Z\" @0.4 Esc";
  ASSERT_TRUE(r.Transmit(script));
  EXPECT_EQ(r.tap->max_pword, 319u);
  EXPECT_EQ(Echo(r.screens.at(0)), std::string(319, 'E'));
  EXPECT_EQ(r.screens.at(0).rows[22].size(), 79u) << "the window's last cell stays empty";
  // One has left: room for one more.
  EXPECT_EQ(Echo(r.screens.at(1)), std::string(318, 'E') + "Z");
}

TEST(Transmit, EscUnkeysTheChosenPortAndGivesTheTimerBackToReception) {
  struct Case {
    const char* name;
    int comp;
    std::vector<uint8_t> com1_writes;
    std::vector<uint8_t> com2_writes;
  };
  // Both registers start with DTR and OUT2 set; only RTS changes.
  const Case cases[] = {
      {"COM1", 0, {0x0B, 0x09}, {}},
      {"COM2", 1, {}, {0x0B, 0x09}},
      {"none", 99, {}, {}},
      {"an unknown value", 5, {}, {}},
  };
  for (const Case& c : cases) {
    txrig::Rig r;
    // The value picks the port to key: 0 is COM1, 1 is COM2 and anything else keys none. It must
    // be set before Transmit, which raises RTS on entry.
    fh::comp = c.comp;
    // 0x09 is DTR (0x01) plus OUT2 (0x08). Keying adds RTS (0x02) to give 0x0B, and unkeying must
    // return to 0x09, which proves that the other two bits are read and kept.
    r.com1.mcr = 0x09;
    r.com2.mcr = 0x09;
    uint8_t keyed1 = 0, keyed2 = 0;
    r.schedule->At(0.1, [&](uint64_t) {
      keyed1 = r.com1.mcr;
      keyed2 = r.com2.mcr;
    });
    ASSERT_TRUE(r.Transmit("@0.05 \"A\" @0.6 Esc")) << c.name;
    EXPECT_EQ(r.com1.mcr_writes, c.com1_writes) << c.name;
    EXPECT_EQ(r.com2.mcr_writes, c.com2_writes) << c.name;
    // A port that was not chosen must not be touched at all. The access count is checked because
    // the list of writes alone would not show a read.
    if (c.com1_writes.empty()) {
      EXPECT_EQ(r.com1.accesses, 0) << c.name;
    }
    if (c.com2_writes.empty()) {
      EXPECT_EQ(r.com2.accesses, 0) << c.name;
    }
    EXPECT_EQ(keyed1, c.comp == 0 ? 0x0B : 0x09) << c.name << ": keyed while transmitting";
    EXPECT_EQ(keyed2, c.comp == 1 ? 0x0B : 0x09) << c.name;

    // Unkeyed before the keyer is stopped; the tone is switched off last and nothing touches
    // the chip after.
    const uint16_t mcr = c.comp == 1 ? 0x2FC : 0x3FC;
    // The trace size stands for "not found". The loop keeps overwriting both indexes, so each ends
    // at the last matching write: for the port that is the unkeying, not the keying at the start.
    std::size_t unkey = r.trace.size(), last_fm = r.trace.size();
    for (std::size_t i = 0; i < r.trace.size(); ++i) {
      if (r.trace[i].port == mcr) unkey = i;
      if (r.trace[i].port == txrig::kFmData) last_fm = i;
    }
    ASSERT_LT(last_fm, r.trace.size()) << c.name;
    EXPECT_EQ(r.trace[last_fm].value, txrig::kKeyOff850) << c.name;
    // The chip takes a register number and then its data through two ports, so the key-off value
    // only counts if the write just before it selected register 0xB0.
    EXPECT_EQ(r.trace[last_fm - 1].port, txrig::kFmIndex) << c.name;
    EXPECT_EQ(r.trace[last_fm - 1].value, 0xB0) << c.name;
    if (!c.com1_writes.empty() || !c.com2_writes.empty()) {
      EXPECT_LT(unkey, last_fm) << c.name;
    }

    // Reception: an empty ring, then one sample a tick and no more keying.
    EXPECT_EQ(fh::outbuf.load(), 0) << c.name;
    EXPECT_EQ(fh::inbuf.load(), 0) << c.name;
    const int16_t lb = fh::lbcount.load();
    const std::size_t writes = r.trace.size();
    // Five idle calls let five ticks pass. The sample count must go from 0 to 5 while lbcount
    // stands still, which shows that the timer now serves reception and no longer the keyer.
    for (int i = 0; i < 5; ++i) dos::idle();
    EXPECT_EQ(fh::outbuf.load(), 5) << c.name;
    EXPECT_EQ(fh::lbcount.load(), lb) << c.name;
    for (std::size_t i = writes; i < r.trace.size(); ++i)
      EXPECT_NE(r.trace[i].port, txrig::kFmData) << c.name;
  }
}

TEST(Transmit, LeavesAClearedFullScreenInLightGreyOnBlack) {
  txrig::Rig r;
  ASSERT_TRUE(r.Transmit("@0.05 \"ABC\" @0.1 Esc"));
  // Taken after Transmit has returned, so it shows the screen handed back to the caller and not a
  // moment during the run.
  const Screen s = txrig::TakeScreen(r.m.vga(), 0);
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(s.rows[row - 1], "") << "row " << row;
    for (int column = 1; column <= 80; ++column)
      ASSERT_EQ(s.attribute(column, row), 0x07) << row << "," << column;
  }
  // The whole screen is the window again: its corners are the screen's.
  dos::gotoxy(1, 1);
  EXPECT_EQ(r.m.vga().cursor_column(), 0);
  EXPECT_EQ(r.m.vga().cursor_row(), 0);
  dos::gotoxy(80, 25);
  EXPECT_EQ(r.m.vga().cursor_column(), 79);
  EXPECT_EQ(r.m.vga().cursor_row(), 24);
  EXPECT_EQ(dos::ConsoleOf(r.m).attribute(), 0x07);
}

TEST(Transmit, F2AndANumberSendsTheListedFileAfterWaitingText) {
  struct Case {
    const char* name;
    const char* second_file;  // the text of TEST.MSG
    const char* script;
    const char* ink;
  };
  // The list reads "1 CQ.MSG", "2 TEST.MSG", so "2" sends TEST. Ink drops the blanks, which turns
  // "CQ CQ" into "CQCQ". An answer that names no file is used up without sending anything: the "A"
  // given as a number is not typed into the buffer, and after F6 the "C" is ordinary text again.
  const Case cases[] = {
      {"the second listed file", "TEST", "@0.05 F2 @0.5 \"2\" @4 Esc", "TEST"},
      {"the first listed file", "TEST", "@0.05 F2 @0.5 \"1\" @4 Esc", "CQCQ"},
      {"lower case goes out in capitals", "test", "@0.05 F2 @0.5 \"2\" @4 Esc", "TEST"},
      {"a line end costs nothing", "ST\n", "@0.05 F2 @0.5 \"2\" @4 Esc", "ST"},
      // "A" is not sent while the number is awaited, and the file comes after it.
      {"after the waiting text", "TEST", "@0.02 \"A\" F2 @1.0 \"2\" @5 Esc", "ATEST"},
      {"a number with no file", "TEST", "@0.05 F2 @0.5 \"3\" @2 Esc", ""},
      {"zero", "TEST", "@0.05 F2 @0.5 \"0\" @2 Esc", ""},
      {"a letter", "TEST", "@0.05 F2 @0.5 \"A\" @2 Esc", ""},
      {"a function key is taken whole", "TEST", "@0.05 F2 @0.5 F6 \"C\" @2 Esc", "C"},
  };
  for (const Case& c : cases) {
    txrig::Rig r;
    r.WriteFile("CQ.MSG", "CQ CQ");
    r.WriteFile("TEST.MSG", c.second_file);
    ASSERT_TRUE(r.Transmit(c.script)) << c.name;
    // The alphabet covers both files and the typed letters, so text from the wrong file would be
    // read and reported instead of passing unseen.
    const std::string sent = r.Decode(r.tap->pixels, "ACEQST");
    EXPECT_EQ(r.Ink(sent), c.ink) << c.name << ": " << sent;
    ExpectFedByTheRule(r, c.name);
  }
}

TEST(Transmit, WaitingTextStartsOnlyAfterTheFileNumber) {
  txrig::Rig r;
  r.WriteFile("CQ.MSG", "CQ");
  ASSERT_TRUE(r.Transmit("@0.02 \"A\" F2 @1.0 \"1\" @3 Esc"));
  const std::string sent = r.Decode(r.tap->pixels, "ACQ");
  // Blank columns only until the number at 1.0 s: 245 pixels, more than three spaces.
  const std::size_t first_ink = sent.find_first_not_of(' ');
  ASSERT_NE(first_ink, std::string::npos);
  // By 1.0 s 245 pixels are keyed, 3.5 characters of 70, so at least four blanks must precede the
  // first letter. Had "A" gone out at the first low queue, it would stand at index 1.
  EXPECT_GE(first_ink, 4u) << sent;
  EXPECT_EQ(r.Ink(sent), "ACQ");
}

TEST(Transmit, F2UsesTheNamesFoundOnEntryEvenAfterARedraw) {
  txrig::Rig r;
  r.WriteFile("B.MSG", "B");
  // A.MSG appears after entry and sorts before B.MSG, so a list read again would move B.MSG to
  // number 2. F3 and Esc then force the redraw that shows both names.
  r.schedule->At(0.1, [&](uint64_t) { r.WriteFile("A.MSG", "A"); });
  r.CaptureAt(0.5);
  ASSERT_TRUE(r.Transmit("@0.2 F3 @0.3 Esc @0.6 F2 @0.7 \"1\" @3 Esc"));
  const Screen& s = r.screens.at(0);
  EXPECT_EQ(Rows(s, 14, 15), (std::vector<std::string>{"1 A.MSG", "2 B.MSG"}))
      << "the redraw lists again";
  // The tune-up keys solid blocks, which the decoder returns as 0x7F. They come before the file's
  // text, so they are skipped to leave only what number 1 sent.
  const std::string sent = r.Decode(r.tap->pixels, "AB\x7F");
  EXPECT_EQ(r.Ink(sent).substr(r.Ink(sent).find_first_not_of('\x7F')), "B")
      << "number 1 is still B.MSG";
}

// 300 typed characters leave room for 19 of the file's 100, and the other 81 are dropped. At 0.3 s
// one "E" has left, so the window shows 299 + 19 = 318 characters.
TEST(Transmit, MessageFileFillsTheBufferTo319AtMost) {
  txrig::Rig r;
  r.WriteFile("LONG.MSG", std::string(100, 'T'));
  r.CaptureAt(0.2);
  r.CaptureAt(0.3);
  std::string script = "@0.01 \"" + std::string(300, 'E') + "\" @0.02 F2 @0.05 \"1\" @0.35 Esc";
  ASSERT_TRUE(r.Transmit(script));
  EXPECT_EQ(r.tap->max_pword, 319u);
  EXPECT_EQ(Echo(r.screens.at(0)), std::string(300, 'E'))
      << "the window is redrawn when a character leaves";
  EXPECT_EQ(Echo(r.screens.at(1)), std::string(299, 'E') + std::string(19, 'T'));
}

TEST(Transmit, FileThatCannotBeOpenedIsReportedAndNothingIsAdded) {
  txrig::Rig r;
  r.WriteFile("GONE.MSG", "G");
  r.tap->allow_underrun = true;  // the message's key wait does not feed the keyer
  // The file is removed after entry has listed it and before its number is typed at 0.3 s, so the
  // number is valid but opening the file fails.
  r.schedule->At(0.1, [&](uint64_t) { std::filesystem::remove(r.dir / "GONE.MSG"); });
  r.CaptureAt(0.4);
  r.CaptureAt(0.7);
  ASSERT_TRUE(r.Transmit("@0.05 \"E\" @0.2 F2 @0.3 \"1\" @0.6 \"x\" @1.5 Esc"));
  const Screen& s = r.screens.at(0);
  // Printed at the cursor in the echo window, after the waiting "E".
  EXPECT_EQ(s.rows[19], "ECannot open file GONE.MSG%.TXT");
  EXPECT_EQ(s.rows[20], "Press any key to continue  :");
  EXPECT_EQ(s.attribute(1, 21), 0x3F);
  // By 0.7 s the waiting "E" has gone out as well, so an empty window means that the "x" was not
  // added to the buffer.
  EXPECT_EQ(Echo(r.screens.at(1)), "") << "the key was taken by the wait, not typed";
}

TEST(Transmit, TuneupScreenArrowsAndTheRedrawnSecondForm) {
  txrig::Rig r;
  r.CaptureAt(0.1);
  r.CaptureAt(0.2);
  r.CaptureAt(0.3);
  r.CaptureAt(0.5);
  ASSERT_TRUE(r.Transmit("@0.05 F3 @0.15 Right @0.25 Left Left @0.35 Esc @0.6 Esc"));
  const std::vector<std::string> tuneup_rows = {
      std::string(19, ' ') + "Tune Up Routine",
      "",
      "Key Left/Right Arrows to Lower/Raise O/P level",
      "Esc to finish",
      "",
      "",
      "",
      "",
      "",
      "Master Gain = -10dB",
  };
  const Screen& t = r.screens.at(0);
  EXPECT_EQ(Rows(t, 1, 10), tuneup_rows);
  for (int row = 11; row <= 25; ++row) EXPECT_EQ(t.rows[row - 1], "") << "row " << row;
  // The whole screen black, no echo window; the texts light grey.
  for (int row = 1; row <= 25; ++row)
    for (int column = 1; column <= 80; ++column)
      ASSERT_EQ(t.attribute(column, row) >> 4, 0) << row << "," << column;
  EXPECT_EQ(t.attribute(20, 1), 0x07);
  EXPECT_EQ(t.attribute(1, 4), 0x07);
  EXPECT_EQ(t.attribute(1, 10), 0x07);
  // "-8dB" is one character shorter than the "-10dB" it replaces. The exact match shows that no
  // leftover "B" stays behind it.
  EXPECT_EQ(r.screens.at(1).rows[9], "Master Gain = -8dB");
  EXPECT_EQ(r.screens.at(2).rows[9], "Master Gain = -12dB") << "the blanks wipe the longer value";

  const Screen& f = r.screens.at(3);
  EXPECT_EQ(Rows(f, 1, 9), kTuneupFormRows);
  EXPECT_EQ(f.rows[9], "Master Gain = -12dB") << "read back from the mixer";
  EXPECT_EQ(f.rows[11], " There are No .MSG files available");
  EXPECT_EQ(f.rows[13], ":");
  EXPECT_EQ(f.attribute(1, 20) >> 4, 3);
  EXPECT_EQ(f.attribute(80, 23) >> 4, 3);

  // With v as the register value shifted right by 2, the gain is v - 62 dB. The start 0xD0 gives
  // 52, or -10 dB; Right goes to 54 (0xD8, -8 dB) and two Lefts go to 52 and 50 (0xC8, -12 dB).
  // Each step writes the left register and then the right one.
  const std::vector<std::pair<int, int>> expected = {{0x30, 0xD8}, {0x31, 0xD8}, {0x30, 0xD0},
                                                     {0x31, 0xD0}, {0x30, 0xC8}, {0x31, 0xC8}};
  EXPECT_EQ(MixerWrites(r), expected);
}

TEST(Transmit, TuneupStepsWrapAndKeepTheMasterEven) {
  struct Case {
    const char* name;
    uint8_t master;  // register 0x30 on entry
    const char* keys;
    uint8_t written;
    const char* gain;  // the gain line of the redrawn screen
  };
  // In terms of v, the register value shifted right by 2, a step is 2 and v stays even within 0 to
  // 62. 0xF8 is 62, so Right wraps to 0. 0xC4 is 49, and Right gives 50, which is 0xC8. 0xD3 loses
  // its low bits to become 52, and Left gives 50.
  const Case cases[] = {
      {"right at 0 dB wraps to -62 dB", 0xF8, "Right", 0x00, "Master Gain = -62dB"},
      {"left at -62 dB wraps to 0 dB", 0x00, "Left", 0xF8, "Master Gain = -0dB"},
      {"an odd start steps to the even value above", 0xC4, "Right", 0xC8, "Master Gain = -12dB"},
      {"the two low bits of the register are dropped", 0xD3, "Left", 0xC8, "Master Gain = -12dB"},
  };
  for (const Case& c : cases) {
    txrig::Rig r;
    fh::mixerwrite(fh::kMasterLeft, c.master);
    // The write that sets the starting level also goes through the mixer ports. Clearing the trace
    // keeps it out of the writes counted below. Only the left register is set, yet both must come
    // out equal.
    r.trace.clear();
    r.CaptureAt(0.5);
    ASSERT_TRUE(r.Transmit(std::string("@0.05 F3 @0.1 ") + c.keys + " @0.2 Esc @0.6 Esc"))
        << c.name;
    const std::vector<std::pair<int, int>> expected = {{0x30, c.written}, {0x31, c.written}};
    EXPECT_EQ(MixerWrites(r), expected) << c.name;
    EXPECT_EQ(r.screens.at(0).rows[9], c.gain) << c.name;
  }
}

TEST(Transmit, TuneupKeepsTheToneOnAndEndsOnlyOnEsc) {
  txrig::Rig r;
  r.CaptureAt(0.3);
  // Ctrl+[ has the low byte of Esc but is not Esc; "X" is taken and ignored.
  ASSERT_TRUE(r.Transmit("@0.05 F3 @0.1 \"X\" 0x1A1B @1.5 Esc @2.5 Esc"));
  EXPECT_EQ(r.screens.at(0).rows[0], std::string(19, ' ') + "Tune Up Routine");
  // From the first block's key-on to Esc: no key-off, no second key-on.
  const std::vector<txrig::FmWrite> keying = r.Keying();
  // Finds the first key-on after F3 at 0.05 s; the list size means none was found. The space
  // queued at entry has to finish first, 700 ticks or about 0.286 s, which is why the block may
  // begin later than F3 but before 0.5 s.
  std::size_t first_on = keying.size();
  for (std::size_t i = 0; i < keying.size(); ++i) {
    if (keying[i].micros > 50000 && keying[i].value == txrig::kKeyOn850) {
      first_on = i;
      break;
    }
  }
  ASSERT_LT(first_on, keying.size());
  EXPECT_LT(keying[first_on].micros, 500000u) << "the block follows the space in progress";
  for (std::size_t i = first_on + 1; i < keying.size() && keying[i].micros <= 1500000; ++i)
    ADD_FAILURE() << "keying write " << int(keying[i].value) << " at " << keying[i].micros << " us";
  // "X" is in the alphabet beside the block so that a typed letter wrongly put into the buffer
  // would be recognised.
  const std::string sent = r.Decode(r.tap->pixels, std::string(1, '\x7F') + "X");
  EXPECT_EQ(r.Ink(sent).find('X'), std::string::npos) << "keys are not typed into the buffer";
  ExpectFedByTheRule(r);
}

TEST(Transmit, F5SendsTheIdentificationAndTheHellTextGoesOn) {
  txrig::Rig r;
  std::strcpy(fh::callsign, "E");
  int16_t lb_during = 0, lb_before = 0;
  // Both samples fall inside the identification, which starts with F5 at 0.05 s and lasts about
  // 1.8 s. Equal counts show that the keyer stood still between them.
  r.schedule->At(0.09, [&](uint64_t) { lb_before = fh::lbcount.load(); });
  r.schedule->At(1.5, [&](uint64_t) { lb_during = fh::lbcount.load(); });
  ASSERT_TRUE(r.Transmit("@0.05 \"A\" F5 @4 Esc"));
  // "DE E": D 735 ms, E 334 ms, the space 400 ms, E 334 ms: 1803 ms without the keyer.
  const std::vector<txrig::FmWrite> keying = r.Keying();
  std::vector<uint64_t> ons;
  for (const txrig::FmWrite& w : keying)
    if (w.value == txrig::kKeyOn850) ons.push_back(w.micros);
  ASSERT_GE(ons.size(), 5u);
  // D has three elements and E one, so ons[4] is the first key-on of the call sign. It comes after
  // D, E and the space: 735 + 334 + 400 = 1469 ms.
  EXPECT_NEAR(static_cast<double>(ons[4] - ons[0]), 1469000.0, 100.0)
      << "first element of the call sign";
  EXPECT_EQ(lb_during, lb_before) << "the keyer is off the timer";
  // The pixel queue holds only Hell text, so the identification's keying does not appear here. The
  // "A" typed just before F5 must still be waiting and go out afterwards.
  const std::string sent = r.Decode(r.tap->pixels, "A");
  EXPECT_EQ(r.Ink(sent), "A") << "the text goes on after the identification";
  ExpectFedByTheRule(r);
}

}  // namespace
