// What a terminal sends when keys are pressed, as BIOS key codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Turns the bytes a terminal sends into BIOS key codes: printable ASCII and control
// characters, the escape sequences of xterm, VT220, rxvt and the Linux console for the cursor
// and editing keys and F1..F12 (with their Shift, Ctrl and Alt forms where the terminal
// encodes them), ESC before a key as Alt, and UTF-8 characters found in code page 437.
// Sequences it does not know are dropped whole. Ctrl-C comes out as bios_key::kCtrlC.
class TerminalDecoder {
 public:
  // Takes the next byte; appends the keys it completes.
  void Feed(uint8_t byte, std::vector<uint16_t>& keys);
  // Called when no byte has followed for a moment: a lone ESC is the Esc key, and an
  // unfinished sequence is given up.
  void Flush(std::vector<uint16_t>& keys);
  // True while bytes wait for the rest of their sequence.
  bool Pending() const { return state_ != State::Ground; }

 private:
  enum class State { Ground, Escape, Csi, Ss3, LinuxFunction, Utf8 };
  void Ground(uint8_t byte, std::vector<uint16_t>& keys);
  void Finish(uint8_t final_byte, std::vector<uint16_t>& keys);
  void KeepParameter(char byte);

  State state_ = State::Ground;
  std::string parameters_;
  char32_t code_point_ = 0;
  int utf8_left_ = 0;
};

}  // namespace host
