// The console: the DOS runtime's view of the 80x25 text screen. A text window (screen
// columns and rows counted from 1, corners included), the colours of the text written next,
// and the cursor, which is the VGA's own cursor. Writing wraps at the window's right edge and
// scrolls the window up past its bottom. Lines typed at the console are echoed and can be
// corrected with Backspace; they are handed out word by word.
//
// The console belongs to the program's thread; only the VGA under it is shared with hosts.
// Each machine has one (ConsoleOf), kept in the DOS services' state for it (dos_state.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "machine/vga.h"

namespace machine {
class Machine;
}  // namespace machine

namespace dos {

class Console {
 public:
  static constexpr uint8_t kDefaultAttribute = 0x07;  // light grey on black
  // Characters beyond this many on one typed line are neither echoed nor stored.
  static constexpr std::size_t kMaxLineLength = 255;

  // What a key reader hands to ReadWord: a character code 1..255, kNoCharacter for a key that
  // brings none (an extended key, already taken whole), or kEndOfInput.
  static constexpr int kNoCharacter = 0;
  static constexpr int kEndOfInput = -1;
  using KeyReader = std::function<int()>;

  explicit Console(machine::Vga& vga);

  // Makes the rectangle the window and puts the cursor at its top left. A rectangle that does
  // not fit the screen, or whose corners are the wrong way round, is ignored.
  void Window(int left, int top, int right, int bottom);
  void SetTextColor(int colour);       // foreground 0..15 (and the blink bit 0x80)
  void SetTextBackground(int colour);  // background 0..7
  uint8_t attribute() const { return attribute_; }

  // Fills the window with blanks in the current colours; the cursor goes to its top left.
  void Clear();
  // Column and row inside the window, from 1. A position outside the window is ignored.
  void GotoXY(int x, int y);

  // Writes one character at the cursor. '\n' goes to the start of the next line, '\r' to the
  // start of this one, '\b' one column back without erasing, '\t' on to the next multiple of
  // 8 columns; '\a' is not shown. Everything else is shown as its code page 437 glyph.
  void Put(char c);
  void Write(std::string_view text);

  // Reads the next blank-delimited word of what is typed, taking keys from `next_key`; lines
  // are read with echo, words left on a line wait for the next call. Stores at most size - 1
  // characters and a NUL; returns the whole word's length, or -1 when the input ended before
  // a word was complete.
  int ReadWord(char* word, std::size_t size, const KeyReader& next_key);

 private:
  struct Position {
    int column;  // 0-based screen column
    int row;     // 0-based screen row
  };
  // The cursor, brought inside the window if a mode set or a window change left it outside.
  Position Cursor() const;
  void MoveTo(Position position);
  void ScrollUp();
  void EraseBack();
  // Reads one line with echo into line_. False when the input ended first.
  bool ReadLine(const KeyReader& next_key);

  machine::Vga& vga_;
  // The window, 0-based screen columns and rows, corners included.
  int left_ = 0;
  int top_ = 0;
  int right_ = machine::Vga::kTextColumns - 1;
  int bottom_ = machine::Vga::kTextRows - 1;
  uint8_t attribute_ = kDefaultAttribute;
  std::string line_;           // the last line typed
  std::size_t line_pos_ = 0;   // where its next word starts
};

// The console of `machine`, on its VGA: made with the DOS services' state, kept as long as the
// machine.
Console& ConsoleOf(machine::Machine& machine);

}  // namespace dos
