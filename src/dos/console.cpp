/*
 * Keeps a text window on the VGA's screen and offers it to the program through the DOS-style calls
 * at the end. Output passes through Put, which takes the cursor from the VGA, changes a cell,
 * wraps or scrolls, and sets the cursor again, so no second copy of the position can go stale.
 * Input runs the other way: read_word turns getch results into single key codes, ReadLine echoes
 * and collects them up to Enter, and ReadWord cuts words from that line.
 */
#include "dos/console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "machine/machine.h"
#include "dos/pc.h"

namespace dos {
namespace {

constexpr char kBlank = ' ';
constexpr int kTabColumns = 8;
constexpr int kEnter = 13;
constexpr int kBackspace = 8;
constexpr int kFirstPrintable = 0x20;
constexpr int kLastPrintable = 0x7E;

// Attribute byte of a text cell:
//   bit   7      6 5 4        3 2 1 0
//         blink  background   foreground
constexpr uint8_t kForegroundBits = 0x8F;  // textcolor sets the colour and the blink bit
constexpr uint8_t kBackgroundBits = 0x70;
constexpr int kBackgroundShift = 4;

}  // namespace

Console::Console(machine::Vga& vga) : vga_(vga) {}

// Corners come in counted from 1 and are kept from 0, so Window(1, 1, 80, 25) is stored as columns
// 0..79 and rows 0..24.
void Console::Window(int left, int top, int right, int bottom) {
  if (left < 1 || top < 1 || right > machine::Vga::kTextColumns || bottom > machine::Vga::kTextRows || left > right ||
      top > bottom)
    return;
  left_ = left - 1;
  top_ = top - 1;
  right_ = right - 1;
  bottom_ = bottom - 1;
  MoveTo({left_, top_});
}

// The background bits stay as they are: attribute 0x17 with colour 14 becomes 0x1E.
void Console::SetTextColor(int colour) {
  attribute_ = static_cast<uint8_t>((attribute_ & ~kForegroundBits) | (colour & kForegroundBits));
}

void Console::SetTextBackground(int colour) {
  // The shift binds before the mask, so colour 9 gives 0x90, then 0x10: its top bit never reaches
  // the blink bit.
  attribute_ = static_cast<uint8_t>((attribute_ & ~kBackgroundBits) | (colour << kBackgroundShift & kBackgroundBits));
}

void Console::Clear() {
  for (int row = top_; row <= bottom_; ++row)
    for (int column = left_; column <= right_; ++column) vga_.SetCell(column, row, {kBlank, attribute_});
  MoveTo({left_, top_});
}

void Console::GotoXY(int x, int y) {
  if (x < 1 || y < 1 || x > right_ - left_ + 1 || y > bottom_ - top_ + 1) return;
  MoveTo({left_ + x - 1, top_ + y - 1});
}

Console::Position Console::Cursor() const {
  return {std::clamp(vga_.cursor_column(), left_, right_), std::clamp(vga_.cursor_row(), top_, bottom_)};
}

void Console::MoveTo(Position position) { vga_.SetCursor(position.column, position.row); }

void Console::ScrollUp() {
  // Goes from the top down, so that each row is copied up before it is overwritten itself.
  for (int row = top_; row < bottom_; ++row)
    for (int column = left_; column <= right_; ++column) vga_.SetCell(column, row, vga_.GetCell(column, row + 1));
  for (int column = left_; column <= right_; ++column) vga_.SetCell(column, bottom_, {kBlank, attribute_});
}

void Console::Put(char c) {
  Position at = Cursor();
  switch (c) {
    case '\n':
      at.column = left_;
      ++at.row;
      break;
    case '\r':
      at.column = left_;
      break;
    case '\b':
      if (at.column > left_) --at.column;
      break;
    case '\a':
      return;
    case '\t':
      // At least one blank is written, over whatever the cells held: from offset 3 in the window,
      // five blanks lead to offset 8. Wrapping at the right edge lands on offset 0, which also
      // ends the loop, even in a window narrower than a tab stop.
      do Put(kBlank);
      while ((Cursor().column - left_) % kTabColumns != 0);
      return;
    default:
      vga_.SetCell(at.column, at.row, {static_cast<uint8_t>(c), attribute_});
      // Wraps as soon as the last column is filled, not at the next character, so filling the
      // window's bottom right cell scrolls at once.
      if (++at.column > right_) {
        at.column = left_;
        ++at.row;
      }
      break;
  }
  if (at.row > bottom_) {
    ScrollUp();
    at.row = bottom_;
  }
  MoveTo(at);
}

void Console::Write(std::string_view text) {
  for (char c : text) Put(c);
}

// Steps back over the last echoed character, also from the start of a wrapped line to the
// end of the one above, and blanks it.
void Console::EraseBack() {
  Position at = Cursor();
  if (at.column > left_) {
    --at.column;
  } else if (at.row > top_) {
    // Put wraps right after filling the last column, so the character before a row's start stands
    // at the right edge of the row above.
    at.column = right_;
    --at.row;
  } else {
    return;
  }
  vga_.SetCell(at.column, at.row, {kBlank, attribute_});
  MoveTo(at);
}

bool Console::ReadLine(const KeyReader& next_key) {
  line_.clear();
  line_pos_ = 0;
  for (;;) {
    const int key = next_key();
    if (key == kEndOfInput) {
      // A line cut off by the end of input is dropped whole, so a later ReadWord cannot hand out
      // its words.
      line_.clear();
      return false;
    }
    if (key == kEnter) {
      Put('\n');
      return true;
    }
    if (key == kBackspace) {
      // With nothing typed on this line, Backspace leaves alone what stood on the screen before
      // it, such as a prompt.
      if (!line_.empty()) {
        line_.pop_back();
        EraseBack();
      }
    } else if (key >= kFirstPrintable && key <= kLastPrintable && line_.size() < kMaxLineLength) {
      // kNoCharacter falls below the printable range and is passed over. On a full line Enter and
      // Backspace still work.
      line_.push_back(static_cast<char>(key));
      Put(static_cast<char>(key));
    }
  }
}

// Asks for a new line only when the present one has no word left; an empty or blank line just
// leads to another.
int Console::ReadWord(char* word, std::size_t size, const KeyReader& next_key) {
  for (;;) {
    while (line_pos_ < line_.size() && line_[line_pos_] == kBlank) ++line_pos_;
    if (line_pos_ < line_.size()) {
      const std::size_t start = line_pos_;
      while (line_pos_ < line_.size() && line_[line_pos_] != kBlank) ++line_pos_;
      const std::size_t length = line_pos_ - start;
      // A size of 0 stores nothing, and size - 1 would wrap round. With size 4, "hello" is stored
      // as "hel" and 5 is returned; the next call starts after the whole word.
      if (size > 0) {
        const std::size_t stored = std::min(length, size - 1);
        line_.copy(word, stored, start);
        word[stored] = '\0';
      }
      return static_cast<int>(length);
    }
    if (!ReadLine(next_key)) return kEndOfInput;
  }
}

// ---- The console library of the DOS runtime ----------------------------------------------------

namespace {

Console& TheConsole() { return ConsoleOf(machine::Machine::Get()); }

// Formats into a buffer as large as the text needs.
int WriteFormatted(const char* format, va_list args) {
  std::vector<char> buffer(256);
  va_list again;
  // The first formatting uses up args, so a second one needs its own copy.
  va_copy(again, args);
  int length = std::vsnprintf(buffer.data(), buffer.size(), format, args);
  // The length leaves out the NUL: 255 characters just fit in 256 bytes, while 256 need a buffer
  // of 257.
  if (length >= 0 && static_cast<std::size_t>(length) >= buffer.size()) {
    buffer.resize(static_cast<std::size_t>(length) + 1);
    length = std::vsnprintf(buffer.data(), buffer.size(), format, again);
  }
  va_end(again);
  if (length < 0) return length;
  TheConsole().Write(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
  return length;
}

}  // namespace

void clrscr() { TheConsole().Clear(); }
void gotoxy(int x, int y) { TheConsole().GotoXY(x, y); }
void window(int left, int top, int right, int bottom) { TheConsole().Window(left, top, right, bottom); }
void textcolor(int color) { TheConsole().SetTextColor(color); }
void textbackground(int color) { TheConsole().SetTextBackground(color); }

int printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = WriteFormatted(format, args);
  va_end(args);
  return length;
}

int read_word(char* word, std::size_t size) {
  machine::Machine& machine = machine::Machine::Get();
  // getch gives 0 both as the first half of an extended key and, at once, whenever the input
  // has ended. An extended key's scan code follows immediately; a second 0 once the input
  // is over can only mean the end.
  auto next_key = [&machine]() -> int {
    const int key = getch();
    if (key != 0) return key;
    if (!machine.InputEnded()) {
      // Takes the scan code, which would otherwise be read as a typed character on the next call.
      getch();
      return Console::kNoCharacter;
    }
    return getch() == 0 ? Console::kEndOfInput : Console::kNoCharacter;
  };
  return TheConsole().ReadWord(word, size, next_key);
}

}  // namespace dos
