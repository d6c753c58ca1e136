// What a terminal sends when keys are pressed, as BIOS key codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// What a terminal reports of its mouse, once asked for it (SGR reports, "ESC [ < b ; x ; y M",
// or the older "ESC [ M b x y"): cells counted from 0.
struct MouseReport {
  static constexpr int kWheelUp = 64;
  static constexpr int kWheelDown = 65;
  int button = 0;  // 0 left, 1 middle, 2 right, kWheelUp, kWheelDown, other numbers as sent
  bool release = false;
  bool motion = false;  // the pointer moved with a button held
  int column = 0;
  int row = 0;
  bool operator==(const MouseReport&) const = default;
};

// Turns the bytes a terminal sends into BIOS key codes: printable ASCII and control
// characters, the escape sequences of xterm, VT220, rxvt and the Linux console for the cursor
// and editing keys and F1..F12 (with their Shift, Ctrl and Alt forms where the terminal
// encodes them), ESC before a key as Alt, and UTF-8 characters found in code page 437.
// Sequences it does not know are dropped whole. Ctrl-C comes out as bios_key::kCtrlC. Mouse
// reports are never keys: they are kept for TakeMouse, at most kMaxMouseReports of them, and
// a malformed one is dropped whole.
class TerminalDecoder {
 public:
  // Takes the next byte; appends the keys it completes.
  void Feed(uint8_t byte, std::vector<uint16_t>& keys);
  // Called when no byte has followed for a moment: a lone ESC is the Esc key, and an
  // unfinished sequence is given up.
  void Flush(std::vector<uint16_t>& keys);
  // True while bytes wait for the rest of their sequence.
  bool Pending() const { return state_ != State::Ground; }
  // The mouse reports completed since the last call, oldest first.
  static constexpr std::size_t kMaxMouseReports = 64;
  void TakeMouse(std::vector<MouseReport>& reports);

 private:
  enum class State { Ground, Escape, EscapeEscape, Csi, Ss3, LinuxFunction, Utf8, OldMouse };
  void AddMouse(const MouseReport& report);
  void Ground(uint8_t byte, std::vector<uint16_t>& keys);
  void Finish(uint8_t final_byte, std::vector<uint16_t>& keys);
  void KeepParameter(char byte);

  State state_ = State::Ground;
  std::string parameters_;
  bool alt_ = false;  // the sequence came after one more ESC: rxvt's Alt
  char32_t code_point_ = 0;
  int utf8_left_ = 0;
  uint8_t old_mouse_[3] = {};
  int old_mouse_bytes_ = 0;
  std::vector<MouseReport> mouse_;
};

}  // namespace host
