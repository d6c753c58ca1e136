/*
 * Translates SDL key presses and typed text into 16-bit BIOS key codes. Table lookups serve named
 * keys and Ctrl or Alt combinations at the press, while ordinary characters wait for the text
 * event. SdlKeyTranslator joins the two events of one press through a held code and a flag that
 * drops unwanted text. KeyDown must come before the text of its press, and Flush after each batch
 * of events, or a held code waits for the next press.
 */
#include "host/window/sdl_keymap.h"

#include <array>
#include <cctype>

#include "dos/keycodes.h"

namespace host {
namespace {

// The SDL keys that are named keys of the BIOS tables, one a line.
struct SdlNamedKey {
  SDL_Keycode sdl;
  dos::NamedKey key;
};
// The size must equal the number of rows: a zeroed spare entry would match SDLK_UNKNOWN, which is
// 0.
constexpr std::array<SdlNamedKey, 29> kNamedKeys = {{
    {SDLK_ESCAPE,    dos::NamedKey::Esc},
    {SDLK_RETURN,    dos::NamedKey::Enter},
    {SDLK_KP_ENTER,  dos::NamedKey::Enter},
    {SDLK_BACKSPACE, dos::NamedKey::Backspace},
    {SDLK_TAB,       dos::NamedKey::Tab},
    {SDLK_UP,        dos::NamedKey::Up},
    {SDLK_DOWN,      dos::NamedKey::Down},
    {SDLK_LEFT,      dos::NamedKey::Left},
    {SDLK_RIGHT,     dos::NamedKey::Right},
    {SDLK_HOME,      dos::NamedKey::Home},
    {SDLK_END,       dos::NamedKey::End},
    {SDLK_PAGEUP,    dos::NamedKey::PgUp},
    {SDLK_PAGEDOWN,  dos::NamedKey::PgDn},
    {SDLK_INSERT,    dos::NamedKey::Ins},
    {SDLK_DELETE,    dos::NamedKey::Del},
    {SDLK_F1,        dos::NamedKey::F1},
    {SDLK_F2,        dos::NamedKey::F2},
    {SDLK_F3,        dos::NamedKey::F3},
    {SDLK_F4,        dos::NamedKey::F4},
    {SDLK_F5,        dos::NamedKey::F5},
    {SDLK_F6,        dos::NamedKey::F6},
    {SDLK_F7,        dos::NamedKey::F7},
    {SDLK_F8,        dos::NamedKey::F8},
    {SDLK_F9,        dos::NamedKey::F9},
    {SDLK_F10,       dos::NamedKey::F10},
    {SDLK_F11,       dos::NamedKey::F11},
    {SDLK_F12,       dos::NamedKey::F12},
    {SDLK_KP_TAB,    dos::NamedKey::Tab},
    {SDLK_KP_BACKSPACE, dos::NamedKey::Backspace},
}};

// The keypad with Num Lock off: the cursor and editing keys printed under its digits.
constexpr std::array<SdlNamedKey, 10> kKeypadKeys = {{
    {SDLK_KP_8,      dos::NamedKey::Up},
    {SDLK_KP_2,      dos::NamedKey::Down},
    {SDLK_KP_4,      dos::NamedKey::Left},
    {SDLK_KP_6,      dos::NamedKey::Right},
    {SDLK_KP_7,      dos::NamedKey::Home},
    {SDLK_KP_1,      dos::NamedKey::End},
    {SDLK_KP_9,      dos::NamedKey::PgUp},
    {SDLK_KP_3,      dos::NamedKey::PgDn},
    {SDLK_KP_0,      dos::NamedKey::Ins},
    {SDLK_KP_PERIOD, dos::NamedKey::Del},
}};

// SDL gives a character key the keycode of the character it types unshifted on the layout.
constexpr SDL_Keycode kFirstCharacterKey = 0x20;
// Printable ASCII only, so the casts of a character key to char below lose nothing.
constexpr SDL_Keycode kLastCharacterKey = 0x7E;

bool IsCharacterKey(SDL_Keycode key) { return key >= kFirstCharacterKey && key <= kLastCharacterKey; }

// The KMOD masks cover the left and right keys alike, so right Alt counts as Alt here; KeyDown
// deals with its double meaning.
dos::KeyModifier ModifierOf(uint16_t modifiers) {
  if (modifiers & KMOD_ALT) return dos::KeyModifier::Alt;
  if (modifiers & KMOD_CTRL) return dos::KeyModifier::Ctrl;
  if (modifiers & KMOD_SHIFT) return dos::KeyModifier::Shift;
  return dos::KeyModifier::None;
}

std::optional<dos::NamedKey> NamedKeyFor(SDL_Keycode key, uint16_t modifiers) {
  for (const SdlNamedKey& row : kNamedKeys) {
    if (row.sdl == key) return row.key;
  }
  // With Num Lock on, the keypad digits match nothing here and lie outside the character range
  // too, so they arrive as text.
  if (!(modifiers & KMOD_NUM)) {
    for (const SdlNamedKey& row : kKeypadKeys) {
      if (row.sdl == key) return row.key;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> BiosKeyForSdlKey(SDL_Keycode key, uint16_t modifiers) {
  const dos::KeyModifier modifier = ModifierOf(modifiers);
  // Named keys are settled before the KMOD_MODE test, so AltGr does not stop a cursor or function
  // key.
  if (std::optional<dos::NamedKey> named = NamedKeyFor(key, modifiers)) return BiosKeyFor(*named, modifier);
  if (!IsCharacterKey(key) || (modifiers & KMOD_MODE)) return std::nullopt;
  // A character key gives a code of its own only with Ctrl or Alt; the tables know which.
  switch (modifier) {
    // The lookup goes by name: Ctrl with the A key asks for "ctrl+a".
    case dos::KeyModifier::Ctrl: return dos::BiosKeyByName(std::string("ctrl+") + static_cast<char>(key));
    case dos::KeyModifier::Alt: return dos::BiosKeyByName(std::string("alt+") + static_cast<char>(key));
    case dos::KeyModifier::None:
    case dos::KeyModifier::Shift: break;
  }
  return std::nullopt;
}

SdlKeyCommand SdlKeyCommandFor(SDL_Keycode key, uint16_t modifiers) {
  // Taken before any code is looked up, so KeyDown never passes F11 on, although the table has a
  // row for it.
  if (key == SDLK_F11) return SdlKeyCommand::ToggleFullScreen;
  const bool alt = modifiers & KMOD_ALT;
  const bool ctrl = modifiers & KMOD_CTRL;
  const bool shift = modifiers & KMOD_SHIFT;
  // Shift is not tested, so Ctrl+Shift+V pastes as well.
  if (key == SDLK_v && ctrl && !alt) return SdlKeyCommand::Paste;
  if (key == SDLK_INSERT && shift && !ctrl && !alt) return SdlKeyCommand::Paste;
  return SdlKeyCommand::None;
}

std::vector<uint16_t> BiosKeysForText(std::string_view utf8) {
  std::size_t left_out = 0;
  // Each byte gives at most one key, so a bound of the text's size is never reached and nothing is
  // left out.
  return BiosKeysForText(utf8, utf8.size(), &left_out);
}

// `left_out` must not be null, as it is written on every call. Counting goes on past the bound:
// "a", CR LF, "b" with `most` 2 gives a and Enter, and 1 left out.
std::vector<uint16_t> BiosKeysForText(std::string_view utf8, std::size_t most, std::size_t* left_out) {
  std::vector<uint16_t> keys;
  std::size_t more = 0;
  auto add = [&](uint16_t code) {
    if (keys.size() < most) {
      keys.push_back(code);
    } else {
      ++more;
    }
  };
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<uint8_t>(utf8[i]);
    if (byte == '\r') {
      add(dos::bios_key::kEnter);
      // Steps over the LF of a CR LF pair, which would otherwise type a second Enter.
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else if (byte == '\n') {
      add(dos::bios_key::kEnter);
    } else if (byte == '\t') {
      add(dos::bios_key::kTab);
    } else if (byte >= 0x20 && byte < 0x7F) {
      add(dos::BiosKeyForChar(static_cast<char>(byte)));
    }
    // Everything else is dropped: the other control characters, DEL, and every byte of a
    // character outside ASCII (all of them are 0x80 or above in UTF-8).
  }
  *left_out = more;
  return keys;
}

SdlKeyCommand SdlKeyTranslator::KeyDown(SDL_Keycode key, uint16_t modifiers,
                                        std::vector<uint16_t>& keys) {
  // A code still held back belongs to the press before this one.
  Flush(keys);
  // Must follow Flush, which sets the flag when it gives a code; the other order would swallow
  // this press's own text.
  suppress_text_ = false;
  const SdlKeyCommand command = SdlKeyCommandFor(key, modifiers);
  if (command != SdlKeyCommand::None) {
    suppress_text_ = true;
    return command;
  }
  const std::optional<uint16_t> code = BiosKeyForSdlKey(key, modifiers);
  // Left Alt or Ctrl held as well rules out the wait for text, and the code is then given at once.
  const bool right_alt_only = (modifiers & KMOD_RALT) && !(modifiers & (KMOD_LALT | KMOD_CTRL));
  // Plain, shifted and right Alt presses without a code leave the flag clear, so their text still
  // gets through.
  if (!code) {
    // Ctrl or left Alt with a key that has no code types nothing on a PC.
    if (modifiers & (KMOD_CTRL | KMOD_LALT)) suppress_text_ = true;
    return SdlKeyCommand::None;
  }
  // Only character keys are held: a named key with right Alt has no text that could change its
  // meaning.
  if (IsCharacterKey(key) && right_alt_only) {
    held_code_ = code;
    held_character_ = static_cast<char>(key);
    return SdlKeyCommand::None;
  }
  keys.push_back(*code);
  suppress_text_ = true;
  return SdlKeyCommand::None;
}

void SdlKeyTranslator::TextInput(std::string_view utf8, std::vector<uint16_t>& keys) {
  if (held_code_) {
    // Case is ignored because Shift or Caps Lock turns the key's "a" into "A". A character outside
    // ASCII takes more than one byte and so never matches.
    const bool own_character =
        utf8.size() == 1 && std::tolower(static_cast<unsigned char>(utf8[0])) ==
                                std::tolower(static_cast<unsigned char>(held_character_));
    if (own_character) {
      keys.push_back(*held_code_);
      suppress_text_ = true;
    } else {
      // AltGr: the character is what the operator meant.
      std::vector<uint16_t> typed = BiosKeysForText(utf8);
      keys.insert(keys.end(), typed.begin(), typed.end());
    }
    // Cleared whichever way it went: a held Alt+Q answered by "@" types only the "@", and Flush
    // must not add the code later.
    held_code_.reset();
    return;
  }
  if (suppress_text_) return;
  std::vector<uint16_t> typed = BiosKeysForText(utf8);
  keys.insert(keys.end(), typed.begin(), typed.end());
}

void SdlKeyTranslator::Flush(std::vector<uint16_t>& keys) {
  if (!held_code_) return;
  keys.push_back(*held_code_);
  held_code_.reset();
  // Text that arrives late for this press is dropped, or the key would be given twice.
  suppress_text_ = true;
}

}  // namespace host
