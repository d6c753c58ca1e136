#include "host/window/sdl_keymap.h"

#include <array>
#include <cctype>

#include "dos/keycodes.h"

namespace host {
namespace {

// The SDL keys that are named keys of the BIOS tables, one a line.
struct SdlNamedKey {
  SDL_Keycode sdl;
  machine::NamedKey key;
};
constexpr std::array<SdlNamedKey, 29> kNamedKeys = {{
    {SDLK_ESCAPE,    machine::NamedKey::Esc},
    {SDLK_RETURN,    machine::NamedKey::Enter},
    {SDLK_KP_ENTER,  machine::NamedKey::Enter},
    {SDLK_BACKSPACE, machine::NamedKey::Backspace},
    {SDLK_TAB,       machine::NamedKey::Tab},
    {SDLK_UP,        machine::NamedKey::Up},
    {SDLK_DOWN,      machine::NamedKey::Down},
    {SDLK_LEFT,      machine::NamedKey::Left},
    {SDLK_RIGHT,     machine::NamedKey::Right},
    {SDLK_HOME,      machine::NamedKey::Home},
    {SDLK_END,       machine::NamedKey::End},
    {SDLK_PAGEUP,    machine::NamedKey::PgUp},
    {SDLK_PAGEDOWN,  machine::NamedKey::PgDn},
    {SDLK_INSERT,    machine::NamedKey::Ins},
    {SDLK_DELETE,    machine::NamedKey::Del},
    {SDLK_F1,        machine::NamedKey::F1},
    {SDLK_F2,        machine::NamedKey::F2},
    {SDLK_F3,        machine::NamedKey::F3},
    {SDLK_F4,        machine::NamedKey::F4},
    {SDLK_F5,        machine::NamedKey::F5},
    {SDLK_F6,        machine::NamedKey::F6},
    {SDLK_F7,        machine::NamedKey::F7},
    {SDLK_F8,        machine::NamedKey::F8},
    {SDLK_F9,        machine::NamedKey::F9},
    {SDLK_F10,       machine::NamedKey::F10},
    {SDLK_F11,       machine::NamedKey::F11},
    {SDLK_F12,       machine::NamedKey::F12},
    {SDLK_KP_TAB,    machine::NamedKey::Tab},
    {SDLK_KP_BACKSPACE, machine::NamedKey::Backspace},
}};

// The keypad with Num Lock off: the cursor and editing keys printed under its digits.
constexpr std::array<SdlNamedKey, 10> kKeypadKeys = {{
    {SDLK_KP_8,      machine::NamedKey::Up},
    {SDLK_KP_2,      machine::NamedKey::Down},
    {SDLK_KP_4,      machine::NamedKey::Left},
    {SDLK_KP_6,      machine::NamedKey::Right},
    {SDLK_KP_7,      machine::NamedKey::Home},
    {SDLK_KP_1,      machine::NamedKey::End},
    {SDLK_KP_9,      machine::NamedKey::PgUp},
    {SDLK_KP_3,      machine::NamedKey::PgDn},
    {SDLK_KP_0,      machine::NamedKey::Ins},
    {SDLK_KP_PERIOD, machine::NamedKey::Del},
}};

// SDL gives a character key the keycode of the character it types unshifted on the layout.
constexpr SDL_Keycode kFirstCharacterKey = 0x20;
constexpr SDL_Keycode kLastCharacterKey = 0x7E;

bool IsCharacterKey(SDL_Keycode key) { return key >= kFirstCharacterKey && key <= kLastCharacterKey; }

machine::KeyModifier ModifierOf(uint16_t modifiers) {
  if (modifiers & KMOD_ALT) return machine::KeyModifier::Alt;
  if (modifiers & KMOD_CTRL) return machine::KeyModifier::Ctrl;
  if (modifiers & KMOD_SHIFT) return machine::KeyModifier::Shift;
  return machine::KeyModifier::None;
}

std::optional<machine::NamedKey> NamedKeyFor(SDL_Keycode key, uint16_t modifiers) {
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
  const machine::KeyModifier modifier = ModifierOf(modifiers);
  if (std::optional<machine::NamedKey> named = NamedKeyFor(key, modifiers)) return BiosKeyFor(*named, modifier);
  if (!IsCharacterKey(key) || (modifiers & KMOD_MODE)) return std::nullopt;
  // A character key gives a code of its own only with Ctrl or Alt; the tables know which.
  switch (modifier) {
    case machine::KeyModifier::Ctrl: return machine::BiosKeyByName(std::string("ctrl+") + static_cast<char>(key));
    case machine::KeyModifier::Alt: return machine::BiosKeyByName(std::string("alt+") + static_cast<char>(key));
    case machine::KeyModifier::None:
    case machine::KeyModifier::Shift: break;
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
      add(machine::bios_key::kEnter);
      if (i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else if (byte == '\n') {
      add(machine::bios_key::kEnter);
    } else if (byte == '\t') {
      add(machine::bios_key::kTab);
    } else if (byte >= 0x20 && byte < 0x7F) {
      add(machine::BiosKeyForChar(static_cast<char>(byte)));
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

}  // namespace host
