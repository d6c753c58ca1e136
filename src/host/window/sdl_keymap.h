// SDL's key events turned into BIOS key codes. Keys without a character of their own (function,
// cursor and editing keys) and Ctrl or Alt with a character key come from key presses; every
// character comes from SDL's text input, so that any keyboard layout types what its keys show.
// The codes themselves are the standard PC tables of dos/keycodes.h.
#pragma once

#include <SDL_keyboard.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The code of a key pressed with the modifiers held (SDL_Keymod bits), or nullopt when the key
// gives its character through text input (a plain or shifted character key), has no code in
// the tables (Ctrl+1), or is a key the BIOS does not know. Alt wins over Ctrl, Ctrl over
// Shift. With Num Lock off the keypad's digits are the cursor and editing keys. AltGr
// (KMOD_MODE) with a character key gives none: its character comes as text.
std::optional<uint16_t> BiosKeyForSdlKey(SDL_Keycode key, uint16_t modifiers);

// What the window does itself with a key instead of passing it on.
enum class SdlKeyCommand { None, ToggleFullScreen, Paste };
// F11 (with any modifier) toggles full screen; Ctrl+V and Shift+Ins paste the clipboard.
SdlKeyCommand SdlKeyCommandFor(SDL_Keycode key, uint16_t modifiers);

// The keys that type a text (UTF-8): printable ASCII characters, CR LF / LF / CR as one Enter,
// tab as Tab. Other control characters and every character outside ASCII are dropped.
std::vector<uint16_t> BiosKeysForText(std::string_view utf8);
// The same, but at most `most` keys: how many more the text types is counted in `left_out`.
std::vector<uint16_t> BiosKeysForText(std::string_view utf8, std::size_t most, std::size_t* left_out);

// Follows the stream of key-press and text events and gives each key once. A key press that
// gives a code suppresses the text SDL sends for the same press (X11 sends "a" for Alt+A);
// plain character keys give nothing until their text arrives.
//
// Right Alt is Alt on a US keyboard and AltGr on most others, and SDL reports both the same
// way. Its code is held back until the press's text shows which: the key's own letter (or no
// text at all) means Alt, any other character (AltGr+Q is '@' on a German keyboard) is typed
// instead.
class SdlKeyTranslator {
 public:
  // A key went down: appends what it gives and says whether the window must act on it.
  SdlKeyCommand KeyDown(SDL_Keycode key, uint16_t modifiers, std::vector<uint16_t>& keys);
  // SDL_TEXTINPUT.
  void TextInput(std::string_view utf8, std::vector<uint16_t>& keys);
  // The events waiting have all been handled: a code held back is given now.
  void Flush(std::vector<uint16_t>& keys);

 private:
  bool suppress_text_ = false;
  std::optional<uint16_t> held_code_;
  char held_character_ = 0;
};

}  // namespace host
