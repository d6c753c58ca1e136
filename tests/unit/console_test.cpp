// The console on the text screen: window, colours, cursor, wrapping and scrolling, and line
// input with echo, handed out word by word.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dos/console.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "machine/vga.h"

namespace dos {

using machine::Machine;
using machine::Options;
using machine::Vga;

namespace {

constexpr int kBackspace = 8;
constexpr int kEnter = 13;

class ConsoleTest : public ::testing::Test {
 protected:
  // Screen row (from 1) as text.
  std::string Row(int row) const { return vga_.TextRows().substr(static_cast<std::size_t>(row - 1) * 81, 80); }
  uint8_t AttributeAt(int column, int row) const { return vga_.GetCell(column - 1, row - 1).attribute; }
  // The cursor in screen columns and rows, from 1.
  std::pair<int, int> ScreenCursor() const { return {vga_.cursor_column() + 1, vga_.cursor_row() + 1}; }

  // Keys as the console's reader hands them out; then the input has ended.
  void Type(const std::string& keys) {
    for (char c : keys) keys_.push_back(static_cast<unsigned char>(c));
  }
  int ReadWord(char* word, std::size_t size) {
    return console_.ReadWord(word, size, [this] {
      ++keys_read_;
      if (next_key_ == keys_.size()) return Console::kEndOfInput;
      return keys_[next_key_++];
    });
  }

  Vga vga_;
  Console console_{vga_};
  std::vector<int> keys_;
  std::size_t next_key_ = 0;
  int keys_read_ = 0;
};

TEST_F(ConsoleTest, WritesAtTheCursorInTheCurrentColours) {
  EXPECT_EQ(console_.attribute(), 0x07);
  console_.GotoXY(10, 20);
  console_.SetTextColor(14);
  console_.SetTextBackground(1);
  console_.Write("Hi");
  EXPECT_EQ(Row(20).substr(9, 3), "Hi ");
  EXPECT_EQ(AttributeAt(10, 20), 0x1E);
  EXPECT_EQ(AttributeAt(12, 20), 0x07);
  EXPECT_EQ(ScreenCursor(), std::make_pair(12, 20));
  // The colour and background each keep the other's bits; a background takes 3 bits.
  console_.SetTextBackground(0x0B);
  EXPECT_EQ(console_.attribute(), 0x3E);
  console_.SetTextColor(0x8F);  // blinking white
  EXPECT_EQ(console_.attribute(), 0xBF);
}

TEST_F(ConsoleTest, ControlCharactersMoveTheCursor) {
  struct Case {
    const char* name;
    const char* text;
    const char* row1;
    const char* row2;
    int x, y;
  } cases[] = {
      {"newline starts the next line", "ab\ncd", "ab", "cd", 3, 2},
      {"carriage return goes back to the line start", "abc\rX", "Xbc", "", 2, 1},
      {"backspace steps back without erasing", "abc\b\bX", "aXc", "", 3, 1},
      {"backspace stops at the line start", "a\b\b\bX", "X", "", 2, 1},
      {"bell is not shown", "a\ab", "ab", "", 3, 1},
      {"tab goes on to the next multiple of 8", "ab\tc", "ab      c", "", 10, 1},
  };
  for (const Case& c : cases) {
    console_.Window(1, 1, 80, 25);
    console_.Clear();
    console_.Write(c.text);
    const std::string row1 = c.row1, row2 = c.row2;
    EXPECT_EQ(Row(1), row1 + std::string(80 - row1.size(), ' ')) << c.name;
    EXPECT_EQ(Row(2), row2 + std::string(80 - row2.size(), ' ')) << c.name;
    EXPECT_EQ(ScreenCursor(), std::make_pair(c.x, c.y)) << c.name;
  }
}

// The transmit screen's echo window: rows 20..23, cyan background, white text.
class EchoWindowTest : public ConsoleTest {
 protected:
  void SetUp() override {
    console_.Window(1, 1, 80, 25);
    console_.Write("above");
    console_.GotoXY(1, 24);
    console_.Write("below");
    console_.Window(1, 20, 80, 23);
    console_.SetTextBackground(3);
    console_.Clear();
    console_.SetTextColor(15);
  }
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Row(1).substr(0, 6), "above ");
    EXPECT_EQ(Row(24).substr(0, 6), "below ");
    EXPECT_EQ(AttributeAt(1, 19), 0x07);
    EXPECT_EQ(AttributeAt(80, 24), 0x07);
  }
};

TEST_F(EchoWindowTest, ClearPaintsOnlyTheWindow) {
  for (int row = 20; row <= 23; ++row) {
    // Cleared before textcolor(15): light grey on cyan.
    EXPECT_EQ(AttributeAt(1, row), 0x37) << "row " << row;
    EXPECT_EQ(AttributeAt(80, row), 0x37) << "row " << row;
  }
  EXPECT_EQ(ScreenCursor(), std::make_pair(1, 20));
  ExpectOutsideUntouched();
}

TEST_F(EchoWindowTest, WritingWrapsAtTheRightEdge) {
  console_.Write(std::string(80, 'a') + "bcdef");
  EXPECT_EQ(Row(20), std::string(80, 'a'));
  EXPECT_EQ(Row(21).substr(0, 6), "bcdef ");
  EXPECT_EQ(AttributeAt(1, 21), 0x3F);
  EXPECT_EQ(ScreenCursor(), std::make_pair(6, 21));
  // 319 characters, the longest text the echo window shows, end on its last cell without
  // scrolling.
  console_.Clear();
  console_.Write(std::string(319, 'x'));
  EXPECT_EQ(Row(20), std::string(80, 'x'));
  EXPECT_EQ(Row(23), std::string(79, 'x') + " ");
  EXPECT_EQ(ScreenCursor(), std::make_pair(80, 23));
  ExpectOutsideUntouched();
}

TEST_F(EchoWindowTest, WritingPastTheBottomScrollsTheWindowUp) {
  console_.Write("one\ntwo\nthree\nfour\nfive");
  EXPECT_EQ(Row(20).substr(0, 6), "two   ");
  EXPECT_EQ(Row(21).substr(0, 6), "three ");
  EXPECT_EQ(Row(22).substr(0, 6), "four  ");
  EXPECT_EQ(Row(23).substr(0, 6), "five  ");
  EXPECT_EQ(AttributeAt(80, 23), 0x3F);  // the new row is blank in the current colours
  EXPECT_EQ(ScreenCursor(), std::make_pair(5, 23));
  // Filling the last cell of the bottom row moves on to a new, scrolled-in line at once.
  console_.GotoXY(80, 4);
  console_.Put('z');
  EXPECT_EQ(Row(22).substr(0, 6), "five  ");
  EXPECT_EQ(Row(22)[79], 'z');
  EXPECT_EQ(Row(23), std::string(80, ' '));
  EXPECT_EQ(ScreenCursor(), std::make_pair(1, 23));
  ExpectOutsideUntouched();
}

TEST_F(EchoWindowTest, PositionsAreRelativeToTheWindow) {
  console_.GotoXY(5, 2);
  EXPECT_EQ(ScreenCursor(), std::make_pair(5, 21));
  console_.Write("ab");
  EXPECT_EQ(Row(21).substr(4, 2), "ab");
  // Outside the window: ignored, as the runtime does.
  struct Case {
    const char* name;
    int x, y;
  } outside[] = {{"row 0", 1, 0}, {"row past the bottom", 1, 5}, {"column 0", 0, 1}, {"column 81", 81, 1}};
  for (const Case& c : outside) {
    console_.GotoXY(c.x, c.y);
    EXPECT_EQ(ScreenCursor(), std::make_pair(7, 21)) << c.name;
  }
}

TEST_F(ConsoleTest, BadWindowsAreIgnored) {
  console_.Window(10, 5, 20, 6);
  EXPECT_EQ(ScreenCursor(), std::make_pair(10, 5));
  struct Case {
    const char* name;
    int left, top, right, bottom;
  } bad[] = {{"left 0", 0, 1, 80, 25},   {"right 81", 1, 1, 81, 25}, {"top 0", 1, 0, 80, 25},
             {"bottom 26", 1, 1, 80, 26}, {"left > right", 30, 1, 20, 25}, {"top > bottom", 1, 9, 80, 8}};
  for (const Case& c : bad) {
    console_.Window(c.left, c.top, c.right, c.bottom);
    console_.GotoXY(11, 2);
    EXPECT_EQ(ScreenCursor(), std::make_pair(20, 6)) << c.name;
    console_.GotoXY(1, 1);
  }
}

TEST_F(ConsoleTest, CursorLeftOutsideTheWindowIsBroughtIntoIt) {
  console_.Window(10, 5, 20, 6);
  vga_.SetMode(Vga::Mode::Text);  // the mode set puts the VGA's cursor at the screen's corner
  console_.Put('q');
  EXPECT_EQ(Row(5)[9], 'q');
}

// ---- Line input ------------------------------------------------------------------------------

TEST_F(ConsoleTest, ReadsTypedWordsWithEcho) {
  console_.Write("Call:");
  Type("g4abc  2e0xyz\r");
  char word[10];
  ASSERT_EQ(ReadWord(word, sizeof word), 5);
  EXPECT_STREQ(word, "g4abc");
  EXPECT_EQ(Row(1).substr(0, 20), "Call:g4abc  2e0xyz  ");
  EXPECT_EQ(ScreenCursor(), std::make_pair(1, 2));  // Enter ended the line
  // The second word was already typed: it comes without another key.
  const int keys_before = keys_read_;
  ASSERT_EQ(ReadWord(word, sizeof word), 6);
  EXPECT_STREQ(word, "2e0xyz");
  EXPECT_EQ(keys_read_, keys_before);
  // Then the input has ended.
  EXPECT_EQ(ReadWord(word, sizeof word), -1);
}

TEST_F(ConsoleTest, LineInputCases) {
  struct Case {
    const char* name;
    std::vector<int> keys;
    int length;            // of the first word read, -1 for the end of the input
    const char* word;      // what is stored, with a 5-byte array
    const char* echoed;    // row 1 afterwards
  } cases[] = {
      {"backspace corrects the line", {'a', 'b', 'x', kBackspace, kBackspace, 'c', kEnter}, 2, "ac", "ac"},
      {"backspace stops at the line start", {kBackspace, kBackspace, 'q', kEnter}, 1, "q", "q"},
      {"empty and blank lines are skipped", {kEnter, ' ', ' ', kEnter, 'o', 'k', kEnter}, 2, "ok", ""},
      {"a long word is cut, its length told", {'a', 'b', 'c', 'd', 'e', 'f', 'g', kEnter}, 7, "abcd", "abcdefg"},
      {"a word of size - 1 fits", {'a', 'b', 'c', 'd', kEnter}, 4, "abcd", "abcd"},
      {"control keys are neither echoed nor stored", {'a', 0x1B, '\t', 0x7F, 'b', kEnter}, 2, "ab", "ab"},
      {"keys without a character are ignored", {'a', Console::kNoCharacter, 'b', kEnter}, 2, "ab", "ab"},
      {"a line the input ends in gives no word", {'a', 'b'}, -1, "", "ab"},
  };
  for (const Case& c : cases) {
    Vga vga;
    Console console(vga);
    std::size_t next = 0;
    char word[5] = "";
    const int length = console.ReadWord(word, sizeof word, [&] {
      return next < c.keys.size() ? c.keys[next++] : Console::kEndOfInput;
    });
    EXPECT_EQ(length, c.length) << c.name;
    if (length >= 0) {
      EXPECT_STREQ(word, c.word) << c.name;
    }
    const std::string echoed = c.echoed;
    EXPECT_EQ(vga.TextRows().substr(0, 80), echoed + std::string(80 - echoed.size(), ' ')) << c.name;
  }
}

TEST_F(ConsoleTest, BackspaceReachesBackOverAWrappedLine) {
  console_.GotoXY(76, 1);
  Type("abcdefg");  // "abcde" ends row 1, "fg" wraps to row 2
  Type(std::string(3, kBackspace));
  Type("X\r");
  char word[16];
  ASSERT_EQ(ReadWord(word, sizeof word), 5);
  EXPECT_STREQ(word, "abcdX");
  EXPECT_EQ(Row(1).substr(75), "abcdX");
  EXPECT_EQ(Row(2), std::string(80, ' '));
}

TEST_F(ConsoleTest, TypedLinesAreBounded) {
  const std::size_t bound = Console::kMaxLineLength;
  Type(std::string(bound + 10, 'w'));
  Type("\b");  // takes back the last stored character, not one of the dropped ones
  Type("v\r");
  std::string word(bound + 8, '\0');
  ASSERT_EQ(ReadWord(word.data(), word.size()), static_cast<int>(bound));
  EXPECT_EQ(std::string(word.c_str()), std::string(bound - 1, 'w') + "v");
  // The echo stops with the bound: 255 characters take rows 1..3 and 15 columns of row 4.
  const std::string rows = vga_.TextRows();
  std::size_t shown = 0;
  for (char c : rows) shown += c == 'w' || c == 'v';
  EXPECT_EQ(shown, bound);
}

// The console library acts on the console of the machine made last; each machine starts with
// a console of its own: the whole screen as the window, light grey on black.
TEST(ConsoleOf, EachMachineHasAFreshConsoleOnItsOwnScreen) {
  {
    Machine first(Options{});
    dos::window(1, 20, 80, 23);
    dos::textcolor(14);
    EXPECT_EQ(ConsoleOf(first).attribute(), 0x0E);
    EXPECT_EQ(&ConsoleOf(first), &ConsoleOf(first)) << "made once";
  }
  Machine second(Options{});
  EXPECT_EQ(ConsoleOf(second).attribute(), Console::kDefaultAttribute);
  dos::gotoxy(80, 25);
  EXPECT_EQ(second.vga().cursor_column(), 79);
  EXPECT_EQ(second.vga().cursor_row(), 24);
  dos::gotoxy(1, 1);
  dos::printf("x");
  EXPECT_EQ(second.vga().GetCell(0, 0).character, 'x');
  EXPECT_EQ(second.vga().GetCell(0, 0).attribute, Console::kDefaultAttribute);
}

}  // namespace
}  // namespace dos
