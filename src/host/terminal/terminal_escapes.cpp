#include "host/terminal/terminal_escapes.h"

#include <optional>
#include <string_view>

#include "host/terminal/terminal_charset.h"
#include "dos/keycodes.h"

namespace host {
namespace {

constexpr uint8_t kEscByte = 0x1B;
constexpr uint8_t kDelByte = 0x7F;
constexpr std::size_t kMaxParameterBytes = 16;

// xterm's modifier parameter is 1 + (Shift 1 | Alt 2 | Ctrl 4 | Meta 8). The BIOS gives one
// code per key press, Alt before Ctrl before Shift.
dos::KeyModifier ModifierFromParameter(int parameter) {
  int bits = parameter - 1;
  if (bits <= 0) return dos::KeyModifier::None;
  if (bits & (2 | 8)) return dos::KeyModifier::Alt;
  if (bits & 4) return dos::KeyModifier::Ctrl;
  if (bits & 1) return dos::KeyModifier::Shift;
  return dos::KeyModifier::None;
}

// Numbers of "ESC [ n ~" (VT220 and xterm; 11..15 are rxvt's and old xterm's F1..F5).
std::optional<dos::NamedKey> TildeKey(int number) {
  switch (number) {
    case 1: case 7: return dos::NamedKey::Home;
    case 2: return dos::NamedKey::Ins;
    case 3: return dos::NamedKey::Del;
    case 4: case 8: return dos::NamedKey::End;
    case 5: return dos::NamedKey::PgUp;
    case 6: return dos::NamedKey::PgDn;
    case 11: return dos::NamedKey::F1;
    case 12: return dos::NamedKey::F2;
    case 13: return dos::NamedKey::F3;
    case 14: return dos::NamedKey::F4;
    case 15: return dos::NamedKey::F5;
    case 17: return dos::NamedKey::F6;
    case 18: return dos::NamedKey::F7;
    case 19: return dos::NamedKey::F8;
    case 20: return dos::NamedKey::F9;
    case 21: return dos::NamedKey::F10;
    case 23: return dos::NamedKey::F11;
    case 24: return dos::NamedKey::F12;
    default: return std::nullopt;
  }
}

// Final letters shared by "ESC [" and "ESC O" forms.
std::optional<dos::NamedKey> LetterKey(char final_byte) {
  switch (final_byte) {
    case 'A': return dos::NamedKey::Up;
    case 'B': return dos::NamedKey::Down;
    case 'C': return dos::NamedKey::Right;
    case 'D': return dos::NamedKey::Left;
    case 'H': return dos::NamedKey::Home;
    case 'F': return dos::NamedKey::End;
    case 'P': return dos::NamedKey::F1;
    case 'Q': return dos::NamedKey::F2;
    case 'R': return dos::NamedKey::F3;
    case 'S': return dos::NamedKey::F4;
    default: return std::nullopt;
  }
}

// The keypad in application mode ("ESC O p" is 0 and so on).
std::optional<char> KeypadCharacter(char final_byte) {
  constexpr std::string_view kFinals = "pqrstuvwxyjkmnoX";
  constexpr std::string_view kCharacters = "0123456789*+-./=";
  std::size_t at = kFinals.find(final_byte);
  if (at == std::string_view::npos) return std::nullopt;
  return kCharacters[at];
}

// The Alt form of a character key, for ESC followed by that character.
std::optional<uint16_t> AltKeyFor(uint8_t byte) {
  if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
  return dos::BiosKeyByName(std::string("Alt+") + static_cast<char>(byte));
}

// Splits "1;5" into numbers; an empty field is 1, the terminals' default. nullopt for the
// private forms ("?", "<", ">", "="), which are replies and mouse reports, not keys.
std::optional<std::vector<int>> SplitParameters(const std::string& text) {
  std::vector<int> numbers;
  int value = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
      if (value > 9999) return std::nullopt;
    } else if (c == ';') {
      numbers.push_back(value < 0 ? 1 : value);
      value = -1;
    } else {
      return std::nullopt;
    }
  }
  if (value >= 0 || !numbers.empty()) numbers.push_back(value < 0 ? 1 : value);
  return numbers;
}

}  // namespace

void TerminalDecoder::Ground(uint8_t byte, std::vector<uint16_t>& keys) {
  if (byte == kEscByte) {
    state_ = State::Escape;
  } else if (byte == kDelByte || byte == '\b') {
    keys.push_back(dos::bios_key::kBackspace);
  } else if (byte == '\r' || byte == '\n') {
    keys.push_back(dos::bios_key::kEnter);
  } else if (byte < 0x80) {
    keys.push_back(dos::BiosKeyForChar(static_cast<char>(byte)));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    code_point_ = byte & (0x3F >> utf8_left_);
    state_ = State::Utf8;
  }
  // Any other byte cannot start a character and is dropped.
}

void TerminalDecoder::KeepParameter(char byte) {
  // Past the longest key's parameters the sequence is still read to its end, but as one that
  // is no key: its bytes never become keys of their own, and it takes no more memory.
  if (parameters_.size() < kMaxParameterBytes) {
    parameters_.push_back(byte);
  } else {
    parameters_.back() = '!';
  }
}

void TerminalDecoder::Feed(uint8_t byte, std::vector<uint16_t>& keys) {
  switch (state_) {
    case State::Ground:
      Ground(byte, keys);
      return;
    case State::Escape:
      state_ = State::Ground;
      if (byte == '[') {
        state_ = State::Csi;
        parameters_.clear();
        alt_ = false;
      } else if (byte == 'O') {
        state_ = State::Ss3;
        parameters_.clear();
        alt_ = false;
      } else if (byte == kEscByte) {
        // Esc, or rxvt's Alt before a sequence: the next byte tells.
        state_ = State::EscapeEscape;
      } else if (byte == kDelByte || byte == '\b') {
        keys.push_back(BiosKeyFor(dos::NamedKey::Backspace, dos::KeyModifier::Alt));
      } else if (byte == '\r') {
        keys.push_back(BiosKeyFor(dos::NamedKey::Enter, dos::KeyModifier::Alt));
      } else if (byte == '\t') {
        keys.push_back(BiosKeyFor(dos::NamedKey::Tab, dos::KeyModifier::Alt));
      } else if (std::optional<uint16_t> alt = AltKeyFor(byte)) {
        // Terminals send Alt+key as ESC and the key.
        keys.push_back(*alt);
      } else {
        keys.push_back(dos::bios_key::kEsc);
        Ground(byte, keys);
      }
      return;
    case State::EscapeEscape:
      if (byte == '[' || byte == 'O') {
        state_ = byte == '[' ? State::Csi : State::Ss3;
        parameters_.clear();
        alt_ = true;
        return;
      }
      keys.push_back(dos::bios_key::kEsc);
      state_ = State::Escape;
      Feed(byte, keys);
      return;
    case State::Csi:
      if (byte == '[' && parameters_.empty()) {
        state_ = State::LinuxFunction;
      } else if (byte == 'M' && parameters_.empty()) {
        // The older mouse report: three bytes of button, column and row follow.
        state_ = State::OldMouse;
        old_mouse_bytes_ = 0;
      } else if (byte >= 0x30 && byte <= 0x3F) {
        KeepParameter(static_cast<char>(byte));
      } else if ((byte >= 0x40 && byte <= 0x7E) || byte == '$') {
        // '$' is an intermediate byte elsewhere, but rxvt ends its Shift forms with it.
        Finish(byte, keys);
      } else if (byte >= 0x20 && byte <= 0x2F) {
        KeepParameter('!');  // an intermediate: a sequence that is no key
      } else {
        state_ = State::Ground;
        Ground(byte, keys);
      }
      return;
    case State::Ss3:
      if (byte >= 0x30 && byte <= 0x3F) {
        KeepParameter(static_cast<char>(byte));
      } else if (byte >= 0x40 && byte <= 0x7E) {
        Finish(byte, keys);
      } else {
        state_ = State::Ground;
        Ground(byte, keys);
      }
      return;
    case State::LinuxFunction:
      // The Linux console sends F1..F5 as ESC [ [ A .. ESC [ [ E.
      state_ = State::Ground;
      if (byte >= 'A' && byte <= 'E') {
        keys.push_back(BiosKeyFor(static_cast<dos::NamedKey>(static_cast<int>(dos::NamedKey::F1) + (byte - 'A')),
                                  dos::KeyModifier::None));
      } else {
        Ground(byte, keys);
      }
      return;
    case State::OldMouse:
      old_mouse_[old_mouse_bytes_++] = byte;
      if (old_mouse_bytes_ == 3) {
        state_ = State::Ground;
        // Each a value plus 32; a byte below that is no report.
        if (old_mouse_[0] >= 32 && old_mouse_[1] > 32 && old_mouse_[2] > 32) {
          const int code = old_mouse_[0] - 32;
          MouseReport report;
          report.release = (code & 3) == 3 && (code & 64) == 0;
          report.button = report.release ? 0 : (code & 3) | (code & (64 | 128));
          report.motion = (code & 32) != 0;
          report.column = old_mouse_[1] - 33;
          report.row = old_mouse_[2] - 33;
          AddMouse(report);
        }
      }
      return;
    case State::Utf8:
      if ((byte & 0xC0) != 0x80) {
        state_ = State::Ground;
        Ground(byte, keys);
        return;
      }
      code_point_ = (code_point_ << 6) | (byte & 0x3F);
      if (--utf8_left_ == 0) {
        state_ = State::Ground;
        if (std::optional<uint8_t> cp437 = Cp437ByteFor(code_point_)) {
          keys.push_back(dos::BiosKeyForChar(static_cast<char>(*cp437)));
        }
      }
      return;
  }
}

void TerminalDecoder::AddMouse(const MouseReport& report) {
  if (mouse_.size() < kMaxMouseReports) mouse_.push_back(report);
}

void TerminalDecoder::TakeMouse(std::vector<MouseReport>& reports) {
  reports.insert(reports.end(), mouse_.begin(), mouse_.end());
  mouse_.clear();
}

void TerminalDecoder::Finish(uint8_t final_byte, std::vector<uint16_t>& keys) {
  const bool ss3 = state_ == State::Ss3;
  state_ = State::Ground;
  const bool alt = alt_;
  alt_ = false;
  if (!ss3 && !parameters_.empty() && parameters_[0] == '<') {
    // An SGR mouse report: "< button ; column ; row" and M (pressed, moved) or m (released).
    // Every field given: an empty one is no default here, but a report cut short.
    const std::string fields = parameters_.substr(1);
    const bool whole = !fields.empty() && fields.front() != ';' && fields.back() != ';' &&
                       fields.find(";;") == std::string::npos;
    std::optional<std::vector<int>> numbers = SplitParameters(fields);
    if ((final_byte == 'M' || final_byte == 'm') && whole && numbers && numbers->size() == 3 && (*numbers)[1] >= 1 &&
        (*numbers)[2] >= 1) {
      const int code = (*numbers)[0];
      MouseReport report;
      report.release = final_byte == 'm';
      report.button = (code & 3) | (code & (64 | 128));
      report.motion = (code & 32) != 0;
      report.column = (*numbers)[1] - 1;
      report.row = (*numbers)[2] - 1;
      AddMouse(report);
    }
    return;
  }
  std::optional<std::vector<int>> parameters = SplitParameters(parameters_);
  if (!parameters) return;
  const std::vector<int>& p = *parameters;
  const char final_char = static_cast<char>(final_byte);

  // rxvt's arrows: Ctrl with ESC O and a small letter, Shift with ESC [ and one.
  if (final_char >= 'a' && final_char <= 'd' && p.empty()) {
    if (std::optional<dos::NamedKey> key = LetterKey(static_cast<char>(final_char - 'a' + 'A'))) {
      keys.push_back(BiosKeyFor(*key, alt ? dos::KeyModifier::Alt : ss3 ? dos::KeyModifier::Ctrl : dos::KeyModifier::Shift));
      return;
    }
  }
  auto with_alt = [alt](dos::KeyModifier modifier) { return alt ? dos::KeyModifier::Alt : modifier; };
  if (ss3) {
    // Some terminals put the modifier between O and the letter: ESC O 5 P.
    dos::KeyModifier modifier = with_alt(p.empty() ? dos::KeyModifier::None : ModifierFromParameter(p.back()));
    if (std::optional<dos::NamedKey> key = LetterKey(final_char)) {
      keys.push_back(BiosKeyFor(*key, modifier));
    } else if (final_char == 'M') {
      keys.push_back(dos::bios_key::kEnter);
    } else if (std::optional<char> c = KeypadCharacter(final_char)) {
      keys.push_back(dos::BiosKeyForChar(*c));
    }
    return;
  }

  if (final_char == 'Z') {
    keys.push_back(dos::bios_key::kShiftTab);
    return;
  }
  if (final_char == '~' || final_char == '$' || final_char == '^' || final_char == '@') {
    if (p.empty()) return;
    std::optional<dos::NamedKey> key = TildeKey(p[0]);
    if (!key) return;
    dos::KeyModifier modifier = p.size() >= 2 ? ModifierFromParameter(p[1]) : dos::KeyModifier::None;
    // rxvt marks Shift with '$', Ctrl with '^' and both with '@'.
    if (final_char == '$') modifier = dos::KeyModifier::Shift;
    if (final_char == '^' || final_char == '@') modifier = dos::KeyModifier::Ctrl;
    keys.push_back(BiosKeyFor(*key, with_alt(modifier)));
    return;
  }
  if (std::optional<dos::NamedKey> key = LetterKey(final_char)) {
    dos::KeyModifier modifier = p.size() >= 2 ? ModifierFromParameter(p[1]) : dos::KeyModifier::None;
    keys.push_back(BiosKeyFor(*key, with_alt(modifier)));
  }
}

void TerminalDecoder::Flush(std::vector<uint16_t>& keys) {
  // ESC [ and ESC O alone are what Alt+[ and Alt+O send.
  if (state_ == State::Escape) {
    keys.push_back(dos::bios_key::kEsc);
  } else if (state_ == State::EscapeEscape) {
    // Two Escs: the first now, the second after another wait, as two presses come. Given at
    // once, the program could take the first and lose the second while it changes screens.
    keys.push_back(dos::bios_key::kEsc);
    state_ = State::Escape;
    alt_ = false;
    return;
  } else if ((state_ == State::Csi || state_ == State::Ss3) && parameters_.empty()) {
    if (alt_) keys.push_back(dos::bios_key::kEsc);
    keys.push_back(*dos::BiosKeyByName(state_ == State::Csi ? "Alt+[" : "Alt+O"));
  }
  alt_ = false;
  // A mouse report broken off is given up: its bytes are no keys.
  state_ = State::Ground;
}

}  // namespace host
