#include "host/window/sdl_keymap.h"

#include <array>
#include <cctype>

#include "dos/keycodes.h"

namespace machine {
namespace {

// The SDL keys that are named keys of the BIOS tables, one a line.
struct SdlNamedKey {
  SDL_Keycode sdl;
  NamedKey key;
};
constexpr std::array<SdlNamedKey, 29> kNamedKeys = {{
    {SDLK_ESCAPE,    NamedKey::Esc},
    {SDLK_RETURN,    NamedKey::Enter},
    {SDLK_KP_ENTER,  NamedKey::Enter},
    {SDLK_BACKSPACE, NamedKey::Backspace},
    {SDLK_TAB,       NamedKey::Tab},
    {SDLK_UP,        NamedKey::Up},
    {SDLK_DOWN,      NamedKey::Down},
    {SDLK_LEFT,      NamedKey::Left},
    {SDLK_RIGHT,     NamedKey::Right},
    {SDLK_HOME,      NamedKey::Home},
    {SDLK_END,       NamedKey::End},
    {SDLK_PAGEUP,    NamedKey::PgUp},
    {SDLK_PAGEDOWN,  NamedKey::PgDn},
    {SDLK_INSERT,    NamedKey::Ins},
    {SDLK_DELETE,    NamedKey::Del},
    {SDLK_F1,        NamedKey::F1},
    {SDLK_F2,        NamedKey::F2},
    {SDLK_F3,        NamedKey::F3},
    {SDLK_F4,        NamedKey::F4},
    {SDLK_F5,        NamedKey::F5},
    {SDLK_F6,        NamedKey::F6},
    {SDLK_F7,        NamedKey::F7},
    {SDLK_F8,        NamedKey::F8},
    {SDLK_F9,        NamedKey::F9},
    {SDLK_F10,       NamedKey::F10},
    {SDLK_F11,       NamedKey::F11},
    {SDLK_F12,       NamedKey::F12},
    {SDLK_KP_TAB,    NamedKey::Tab},
    {SDLK_KP_BACKSPACE, NamedKey::Backspace},
}};

// The keypad with Num Lock off: the cursor and editing keys printed under its digits.
constexpr std::array<SdlNamedKey, 10> kKeypadKeys = {{
    {SDLK_KP_8,      NamedKey::Up},
    {SDLK_KP_2,      NamedKey::Down},
    {SDLK_KP_4,      NamedKey::Left},
    {SDLK_KP_6,      NamedKey::Right},
    {SDLK_KP_7,      NamedKey::Home},
    {SDLK_KP_1,      NamedKey::End},
    {SDLK_KP_9,      NamedKey::PgUp},
    {SDLK_KP_3,      NamedKey::PgDn},
    {SDLK_KP_0,      NamedKey::Ins},
    {SDLK_KP_PERIOD, NamedKey::Del},
}};

// SDL gives a character key the keycode of the character it types unshifted on the layout.
constexpr SDL_Keycode kFirstCharacterKey = 0x20;
constexpr SDL_Keycode kLastCharacterKey = 0x7E;

bool IsCharacterKey(SDL_Keycode key) { return key >= kFirstCharacterKey && key <= kLastCharacterKey; }

KeyModifier ModifierOf(uint16_t modifiers) {
  if (modifiers & KMOD_ALT) return KeyModifier::Alt;
  if (modifiers & KMOD_CTRL) return KeyModifier::Ctrl;
  if (modifiers & KMOD_SHIFT) return KeyModifier::Shift;
  return KeyModifier::None;
}

std::optional<NamedKey> NamedKeyFor(SDL_Keycode key, uint16_t modifiers) {
  for (const SdlNamedKey& row : kNamedKeys) {
    if (row.sdl == key) return row.key;
  }
  if (!(modifiers & KMOD_NUM)) {
    for (const SdlNamedKey& row : kKeypadKeys) {
      if (row.sdl == key) return row.key;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> BiosKeyForSdlKey(SDL_Keycode key, uint16_t modifiers) {
  const KeyModifier modifier = ModifierOf(modifiers);
  if (std::optional<NamedKey> named = NamedKeyFor(key, modifiers)) return BiosKeyFor(*named, modifier);
  if (!IsCharacterKey(key) || (modifiers & KMOD_MODE)) return std::nullopt;
  // A character key gives a code of its own only with Ctrl or Alt; the tables know which.
  switch (modifier) {
    case KeyModifier::Ctrl: return BiosKeyByName(std::string("ctrl+") + static_cast<char>(key));
    case KeyModifier::Alt: return BiosKeyByName(std::string("alt+") + static_cast<char>(key));
    case KeyModifier::None:
    case KeyModifier::Shift: break;
  }
  return std::nullopt;
}

SdlKeyCommand SdlKeyCommandFor(SDL_Keycode key, uint16_t modifiers) {
  if (key == SDLK_F11) return SdlKeyCommand::ToggleFullScreen;
  const bool alt = modifiers & KMOD_ALT;
  const bool ctrl = modifiers & KMOD_CTRL;
  const bool shift = modifiers & KMOD_SHIFT;
  if (key == SDLK_v && ctrl && !alt) return SdlKeyCommand::Paste;
  if (key == SDLK_INSERT && shift && !ctrl && !alt) return SdlKeyCommand::Paste;
  return SdlKeyCommand::None;
}

std::vector<uint16_t> BiosKeysForText(std::string_view utf8) {
  std::size_t left_out = 0;
  return BiosKeysForText(utf8, utf8.size(), &left_out);
}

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
      add(bios_key::kEnter);
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else if (byte == '\n') {
      add(bios_key::kEnter);
    } else if (byte == '\t') {
      add(bios_key::kTab);
    } else if (byte >= 0x20 && byte < 0x7F) {
      add(BiosKeyForChar(static_cast<char>(byte)));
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
  suppress_text_ = false;
  const SdlKeyCommand command = SdlKeyCommandFor(key, modifiers);
  if (command != SdlKeyCommand::None) {
    suppress_text_ = true;
    return command;
  }
  const std::optional<uint16_t> code = BiosKeyForSdlKey(key, modifiers);
  const bool right_alt_only = (modifiers & KMOD_RALT) && !(modifiers & (KMOD_LALT | KMOD_CTRL));
  if (!code) {
    // Ctrl or left Alt with a key that has no code types nothing on a PC.
    if (modifiers & (KMOD_CTRL | KMOD_LALT)) suppress_text_ = true;
    return SdlKeyCommand::None;
  }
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
  suppress_text_ = true;
}

}  // namespace machine
