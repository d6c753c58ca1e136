// The terminal host: the bytes terminals send, decoded to BIOS codes; the text screen drawn
// with ANSI colours; keys read from a file descriptor; the graphics screen's PNG and its
// private directory.
#include "platform/host/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.h"
#include "platform/keycodes.h"

namespace machine {
namespace {

// Feeds the bytes one at a time to a decoder made afresh for the call, so a sequence left half
// done in one case cannot spill into the next. With `flush` false, bytes the decoder still holds
// back at the end give no key and go unnoticed; cases that end in an undecided ESC must set it.
std::vector<uint16_t> Decode(const std::string& bytes, bool flush) {
  TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  for (char c : bytes) decoder.Feed(static_cast<uint8_t>(c), keys);
  if (flush) decoder.Flush(keys);
  return keys;
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  // BIOS codes: scan code in the high byte, ASCII in the low. 0x1E61 is key 0x1E giving 'a'
  // (0x61). Keys without a character, such as the arrows, have 0 in the low byte: up is 0x4800.
  std::vector<uint16_t> keys;
  bool flush = false;  // the terminal falls silent after the bytes
};

TEST(TerminalDecoder, MapsTerminalBytesToBiosCodes) {
  // The number after the semicolon is 1 plus Shift 1, Alt 2 and Ctrl 4. So 7 is Alt with Ctrl and
  // must give the Alt code 0x9800, while 6 is Ctrl with Shift and must give the Ctrl code 0x5E00.
  // Two literals are split, as in "\x1b" "1", because a hex escape takes in all hex digits that
  // follow it. The 'x' after a dropped sequence proves that decoding picks up again right behind
  // it.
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
  TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  decoder.Feed(0x1B, keys);
  // A lone ESC may be the Esc key or the start of a sequence, so it is held back until more bytes
  // or a flush decide.
  EXPECT_TRUE(decoder.Pending());
  decoder.Feed('[', keys);
  decoder.Feed('1', keys);
  decoder.Feed('5', keys);
  EXPECT_TRUE(decoder.Pending());
  EXPECT_TRUE(keys.empty());
  decoder.Feed('~', keys);
  EXPECT_FALSE(decoder.Pending());
  EXPECT_EQ(keys, std::vector<uint16_t>{bios_key::kF5});
  // An unfinished sequence that falls silent is given up.
  keys.clear();
  // Here Flush yields nothing, unlike after a bare ESC or "ESC [", which the table above expects
  // to become Esc and Alt+[. Once parameters have arrived, the bytes can no longer be a key
  // pressed with Alt.
  for (char c : std::string("\x1b[1;")) decoder.Feed(static_cast<uint8_t>(c), keys);
  decoder.Flush(keys);
  EXPECT_TRUE(keys.empty());
  EXPECT_FALSE(decoder.Pending());
}

TEST(TerminalScreenText, Cp437CharactersBecomeUtf8) {
  struct Case {
    uint8_t byte;
    const char* utf8;
  };
  // Byte 0x00 must come out as a space, since a NUL would not fill its cell on a terminal. Bytes
  // below 0x20 and 0x7F have glyphs on a PC screen and must not reach the terminal as control
  // codes.
  const Case cases[] = {
      {0x41, "A"},          {0x00, " "},          {0x20, " "},          {0x01, "\u263A"},
      {0x7F, "\u2302"},     {0x82, "\u00E9"},     {0x9B, "\u00A2"},     {0xB0, "\u2591"},
      {0xC4, "\u2500"},     {0xC9, "\u2554"},     {0xDB, "\u2588"},     {0xE1, "\u00DF"},
      {0xE3, "\u03C0"},     {0xF8, "\u00B0"},     {0xFE, "\u25A0"},     {0xFF, "\u00A0"},
  };
  // The cast to int makes the message show a number; a uint8_t would be streamed as a character.
  for (const Case& c : cases) EXPECT_EQ(Cp437ToUtf8(c.byte), c.utf8) << "byte 0x" << std::hex << int(c.byte);
}

TEST(TerminalScreenText, DrawsCellsInTheirColoursAndPlacesTheCursor) {
  std::vector<Vga::Cell> cells(Vga::kTextColumns * Vga::kTextRows);
  // The attribute's low four bits are the foreground, bits 4 to 6 the background and bit 7
  // blinking. The PC numbers its colours in another order than ANSI: 0x1E is foreground 14
  // (yellow, 93) on background 1 (blue, 44). 0x8F is 15 (97) on 0 (40) with blinking (5).
  cells[0] = {'H', 0x1E};               // yellow on blue
  cells[1] = {'i', 0x1E};
  cells[2] = {0xC4, 0x4C};              // light red on red
  cells[3] = {'*', 0x8F};               // blinking white on black
  cells[Vga::kTextColumns] = {'#', 0x36};  // brown on cyan, row 2
  // Column 5 and row 2 count from 0. The terminal counts from 1 and takes the row first, hence
  // "3;6H" in the tail checked below.
  std::string out = RenderTextScreen(cells.data(), 5, 2);

  // "Hi" stands behind a single colour sequence: a new one is sent when the attribute changes, not
  // for each cell. Cells never set above are drawn as grey on black blanks.
  EXPECT_NE(out.find("\x1b[1;1H\x1b[0;93;44mHi\x1b[0;91;41m\u2500\x1b[0;97;40;5m*\x1b[0;37;40m "),
            std::string::npos);
  EXPECT_NE(out.find("\x1b[2;1H\x1b[0;33;46m#\x1b[0;37;40m "), std::string::npos);
  EXPECT_NE(out.find("\x1b[25;1H"), std::string::npos);
  // 80 cells a row: the second row starts after 76 more blanks of the first.
  EXPECT_NE(out.find("*\x1b[0;37;40m" + std::string(76, ' ') + "\x1b[2;1H"), std::string::npos);
  // The frame must end in this order: colours reset, cursor moved to its place, cursor shown.
  // Anything drawn after the move would leave the cursor elsewhere.
  const std::string tail = "\x1b[0m\x1b[3;6H\x1b[?25h";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

// Keys through a pipe, read on the host's own thread.
TEST(TerminalKeys, PassesKeysOnTurnsCtrlCIntoAStopAndEndsAtEndOfFile) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Atomic because the callback may run on the reading thread while this one polls.
  std::atomic<int> stops{0};
  Keyboard keyboard;
  {
    TerminalKeys keys([&stops] { ++stops; }, fds[0]);
    EXPECT_FALSE(keys.Ended());
    // Four keys: 'a', F10, Ctrl-C and Enter. Ctrl-C must raise the stop count and stay out of the
    // keyboard, so three codes are expected, and Enter shows that reading goes on after the stop.
    const std::string typed = "a\x1b[21~\x03\r";
    ASSERT_EQ(write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // Without this close the reader would never see the end of the pipe, and the loop below would
    // not finish.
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
  EXPECT_EQ(codes, (std::vector<uint16_t>{0x1E61, bios_key::kF10, bios_key::kEnter}));
}

// Needs a non-blocking descriptor. The tests hold the write end open, so an emptied pipe gives no
// end of file; the loop stops when read returns -1, where a blocking pipe would hang.
std::string ReadAvailable(int fd) {
  std::string out;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(TerminalScreen, MirrorsTextAndPointsAtThePictureOfTheGraphicsScreen) {
  e2e::Dir dir;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const std::string png = dir / "screen.png";
  Vga vga;
  {
    TerminalScreen screen(vga, fds[1], png);
    vga.SetCell(0, 0, {'O', 0x07});
    vga.SetCell(1, 0, {'K', 0x07});
    screen.OnTick(0);
    std::string out = ReadAvailable(fds[0]);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(out.rfind("\x1b[?1049h", 0), 0u) << "enters the alternate screen first";
    EXPECT_NE(out.find("OK"), std::string::npos);

    vga.SetMode(Vga::Mode::Graphics);
    vga.SetPixel(10, 10, 15);
    // No tick comes between the switch to graphics and the end, so OnEnd itself has to save the
    // picture.
    screen.OnEnd();
    out = ReadAvailable(fds[0]);
    EXPECT_NE(out.find("feldhell: receive screen (graphics) -> " + png), std::string::npos);
    EXPECT_NE(out.find("\x1b[?1049l"), std::string::npos) << "leaves the alternate screen";
    EXPECT_TRUE(std::filesystem::exists(png));
    EXPECT_FALSE(std::filesystem::exists(png + ".part"));
  }
  close(fds[0]);
  close(fds[1]);
}

// Sets (or, with nullptr, removes) an environment variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, as the pointer from getenv may not survive the setenv or
    // unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Empty means the variable was not set before, which differs from set to an empty string: the
  // destructor then removes it instead of setting it.
  std::optional<std::string> old_;
};

std::vector<std::filesystem::path> Entries(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) entries.push_back(entry.path());
  return entries;
}

// Links planted in the picture's directory, as someone who could write there might: the
// picture is never written through them.
TEST(TerminalScreen, ThePictureHasADirectoryOfItsOwnThatTheEndOfTheRunRemoves) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* runtime;  // XDG_RUNTIME_DIR below the test's directory; nullptr: unset
    const char* tmpdir;   // TMPDIR, the same way
    const char* chosen;   // where the picture's directory is made
  };
  const Case cases[] = {
      {"the user's runtime directory first", "run", "tmp", "run"},
      {"TMPDIR without a runtime directory", nullptr, "tmp", "tmp"},
      {"TMPDIR when the runtime directory is not there", "gone", "tmp", "tmp"},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    // Both directories exist in each case; "gone" is never made, so that case names a runtime
    // directory that is missing.
    fs::create_directory(dir / "run");
    fs::create_directory(dir / "tmp");
    e2e::WriteFile(dir / "victim", "keep");
    const std::string runtime = c.runtime ? (dir / c.runtime).string() : "";
    const std::string tmpdir = (dir / c.tmpdir).string();
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime ? runtime.c_str() : nullptr);
    ScopedEnv tmpdir_env("TMPDIR", tmpdir.c_str());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    Vga vga;
    {
      TerminalScreen screen(vga, fds[1]);
      const std::vector<fs::path> made = Entries(dir / c.chosen);
      // An ASSERT, because made[0] is read next. One entry also shows that nothing else was put
      // there.
      ASSERT_EQ(made.size(), 1u) << c.name;
      const fs::path own = made[0];
      EXPECT_EQ(own.filename().string().rfind("feldhell-", 0), 0u) << c.name << ": " << own;
      EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all) << c.name << ": private";
      const fs::path png = own / "screen.png";
      // Links go on both the final name and the ".part" name. Opening either in the ordinary way
      // would follow the link and overwrite "victim", whose text is checked after the tick and
      // again at the end.
      fs::create_symlink(dir / "victim", png.string() + ".part");
      fs::create_symlink(dir / "victim", png);

      vga.SetMode(Vga::Mode::Graphics);
      vga.SetPixel(10, 10, 15);
      screen.OnTick(0);
      const std::string out = ReadAvailable(fds[0]);
      EXPECT_NE(out.find("feldhell: receive screen (graphics) -> " + png.string() + ", updated every second"),
                std::string::npos)
          << c.name << ": " << out;
      EXPECT_EQ(e2e::ReadFile(dir / "victim"), "keep") << c.name << ": not written through a link";
      // symlink_status looks at the name itself. Plain status would follow a link left in place
      // and report the regular file "victim" behind it.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(png))) << c.name;
      const e2e::Png picture = e2e::ReadPng(png);
      ASSERT_EQ(picture.width, 640) << c.name;
      EXPECT_EQ(picture.at(10, 10), 15) << c.name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(png.string() + ".part"))) << c.name;

      screen.OnEnd();
      const std::string end = ReadAvailable(fds[0]);
      EXPECT_EQ(end.find("last picture"), std::string::npos) << c.name << ": it is gone: " << end;
      EXPECT_TRUE(Entries(dir / c.chosen).empty()) << c.name << ": the directory went with the picture";
    }
    // The sum is zero only when both are empty, so a directory left in the place not chosen is
    // caught too.
    EXPECT_EQ(Entries(dir / "run").size() + Entries(dir / "tmp").size(), 0u) << c.name;
    EXPECT_EQ(e2e::ReadFile(dir / "victim"), "keep") << c.name;
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(TerminalScreen, APictureAtAGivenPathIsKeptAndNeverWrittenThroughALink) {
  namespace fs = std::filesystem;
  e2e::Dir dir;
  e2e::WriteFile(dir / "victim", "keep");
  const std::string png = dir / "screen.png";
  // Only the ".part" name is taken beforehand; the picture's own name is still free.
  fs::create_symlink(dir / "victim", png + ".part");
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  Vga vga;
  {
    TerminalScreen screen(vga, fds[1], png);
    // This tick draws text, so the picture dates from OnEnd alone.
    screen.OnTick(0);  // the text screen first
    vga.SetMode(Vga::Mode::Graphics);
    vga.SetPixel(3, 4, 12);
    screen.OnEnd();
    const std::string out = ReadAvailable(fds[0]);
    EXPECT_NE(out.find("feldhell: the last picture of the graphics screen is in " + png), std::string::npos)
        << out;
  }
  // These checks run after the screen is destroyed: a picture at a path given by the caller must
  // outlive it, unlike one in a directory the screen made for itself.
  EXPECT_EQ(e2e::ReadFile(dir / "victim"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(png)));
  EXPECT_EQ(e2e::ReadPng(png).at(3, 4), 12);
  EXPECT_FALSE(fs::exists(fs::symlink_status(png + ".part")));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace machine
