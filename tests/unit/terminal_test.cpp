// The terminal host: the bytes terminals send, decoded to BIOS codes; the text screen drawn
// with ANSI colours within the terminal's size; the question asked of the terminal at the
// start; keys read from a file descriptor; the screen shown there, with its status line.
#include "host/terminal/terminal_charset.h"
#include "host/terminal/terminal_escapes.h"
#include "host/terminal/terminal_keys.h"
#include "host/terminal/terminal_query.h"
#include "host/terminal/terminal_screen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/vt_screen.h"
#include "entry/program_view.h"
#include "e2e.h"
#include "dos/keycodes.h"
#include "key_flood.h"

namespace machine {

using host::QueryTerminal;
using host::SizeFromWindow;

using host::Cp437ToUtf8;
using host::HostKeyQueue;
using host::PictureForm;
using host::ReceiveScreenTooSmall;
using host::RefusedAnswerMessage;
using host::RenderTextScreen;
using host::TerminalDecoder;
using host::TerminalKeys;
using host::TerminalReply;
using host::TerminalScreen;
using host::TerminalSize;
using host::TextScreenTooSmall;
using host::kMaxTypedWhileAsked;
namespace {

std::vector<uint16_t> Decode(const std::string& bytes, bool flush) {
  host::TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  for (char c : bytes) decoder.Feed(static_cast<uint8_t>(c), keys);
  // The reader flushes after every wait in which nothing came, as long as a key is pending.
  while (flush && decoder.Pending()) decoder.Flush(keys);
  return keys;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<uint16_t> keys;
  bool flush = false;  // the terminal falls silent after the bytes
};

TEST(TerminalDecoder, MapsTerminalBytesToBiosCodes) {
  const DecodeCase cases[] = {
      {"letter", "a", {0x1E61}},
      {"capital", "A", {0x1E41}},
      {"digits and signs", "1!/", {0x0231, 0x0221, 0x352F}},
      {"carriage return is Enter", "\r", {0x1C0D}},
      {"line feed is Enter", "\n", {0x1C0D}},
      {"DEL is Backspace", "\x7f", {0x0E08}},
      {"BS is Backspace", "\b", {0x0E08}},
      {"tab", "\t", {0x0F09}},
      {"Ctrl-A", "\x01", {0x1E01}},
      {"Ctrl-C", "\x03", {0x2E03}},
      {"lone ESC is Esc", "\x1b", {0x011B}, true},
      {"ESC ESC", "\x1b\x1b", {0x011B, 0x011B}, true},
      {"up", "\x1b[A", {0x4800}},
      {"down", "\x1b[B", {0x5000}},
      {"right", "\x1b[C", {0x4D00}},
      {"left", "\x1b[D", {0x4B00}},
      {"application cursor keys", "\x1bOA\x1bOD", {0x4800, 0x4B00}},
      {"home and end", "\x1b[H\x1b[F\x1bOH\x1bOF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
      {"VT home and end", "\x1b[1~\x1b[4~\x1b[7~\x1b[8~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
      {"ins del", "\x1b[2~\x1b[3~", {0x5200, 0x5300}},
      {"page up and down", "\x1b[5~\x1b[6~", {0x4900, 0x5100}},
      {"F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
      {"F5-F8", "\x1b[15~\x1b[17~\x1b[18~\x1b[19~", {0x3F00, 0x4000, 0x4100, 0x4200}},
      {"F9-F12", "\x1b[20~\x1b[21~\x1b[23~\x1b[24~", {0x4300, 0x4400, 0x8500, 0x8600}},
      {"rxvt F1-F4", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
      {"Linux console F1-F5", "\x1b[[A\x1b[[B\x1b[[E", {0x3B00, 0x3C00, 0x3F00}},
      {"Shift+F1", "\x1b[1;2P", {0x5400}},
      {"Alt+F1", "\x1b[1;3P", {0x6800}},
      {"Ctrl+F1", "\x1b[1;5P", {0x5E00}},
      {"Shift+F1 after O", "\x1bO2P", {0x5400}},
      {"Shift+F5", "\x1b[15;2~", {0x5800}},
      {"Ctrl+F12", "\x1b[24;5~", {0x8A00}},
      {"Alt+F11", "\x1b[23;3~", {0x8B00}},
      {"Ctrl+arrows", "\x1b[1;5D\x1b[1;5C", {0x7300, 0x7400}},
      {"Alt+arrows", "\x1b[1;3D\x1b[1;3C", {0x9B00, 0x9D00}},
      {"rxvt's Alt+arrows: one more ESC, not Esc", "\x1b\x1b[D\x1b\x1b[C\x1b\x1bOD", {0x9B00, 0x9D00, 0x9B00}},
      {"rxvt's Ctrl+arrows", "\x1bOd\x1bOc\x1bOa", {0x7300, 0x7400, 0x8D00}},
      {"rxvt's Shift+arrows are the arrows", "\x1b[d\x1b[b", {0x4B00, 0x5000}},
      {"Esc then Alt+x", "\x1b\x1bx", {0x011B, 0x2D00}},
      {"Esc then Alt+[ after silence", "\x1b\x1b[", {0x011B, 0x1A00}, true},
      {"three ESC", "\x1b\x1b\x1b", {0x011B, 0x011B, 0x011B}, true},
      {"Ctrl+Home/End", "\x1b[1;5H\x1b[1;5F", {0x7700, 0x7500}},
      {"Ctrl+PgUp/PgDn", "\x1b[5;5~\x1b[6;5~", {0x8400, 0x7600}},
      {"Shift+arrow is the arrow", "\x1b[1;2A", {0x4800}},
      {"Alt wins over Ctrl", "\x1b[1;7A", {0x9800}},
      {"Ctrl wins over Shift", "\x1b[1;6P", {0x5E00}},
      {"Shift+Tab", "\x1b[Z", {0x0F00}},
      {"rxvt Shift and Ctrl forms", "\x1b[2$\x1b[11^", {0x5200, 0x5E00}},
      {"Alt+letter", "\x1bx", {0x2D00}},
      {"Alt+digit", "\x1b" "1", {0x7800}},
      {"Alt+Backspace", "\x1b\x7f", {0x0E00}},
      {"Alt+O after silence", "\x1bO", {0x1800}, true},
      {"Alt+[ after silence", "\x1b[", {0x1A00}, true},
      {"keypad in application mode", "\x1bOp\x1bOy\x1bOM", {0x0B30, 0x0A39, 0x1C0D}},
      {"keys in one read", "ab\x1b[Ac", {0x1E61, 0x3062, 0x4800, 0x2E63}},
      {"UTF-8 in code page 437", "\xc3\xa9\xe2\x94\x80", {0x0082, 0x00C4}},
      {"UTF-8 outside code page 437", "\xe2\x82\xac" "a", {0x1E61}},
      {"unknown sequence dropped", "\x1b[99~x", {0x2D78}},
      {"terminal reply dropped", "\x1b[?1;2cx", {0x2D78}},
      {"mouse report dropped", "\x1b[<0;3;4Mx", {0x2D78}},
      {"sequence cut by a control byte", "\x1b[1\r", {0x1C0D}},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Decode(c.bytes, c.flush), c.keys) << c.name;
  }
}

TEST(TerminalDecoder, WaitsForTheRestOfASequence) {
  host::TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  decoder.Feed(0x1B, keys);
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed('[', keys);
  decoder.Feed('1', keys);
  decoder.Feed('5', keys);
  EXPECT_TRUE(decoder.Pending());
  EXPECT_TRUE(keys.empty());
  decoder.Feed('~', keys);
  EXPECT_FALSE(decoder.Pending());
  EXPECT_EQ(keys, std::vector<uint16_t>{dos::bios_key::kF5});
  // An unfinished sequence that falls silent is given up.
  keys.clear();
  for (char c : std::string("\x1b[1;")) decoder.Feed(static_cast<uint8_t>(c), keys);
  decoder.Flush(keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(decoder.Pending());
}

// What a terminal answers late, or a sequence longer than any key's, is dropped whole however
// long it goes on: none of its bytes becomes a key, and the key after it comes through.
TEST(TerminalDecoder, AnswersAndOverlongSequencesAreNoKeys) {
  const uint16_t x = 0x2D78;
  const DecodeCase cases[] = {
      {"the cell size, late", "\x1b[6;20;10tx", {x}},
      {"a cell size no terminal has", "\x1b[6;99999;99999tx", {x}},
      {"the device attributes, late", "\x1b[?62;4;22cx", {x}},
      {"digits past the longest key's", "\x1b[6;123456789012345678901234567890tx", {x}},
      {"an overlong cursor key", "\x1b[" + std::string(40, '1') + "Ax", {x}},
      {"an overlong keypad key", "\x1bO" + std::string(40, '5') + "Px", {x}},
      {"intermediates without end", "\x1b[" + std::string(100000, ' ') + "Ax", {x}},
      {"an overlong answer falling silent", "\x1b[6;" + std::string(100, '9'), {}, true},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(Decode(c.bytes, c.flush), c.keys) << c.name;
  }
}

TEST(TerminalScreenText, Cp437CharactersBecomeUtf8) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  const Case cases[] = {
      {0x41, "A"},          {0x00, " "},          {0x20, " "},          {0x01, "\u263A"},
      {0x7F, "\u2302"},     {0x82, "\u00E9"},     {0x9B, "\u00A2"},     {0xB0, "\u2591"},
      {0xC4, "\u2500"},     {0xC9, "\u2554"},     {0xDB, "\u2588"},     {0xE1, "\u00DF"},
      {0xE3, "\u03C0"},     {0xF8, "\u00B0"},     {0xFE, "\u25A0"},     {0xFF, "\u00A0"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::Cp437ToUtf8(c.byte), c.utf8) << "byte 0x" << std::hex << int(c.byte);
}

TEST(TerminalScreenText, DrawsCellsInTheirColoursAndPlacesTheCursor) {
  std::vector<Vga::Cell> cells(Vga::kTextColumns * Vga::kTextRows);
  cells[0] = {'H', 0x1E};               // yellow on blue
  cells[1] = {'i', 0x1E};
  cells[2] = {0xC4, 0x4C};              // light red on red
  cells[3] = {'*', 0x8F};               // blinking white on black
  cells[Vga::kTextColumns] = {'#', 0x36};  // brown on cyan, row 2
  std::string out = host::RenderTextScreen(cells.data(), 5, 2, 80, 25);

  EXPECT_NE(out.find("\x1b[1;1H\x1b[0;93;44mHi\x1b[0;91;41m\u2500\x1b[0;97;40;5m*\x1b[0;37;40m "),
            std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1H\x1b[0;33;46m#\x1b[0;37;40m "), std::string::npos);
  EXPECT_NE(out.find("\x1b[25;1H"), std::string::npos);
  // 80 cells a row: the second row starts after 76 more blanks of the first.
  EXPECT_NE(out.find("*\x1b[0;37;40m" + std::string(76, ' ') + "\x1b[2;1H"), std::string::npos);
  const std::string tail = "\x1b[0m\x1b[3;6H\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// A text screen whose rows say which they are, over a terminal left full of an earlier
// picture: each case must show the screen's top left, cut at the terminal's edge, with nothing
// of the earlier picture left and nothing wrapped onto the next row.
TEST(TerminalScreenText, FitsTheTerminalWholeRowsCutAtItsEdge) {
  std::vector<Vga::Cell> cells(Vga::kTextColumns * Vga::kTextRows);
  for (int row = 0; row < Vga::kTextRows; ++row) {
    const std::string text = "row " + std::to_string(row) + std::string(70, '-') + "ond";
    for (int column = 0; column < Vga::kTextColumns; ++column) {
      cells[row * Vga::kTextColumns + column] = {static_cast<uint8_t>(text[column % text.size()]), 0x07};
    }
  }
  struct Case {
    const char* name;
    int columns, rows;
    int cursor_column, cursor_row;
    std::string line;
    int screen_rows;   // text rows shown
    int line_row;      // where the line is; -1: none
    bool cursor_shown;
  };
  const Case cases[] = {
      {"the screen's own size", 80, 25, 5, 2, "", 25, -1, true},
      {"wider and taller, with a line", 100, 30, 5, 2, "feldhell: note", 25, 25, true},
      {"wider, no line", 120, 25, 79, 24, "", 25, -1, true},
      {"smaller: the last row says so", 60, 20, 70, 2, host::TextScreenTooSmall({60, 20}), 19, 19, false},
      {"lower only", 80, 20, 0, 22, TextScreenTooSmall({80, 20}), 19, 19, false},
      {"a line over the last row", 80, 25, 0, 0, "feldhell: COM1 is in use", 24, 24, true},
  };
  for (const Case& c : cases) {
    vt::Screen screen(c.columns, c.rows);
    for (int row = 0; row < c.rows; ++row) screen.Feed("\x1b[" + std::to_string(row + 1) + ";1H" + std::string(c.columns, 'X'));
    const std::string out = host::RenderTextScreen(cells.data(), c.cursor_column, c.cursor_row, c.columns, c.rows, c.line);
    vt::Screen fresh(c.columns, c.rows);
    fresh.Feed(out);
    EXPECT_EQ(fresh.overflow(), 0) << c.name << ": nothing written past the right edge";
    screen.Feed(out);
    const int shown = std::min(c.columns, 80);
    for (int row = 0; row < c.rows; ++row) {
      std::string expected;
      if (row < c.screen_rows) {
        expected = "row " + std::to_string(row) + std::string(70, '-') + "ond";
        expected = (expected + expected).substr(0, shown) + std::string(c.columns - shown, ' ');
      } else if (row == c.line_row) {
        expected = (c.line + std::string(c.columns, ' ')).substr(0, c.columns);
      } else {
        expected = std::string(c.columns, ' ');
      }
      EXPECT_EQ(screen.Row(row), expected) << c.name << ", row " << row;
    }
    EXPECT_EQ(screen.cursor_visible(), c.cursor_shown) << c.name;
    if (c.cursor_shown) {
      EXPECT_EQ(screen.cursor_column(), c.cursor_column) << c.name;
      EXPECT_EQ(screen.cursor_row(), c.cursor_row) << c.name;
    }
  }
  EXPECT_EQ(TextScreenTooSmall({60, 20}), "feldhell: the terminal is 60x20, smaller than the 80x25 text screen");
}

// The transmit screen's shape: text with blank rows between. A terminal a row or two short
// (80x24, the usual) shows every row with text, the blank rows going first; only when the blank
// rows are too few do rows with text go, from the bottom.
TEST(TerminalScreenText, ATerminalShortOfRowsLeavesOutBlankRowsFirst) {
  std::vector<Vga::Cell> cells(Vga::kTextColumns * Vga::kTextRows, Vga::Cell{' ', 0x07});
  const std::vector<int> written = {0, 2, 3, 4, 5, 6, 8, 9, 11, 13, 20, 24};
  for (int row : written) {
    const std::string text = "text of row " + std::to_string(row);
    for (std::size_t i = 0; i < text.size(); ++i) cells[row * Vga::kTextColumns + static_cast<int>(i)] = {static_cast<uint8_t>(text[i]), 0x07};
  }
  // A row blank but coloured (the transmit screen's cyan window) is not blank.
  for (int column = 0; column < Vga::kTextColumns; ++column) cells[18 * Vga::kTextColumns + column] = {' ', 0x30};
  struct Case {
    const char* name;
    int rows;
    int cursor_row;
    std::vector<int> shown;
  } cases[] = {
      {"all 25", 25, 13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"24: the first blank row goes", 24, 13, {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"23, the cursor on a blank row", 23, 1, {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
      {"13: every row with text and the coloured one", 13, 13, {0, 2, 3, 4, 5, 6, 8, 9, 11, 13, 18, 20, 24}},
      {"10: too few, the last rows go", 10, 13, {0, 2, 3, 4, 5, 6, 8, 9, 11, 13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::ShownTextRows(cells.data(), c.rows, c.cursor_row), c.shown) << c.name;
  }
  // Drawn at 80x24: every row with text, in order, the cursor on its row, nothing said.
  vt::Screen screen(80, 24);
  screen.Feed(host::RenderTextScreen(cells.data(), 5, 13, 80, 24));
  int at = 0;
  for (int row : written) {
    while (at < 24 && screen.Row(at).rfind("text of row " + std::to_string(row), 0) != 0) ++at;
    EXPECT_LT(at, 24) << "row " << row << " is shown";
  }
  EXPECT_TRUE(screen.cursor_visible());
  EXPECT_EQ(screen.Row(screen.cursor_row()).rfind("text of row 13", 0), 0u);
}

// ---- Asking the terminal ------------------------------------------------------------------------

struct Pipe {
  Pipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Write(const std::string& bytes) const {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  int fds[2] = {-1, -1};
};

TEST(TerminalQuery, TakesTheAnswersAndKeepsWhatWasTypedAroundThem) {
  struct Case {
    const char* name;
    std::string answer;  // what the terminal sends, keys and all
    bool answered, sixel;
    int cell_width, cell_height;
    std::string typed;
  };
  const Case cases[] = {
      {"xterm as a VT340", "\x1b[6;20;10t\x1b[?63;1;2;4;6;9;15;22c", true, true, 10, 20, ""},
      {"no sixel", "\x1b[?1;2c", true, false, 0, 0, ""},
      {"4 as the device's class is no sixel", "\x1b[?4;6c", true, false, 0, 0, ""},
      {"keys before and after", "a\x1b[A\x1b[?62;4c" "b\x1b", true, true, 0, 0, "a\x1b[Ab\x1b"},
      {"Alt and a key before", "\x1bx\x1b[6;16;8t\x1b[?64;4c", true, true, 8, 16, "\x1bx"},
      {"no answer: the keys only", "q\x1bOP", false, false, 0, 0, "q\x1bOP"},
  };
  for (const Case& c : cases) {
    Pipe in;
    Pipe out;
    in.Write(c.answer);
    // What is there is taken at once; a terminal that gives no attributes is waited for no
    // longer than the timeout.
    const int timeout_ms = c.answered ? 10000 : 50;
    std::string typed;
    const host::TerminalReply reply = host::QueryTerminal(in.fds[0], out.fds[1], timeout_ms, &typed);
    EXPECT_EQ(reply.answered, c.answered) << c.name;
    EXPECT_EQ(reply.sixel, c.sixel) << c.name;
    EXPECT_EQ(reply.cell_width_px, c.cell_width) << c.name;
    EXPECT_EQ(reply.cell_height_px, c.cell_height) << c.name;
    EXPECT_EQ(typed, c.typed) << c.name;
    fcntl(out.fds[0], F_SETFL, O_NONBLOCK);
    EXPECT_EQ(e2e::ReadAll(out.fds[0]), "\x1b[16t\x1b[c") << c.name;
  }
}

// Answers no real terminal gives are not believed: a cell size out of bounds is not taken and
// the pictures are not sixel (whose size it decides), and it is said. Garbage, answers broken
// off and sequences without end become no keys and are not waited for past the timeout; the
// keys typed around them are kept.
TEST(TerminalQuery, RefusesAnswersNoRealTerminalGives) {
  const std::string attributes = "\x1b[?62;4;22c";
  struct Case {
    const char* name;
    std::string answer;
    bool answered, sixel;
    int cell_width, cell_height;
    std::string refused;
    std::string typed;
  };
  const Case cases[] = {
      {"99999x99999", "\x1b[6;99999;99999t" + attributes, true, false, 0, 0, "99999x99999", ""},
      {"20000x20000", "\x1b[6;20000;20000t" + attributes, true, false, 0, 0, "20000x20000", ""},
      {"5000x5000", "\x1b[6;5000;5000t" + attributes, true, false, 0, 0, "5000x5000", ""},
      {"too wide only", "\x1b[6;20;129t" + attributes, true, false, 0, 0, "129x20", ""},
      {"the largest believed", "\x1b[6;256;128t" + attributes, true, true, 128, 256, "", ""},
      {"the smallest believed", "\x1b[6;2;2t" + attributes, true, true, 2, 2, "", ""},
      {"1x1", "\x1b[6;1;1t" + attributes, true, false, 0, 0, "1x1", ""},
      {"0x0: a terminal that does not know", "\x1b[6;0;0t" + attributes, true, true, 0, 0, "", ""},
      {"digits that overflow", "\x1b[6;99999999999999999999;10t" + attributes, true, false, 0, 0,
       "10x99999999999999999999", ""},
      {"negative", "\x1b[6;-20;10t" + attributes, true, false, 0, 0, "10x-20", ""},
      {"attributes that overflow", "\x1b[?62;99999999999;4c", false, false, 0, 0, "", ""},
      {"nonsense bytes around", "\x80\xff\x1b[6;20;10t\x01" + attributes, true, true, 10, 20, "", "\x80\xff\x01"},
      {"an answer without end", "a\x1b[6;" + std::string(30000, '9') + "t" + attributes + "b", true, true, 0, 0, "",
       "ab"},
      {"an overlong key", "\x1b[" + std::string(100, '1') + "A" + attributes, true, true, 0, 0, "", ""},
      {"broken off by the next", "\x1b[6;20\x1b[?62;4c", true, true, 0, 0, "", ""},
      {"broken off by a key", "\x1b[6;20\rq" + attributes, true, true, 0, 0, "", "\rq"},
      {"cut short, for the key reader to drop", "\x1b[6;20;1", false, false, 0, 0, "", "\x1b[6;20;1"},
  };
  for (const Case& c : cases) {
    Pipe in;
    Pipe out;
    in.Write(c.answer);
    std::string typed;
    const host::TerminalReply reply = host::QueryTerminal(in.fds[0], out.fds[1], c.answered ? 10000 : 50, &typed);
    EXPECT_EQ(reply.answered, c.answered) << c.name;
    EXPECT_EQ(reply.sixel, c.sixel) << c.name;
    EXPECT_EQ(reply.cell_width_px, c.cell_width) << c.name;
    EXPECT_EQ(reply.cell_height_px, c.cell_height) << c.name;
    EXPECT_EQ(reply.refused_cell_size, c.refused) << c.name;
    EXPECT_EQ(typed, c.typed) << c.name;
    // Said in one sentence when, and only when, something was not believed.
    const std::string message = host::RefusedAnswerMessage(reply);
    if (c.refused.empty()) {
      EXPECT_EQ(message, "") << c.name;
    } else {
      EXPECT_EQ(message, "feldhell: the terminal gives its cells as " + c.refused +
                             " pixels, which no real terminal has; the screen is drawn in half blocks")
          << c.name;
    }
  }
}

// What is typed while the terminal is asked is kept up to a bound, however much comes.
TEST(TerminalQuery, KeepsWhatIsTypedMeanwhileUpToABound) {
  Pipe in;
  Pipe out;
  in.Write(std::string(20000, 'k'));
  std::string typed;
  const host::TerminalReply reply = host::QueryTerminal(in.fds[0], out.fds[1], 50, &typed);
  EXPECT_FALSE(reply.answered);
  EXPECT_EQ(typed, std::string(host::kMaxTypedWhileAsked, 'k'));
}

// The size the screen is laid out for, from what TIOCGWINSZ says and the cell size answered at
// the start: numbers no real terminal has are not taken, and are said.
TEST(TerminalScreenSize, SizesNoRealTerminalHasAreNotTaken) {
  struct Case {
    const char* name;
    bool said;  // TIOCGWINSZ answered
    winsize window;
    int answered_width, answered_height;
    host::TerminalSize size;
    std::string refused;
  };
  const std::string none;
  const Case cases[] = {
      {"80x25 in 10x20 cells", true, {25, 80, 800, 500}, 0, 0, {80, 25, 10, 20}, none},
      {"the pixels before the answer", true, {25, 80, 640, 400}, 10, 20, {80, 25, 8, 16}, none},
      {"no pixels: the answer", true, {25, 80, 0, 0}, 9, 18, {80, 25, 9, 18}, none},
      {"no pixels, no answer: 10x20", true, {25, 80, 0, 0}, 0, 0, {80, 25, 10, 20}, none},
      {"nothing said", false, {}, 9, 18, {80, 25, 9, 18}, none},
      {"0x0 cells: nothing said", true, {0, 0, 0, 0}, 0, 0, {80, 25, 10, 20}, none},
      {"the most cells believed", true, {512, 1024, 10240, 10240}, 0, 0, {1024, 512, 10, 20}, none},
      {"the largest cells believed", true, {100, 200, 200 * 128, 100 * 256}, 0, 0, {200, 100, 128, 256}, none},
      {"the smallest cells believed", true, {25, 80, 160, 50}, 0, 0, {80, 25, 2, 2}, none},
      {"a 40x13 pty of 65535x65535 pixels", true, {13, 40, 65535, 65535}, 0, 0, {40, 13, 10, 20},
       "feldhell: the terminal gives its size as 65535x65535 pixels in 40x13 cells, which no real terminal has; "
       "its cells are taken as 10x20 pixels"},
      {"... with an answer", true, {13, 40, 65535, 65535}, 8, 16, {40, 13, 8, 16},
       "feldhell: the terminal gives its size as 65535x65535 pixels in 40x13 cells, which no real terminal has; "
       "its cells are taken as 8x16 pixels"},
      {"cells of less than a pixel", true, {25, 80, 40, 20}, 0, 0, {80, 25, 10, 20},
       "feldhell: the terminal gives its size as 40x20 pixels in 80x25 cells, which no real terminal has; "
       "its cells are taken as 10x20 pixels"},
      {"65535x65535 cells", true, {65535, 65535, 0, 0}, 0, 0, {80, 25, 10, 20},
       "feldhell: the terminal gives its size as 65535x65535 cells, which no real terminal has; the screen is "
       "drawn in 80x25"},
      {"one column too many", true, {100, 1025, 0, 0}, 0, 0, {80, 25, 10, 20},
       "feldhell: the terminal gives its size as 1025x100 cells, which no real terminal has; the screen is drawn "
       "in 80x25"},
      {"one row too many", true, {513, 100, 0, 0}, 0, 0, {80, 25, 10, 20},
       "feldhell: the terminal gives its size as 100x513 cells, which no real terminal has; the screen is drawn "
       "in 80x25"},
      {"an answer no terminal gives is not used", true, {25, 80, 0, 0}, 5000, 5000, {80, 25, 10, 20}, none},
  };
  for (const Case& c : cases) {
    std::string refused = "left over";
    const host::TerminalSize size = host::SizeFromWindow(c.said ? &c.window : nullptr, c.answered_width, c.answered_height, &refused);
    EXPECT_EQ(size, c.size) << c.name << ": " << size.columns << "x" << size.rows << " of " << size.cell_width_px
                            << "x" << size.cell_height_px;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

// The answer comes before the reader starts, so it is read by the question and never becomes
// keys; the keys typed meanwhile come through in order.
TEST(TerminalKeys, TheTerminalsAnswerIsNoKeys) {
  Pipe in;
  Pipe out;
  in.Write("x\x1b[6;20;10t\x1b[?62;4;22cy");
  Keyboard keyboard;
  std::vector<uint16_t> codes;
  {
    host::TerminalKeys keys([] {}, in.fds[0], out.fds[1], 10000);
    EXPECT_TRUE(keys.reply().sixel);
    EXPECT_EQ(keys.reply().cell_width_px, 10);
    in.Write("\x1b[21~");
    close(in.fds[1]);
    in.fds[1] = -1;
    while (!keys.Ended()) {
      keys.Poll(0, keyboard);
      std::this_thread::yield();
    }
  }
  uint16_t code = 0;
  while (keyboard.Pop(code)) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{0x2D78, 0x1579, dos::bios_key::kF10}));
}

// Keys through a pipe, read on the host's own thread.
TEST(TerminalKeys, PassesKeysOnTurnsCtrlCIntoAStopAndEndsAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<int> stops{0};
  Keyboard keyboard;
  {
    host::TerminalKeys keys([&stops] { ++stops; }, fds[0]);
    EXPECT_FALSE(keys.Ended());
    const std::string typed = "a\x1b[21~\x03\r";
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    close(fds[1]);
    // The reader finishes as soon as it has seen the end of the pipe.
    while (!keys.Ended()) {
      keys.Poll(0, keyboard);
      std::this_thread::yield();
    }
  }
  close(fds[0]);
  EXPECT_EQ(stops.load(), 1);
  std::vector<uint16_t> codes;
  uint16_t code = 0;
  while (keyboard.Pop(code)) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<uint16_t>{0x1E61, dos::bios_key::kF10, dos::bios_key::kEnter}));
}

// The notices a TerminalKeys gives, from its reader's thread.
class Notices {
 public:
  host::TerminalKeys::Notice Take() {
    return [this](const std::string& message) {
      std::lock_guard<std::mutex> lock(mutex_);
      said_.push_back(message);
    };
  }
  std::vector<std::string> said() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return said_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> said_;
};

struct FloodCase {
  const char* name;
  std::string typed;  // all of it written before the program takes a key
  std::vector<uint16_t> given;
  std::vector<std::string> notices;
};

// A paste bigger than the queue, read before the program takes any key: the queue keeps its
// bound and says so at the end of the input; Esc and F10 go in first when the program takes
// keys, and what the typing ahead of them lost is said then.
TEST(TerminalKeys, AFloodIsCutAtTheBoundAndEscOrF10GoFirst) {
  const KeyFlood flood(1500);
  const std::string& letters = flood.text;
  auto first_letters = [&](std::size_t n) { return flood.First(n); };
  std::vector<uint16_t> f10_first = {dos::bios_key::kF10, 0x1E61, 0x3062};
  const std::vector<uint16_t> f10_letters = first_letters(host::HostKeyQueue::kCapacity - 4);
  f10_first.insert(f10_first.end(), f10_letters.begin(), f10_letters.end());
  const FloodCase cases[] = {
      {"past the bound", letters, first_letters(host::HostKeyQueue::kCapacity),
       {"476 keys from the terminal were dropped: 476 past the 1024 that can wait"}},
      {"Esc at the end of a flood", std::string(3000, 'x') + "\x1b", {dos::bios_key::kEsc},
       {"1977 keys from the terminal were dropped: 1977 past the 1024 that can wait",
        "1023 keys from the terminal were dropped: 1023 typed ahead of Esc or F10"}},
      {"F10 at the end of a flood", "ab\x1bOQ" + letters + "\x1b[21~", f10_first,
       {"480 keys from the terminal were dropped: 480 past the 1024 that can wait",
        "1 key from the terminal was dropped: 1 typed ahead of Esc or F10"}},
  };
  for (const FloodCase& c : cases) {
    Pipe in;
    Notices notices;
    Keyboard keyboard;
    std::vector<uint16_t> given;
    {
      host::TerminalKeys keys([] {}, in.fds[0], -1, 0, notices.Take());
      in.Write(c.typed);
      close(in.fds[1]);
      in.fds[1] = -1;
      // The first notice comes once the reader has seen the end of the input.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (notices.said().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      while (!keys.Ended() && std::chrono::steady_clock::now() < deadline) {
        keys.Poll(0, keyboard);
        uint16_t code = 0;
        while (keyboard.Pop(code)) given.push_back(code);
      }
    }
    EXPECT_EQ(given, c.given) << c.name;
    EXPECT_EQ(notices.said(), c.notices) << c.name;
  }
}

// ---- The screen in the terminal ---------------------------------------------------------------

// A TerminalScreen painted by the test, in a terminal whose size and clock the test sets.
class TerminalScreenTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    screen_.reset();
    close(fds_[0]);
    close(fds_[1]);
  }
  void Make(host::PictureForm form = host::PictureForm::Blocks) {
    host::TerminalScreen::Settings settings;
    settings.form = form;
    settings.own_thread = false;
    settings.size = [this] { return size_; };
    settings.now = [this] { return now_; };
    screen_ = std::make_unique<host::TerminalScreen>(vga_, entry::ViewOfProgram().screen, fds_[1], settings);
  }
  // Paints and gives what was written, also to the model of the terminal.
  std::string Paint() {
    screen_->Paint();
    const std::string out = e2e::ReadAll(fds_[0]);
    if (!model_ || model_->columns() != size_.columns || model_->rows() != size_.rows) {
      model_ = std::make_unique<vt::Screen>(size_.columns, size_.rows);
    }
    model_->Feed(out);
    return out;
  }
  std::string Row(int row) const { return model_->Row(row); }

  Vga vga_;
  int fds_[2] = {-1, -1};
  host::TerminalSize size_{80, 25};
  host::TerminalScreen::Clock::time_point now_{};
  std::unique_ptr<host::TerminalScreen> screen_;
  std::unique_ptr<vt::Screen> model_;
};

TEST_F(TerminalScreenTest, ShowsBothScreensOnTheAlternateScreenAndTheHostsNoticesOnItsLastRow) {
  Make();
  vga_.SetCell(0, 0, {'O', 0x07});
  vga_.SetCell(1, 0, {'K', 0x07});
  screen_->OnTick(0);
  std::string out = Paint();
  EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << "enters the alternate screen first";
  EXPECT_EQ(Row(0).substr(0, 2), "OK");
  EXPECT_EQ(Paint(), "") << "nothing changed, nothing written";

  screen_->SetNotice("no capture device: demo input");
  vga_.SetMode(Vga::Mode::Graphics);
  vga_.AddText(500, 90, 15, "Sensitivity = 3");
  Paint();
  EXPECT_EQ(Row(24), "feldhell: no capture device: demo input" + std::string(41, ' '));
  EXPECT_EQ(Row(5).substr(62, 15), "Sensitivity = 3");
  EXPECT_EQ(Row(0).substr(0, 2), "  ") << "the text screen is gone";

  screen_->AddMessage("feldhell: the default capture device lost: the input is silent until it returns");
  Paint();
  EXPECT_EQ(Row(24), "feldhell: the default capture device lost: the input is silent until it returns ");
  EXPECT_EQ(host::TerminalScreen::StatusLine("the notice", "feldhell: a message"), "feldhell: a message (the notice)");

  vga_.AddText(500, 90, 15, "Sensitivity = 4");
  out = Paint();
  EXPECT_EQ(Row(5).substr(62, 15), "Sensitivity = 4");
  EXPECT_LT(out.size(), 40u) << "one cell changed: " << out;

  // A resize lays the screen out anew; a terminal too small for it says so.
  size_ = {60, 20};
  Paint();
  EXPECT_EQ(Row(5).substr(42, 15), "Sensitivity = 4");
  EXPECT_EQ(Row(19).substr(0, 19), "feldhell: the defau");
  size_ = {30, 8};
  Paint();
  EXPECT_EQ(Row(0), host::ReceiveScreenTooSmall(size_).substr(0, 30));

  screen_->OnEnd();
  out = e2e::ReadAll(fds_[0]);
  EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << "leaves the alternate screen";
  screen_->Paint();
  EXPECT_EQ(e2e::ReadAll(fds_[0]), "") << "nothing after the end";
}

// The last line read is on the status line: alone, or after the notice and the message in the
// room they leave but at least half the line, its newest text kept when it is shortened.
TEST_F(TerminalScreenTest, TheStatusLineShowsTheLastLineRead) {
  Make();
  vga_.SetMode(Vga::Mode::Graphics);
  screen_->OnTick(0);
  screen_->SetReadout("14:02:11 CQ CQ DE X1ABC");
  Paint();
  EXPECT_EQ(Row(24), "14:02:11 CQ CQ DE X1ABC" + std::string(57, ' '));
  screen_->SetNotice("no capture device: demo input");
  Paint();
  EXPECT_EQ(Row(24), "feldhell: no capture device: demo input | 14:02:11 CQ CQ DE X1ABC" + std::string(15, ' '));
  size_ = {60, 20};
  Paint();
  EXPECT_EQ(Row(19), "feldhell: no capture device: demo | 14:02:11 CQ CQ DE X1ABC ");

  struct Case {
    const char* name;
    std::string status;
    int columns;
    std::string line;
  };
  const std::string readout = "14:02:47 X1ABC DE Y2DEF GM OM TNX FER CALL";
  const std::string message = "feldhell: the default capture device lost: the input is silent until it returns";
  const Case cases[] = {
      {"alone, whole", "", 80, readout},
      {"alone, shortened", "", 30, "14:02:47 ...OM TNX FER CALL"},
      {"after a status", "feldhell: a message", 80, "feldhell: a message | " + readout},
      {"after a status, shortened", "feldhell: a message", 50, "feldhell: a message | 14:02:47 ...OM TNX FER CALL"},
      {"half the line beside a long message", message, 80,
       "feldhell: the default capture device | 14:02:47 ...DE Y2DEF GM OM TNX FER CALL"},
      {"a terminal too narrow for both", "feldhell: a message", 40, "feldhell: a message"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::TerminalScreen::WithReadout(c.status, readout, c.columns), c.line) << c.name;
  }
  // A cut that would fall inside a two-byte character goes before it.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\u00e9";
  EXPECT_EQ(host::TerminalScreen::WithReadout("feldhell: ab" + accents + " message", readout, 51),
            "feldhell: ab" + accents.substr(0, 10) + " | 14:02:47 ...TNX FER CALL");
  EXPECT_EQ(host::TerminalScreen::WithReadout("feldhell: a message", "", 80), "feldhell: a message") << "nothing read yet";
}

// A text screen that fills the terminal has no row to spare: a message goes over its last row
// for a while, then the row comes back. With a row to spare, the status line is there.
TEST_F(TerminalScreenTest, AMessageCoversTheLastRowOfAFullTextScreenForAWhile) {
  Make();
  vga_.SetCell(0, 24, {'L', 0x07});
  screen_->OnTick(0);
  Paint();
  EXPECT_EQ(Row(24)[0], 'L');
  screen_->SetNotice("no capture device: demo input");
  Paint();
  EXPECT_EQ(Row(24)[0], 'L') << "a standing notice waits for the graphics screen";
  screen_->AddMessage("feldhell: the transmitter will not be keyed by COM1");
  Paint();
  EXPECT_EQ(Row(24).substr(0, 51), "feldhell: the transmitter will not be keyed by COM1");
  now_ += host::TerminalScreen::kMessageTime - std::chrono::milliseconds(1);
  EXPECT_EQ(Paint(), "");
  now_ += std::chrono::milliseconds(1);
  Paint();
  EXPECT_EQ(Row(24)[0], 'L');

  size_ = {80, 26};
  Paint();
  EXPECT_EQ(Row(24)[0], 'L');
  EXPECT_EQ(Row(25).substr(0, 51), "feldhell: the transmitter will not be keyed by COM1");
}

}  // namespace
}  // namespace machine
