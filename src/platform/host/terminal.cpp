#include "platform/host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/keycodes.h"

namespace machine {
namespace {

// ---- Code page 437 ----------------------------------------------------------------------------

// What each byte of the text screen shows, as Unicode: the graphic forms of the control
// codes, ASCII, then the accented letters, box drawing, Greek and mathematical signs.
constexpr std::array<char16_t, 256> kCp437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// The byte 0x80..0xFF that shows this character, if any.
std::optional<uint8_t> Cp437HighByteFor(char32_t code_point) {
  for (int byte = 0x80; byte < 0x100; ++byte) {
    if (kCp437[static_cast<std::size_t>(byte)] == code_point) return static_cast<uint8_t>(byte);
  }
  return std::nullopt;
}

// ---- Terminal escape sequences ----------------------------------------------------------------

constexpr uint8_t kEscByte = 0x1B;
constexpr uint8_t kDelByte = 0x7F;
constexpr std::size_t kMaxParameterBytes = 16;

// xterm's modifier parameter is 1 + (Shift 1 | Alt 2 | Ctrl 4 | Meta 8). The BIOS gives one
// code per key press, Alt before Ctrl before Shift.
KeyModifier ModifierFromParameter(int parameter) {
  int bits = parameter - 1;
  if (bits <= 0) return KeyModifier::None;
  if (bits & (2 | 8)) return KeyModifier::Alt;
  if (bits & 4) return KeyModifier::Ctrl;
  if (bits & 1) return KeyModifier::Shift;
  return KeyModifier::None;
}

// Numbers of "ESC [ n ~" (VT220 and xterm; 11..15 are rxvt's and old xterm's F1..F5).
std::optional<NamedKey> TildeKey(int number) {
  switch (number) {
    case 1: case 7: return NamedKey::Home;
    case 2: return NamedKey::Ins;
    case 3: return NamedKey::Del;
    case 4: case 8: return NamedKey::End;
    case 5: return NamedKey::PgUp;
    case 6: return NamedKey::PgDn;
    case 11: return NamedKey::F1;
    case 12: return NamedKey::F2;
    case 13: return NamedKey::F3;
    case 14: return NamedKey::F4;
    case 15: return NamedKey::F5;
    case 17: return NamedKey::F6;
    case 18: return NamedKey::F7;
    case 19: return NamedKey::F8;
    case 20: return NamedKey::F9;
    case 21: return NamedKey::F10;
    case 23: return NamedKey::F11;
    case 24: return NamedKey::F12;
    default: return std::nullopt;
  }
}

// Final letters shared by "ESC [" and "ESC O" forms.
std::optional<NamedKey> LetterKey(char final_byte) {
  switch (final_byte) {
    case 'A': return NamedKey::Up;
    case 'B': return NamedKey::Down;
    case 'C': return NamedKey::Right;
    case 'D': return NamedKey::Left;
    case 'H': return NamedKey::Home;
    case 'F': return NamedKey::End;
    case 'P': return NamedKey::F1;
    case 'Q': return NamedKey::F2;
    case 'R': return NamedKey::F3;
    case 'S': return NamedKey::F4;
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
  return BiosKeyByName(std::string("Alt+") + static_cast<char>(byte));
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

// ---- Saved terminal state, for RestoreTerminal() -----------------------------------------------

// What standard error says while the screen holds it, kept to be written out at the end: a
// fixed buffer with one writer, so that a signal handler can write it too.
constexpr std::size_t kKeptMessageBytes = 16384;

struct SavedTerminal {
  std::atomic<bool> raw{false};
  int fd = -1;
  termios settings{};
  termios raw_settings{};
  // Set while a stop has given the terminal back: what to take again when the run goes on.
  std::atomic<bool> suspended_raw{false};
  std::atomic<bool> suspended_screen{false};
  // Bumped when the terminal's picture was lost (a stop) and must be drawn anew whole.
  std::atomic<uint32_t> repaints{0};
  std::atomic<bool> alternate_screen{false};
  int screen_fd = -1;
  std::atomic<int> real_stderr{-1};  // standard error's own file, while it is taken
  char kept[kKeptMessageBytes] = {};
  std::atomic<std::size_t> kept_bytes{0};
};
SavedTerminal saved_terminal;

// The alternate screen, without the cursor and without wrapping at the right edge: a row that
// is cut off stays on its row.
constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h\x1b[?7l\x1b[?25l\x1b[H\x1b[2J";
constexpr std::string_view kLeaveAlternateScreen = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that takes nothing is not waited for
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Puts standard error back on its own file and writes there what it said meanwhile. Only
// system calls.
void GiveBackStandardError() {
  const int real = saved_terminal.real_stderr.exchange(-1);
  if (real < 0) return;
  ::dup2(real, STDERR_FILENO);
  ::close(real);
  const std::size_t bytes = saved_terminal.kept_bytes.load(std::memory_order_acquire);
  WriteAll(STDERR_FILENO, std::string_view(saved_terminal.kept, bytes));
}

}  // namespace

// ---- TerminalDecoder ---------------------------------------------------------------------------

void TerminalDecoder::Ground(uint8_t byte, std::vector<uint16_t>& keys) {
  if (byte == kEscByte) {
    state_ = State::Escape;
  } else if (byte == kDelByte || byte == '\b') {
    keys.push_back(bios_key::kBackspace);
  } else if (byte == '\r' || byte == '\n') {
    keys.push_back(bios_key::kEnter);
  } else if (byte < 0x80) {
    keys.push_back(BiosKeyForChar(static_cast<char>(byte)));
  } else if (byte >= 0xC2 && byte <= 0xF4) {
    utf8_left_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
    code_point_ = byte & (0x3F >> utf8_left_);
    state_ = State::Utf8;
  }
  // Any other byte cannot start a character and is dropped.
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
      } else if (byte == 'O') {
        state_ = State::Ss3;
        parameters_.clear();
      } else if (byte == kEscByte) {
        keys.push_back(bios_key::kEsc);
        state_ = State::Escape;
      } else if (byte == kDelByte || byte == '\b') {
        keys.push_back(BiosKeyFor(NamedKey::Backspace, KeyModifier::Alt));
      } else if (byte == '\r') {
        keys.push_back(BiosKeyFor(NamedKey::Enter, KeyModifier::Alt));
      } else if (byte == '\t') {
        keys.push_back(BiosKeyFor(NamedKey::Tab, KeyModifier::Alt));
      } else if (std::optional<uint16_t> alt = AltKeyFor(byte)) {
        // Terminals send Alt+key as ESC and the key.
        keys.push_back(*alt);
      } else {
        keys.push_back(bios_key::kEsc);
        Ground(byte, keys);
      }
      return;
    case State::Csi:
      if (byte == '[' && parameters_.empty()) {
        state_ = State::LinuxFunction;
      } else if (byte >= 0x30 && byte <= 0x3F && parameters_.size() < kMaxParameterBytes) {
        parameters_.push_back(static_cast<char>(byte));
      } else if ((byte >= 0x40 && byte <= 0x7E) || byte == '$') {
        // '$' is an intermediate byte elsewhere, but rxvt ends its Shift forms with it.
        Finish(byte, keys);
      } else if (byte >= 0x20 && byte <= 0x2F) {
        parameters_.push_back('!');  // an intermediate: a sequence that is no key
      } else {
        state_ = State::Ground;
        Ground(byte, keys);
      }
      return;
    case State::Ss3:
      if (byte >= 0x30 && byte <= 0x3F && parameters_.size() < kMaxParameterBytes) {
        parameters_.push_back(static_cast<char>(byte));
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
        keys.push_back(BiosKeyFor(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + (byte - 'A')),
                                  KeyModifier::None));
      } else {
        Ground(byte, keys);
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
        if (std::optional<uint8_t> cp437 = Cp437HighByteFor(code_point_)) {
          keys.push_back(BiosKeyForChar(static_cast<char>(*cp437)));
        }
      }
      return;
  }
}

void TerminalDecoder::Finish(uint8_t final_byte, std::vector<uint16_t>& keys) {
  const bool ss3 = state_ == State::Ss3;
  state_ = State::Ground;
  std::optional<std::vector<int>> parameters = SplitParameters(parameters_);
  if (!parameters) return;
  const std::vector<int>& p = *parameters;
  const char final_char = static_cast<char>(final_byte);

  if (ss3) {
    // Some terminals put the modifier between O and the letter: ESC O 5 P.
    KeyModifier modifier = p.empty() ? KeyModifier::None : ModifierFromParameter(p.back());
    if (std::optional<NamedKey> key = LetterKey(final_char)) {
      keys.push_back(BiosKeyFor(*key, modifier));
    } else if (final_char == 'M') {
      keys.push_back(bios_key::kEnter);
    } else if (std::optional<char> c = KeypadCharacter(final_char)) {
      keys.push_back(BiosKeyForChar(*c));
    }
    return;
  }

  if (final_char == 'Z') {
    keys.push_back(bios_key::kShiftTab);
    return;
  }
  if (final_char == '~' || final_char == '$' || final_char == '^' || final_char == '@') {
    if (p.empty()) return;
    std::optional<NamedKey> key = TildeKey(p[0]);
    if (!key) return;
    KeyModifier modifier = p.size() >= 2 ? ModifierFromParameter(p[1]) : KeyModifier::None;
    // rxvt marks Shift with '$', Ctrl with '^' and both with '@'.
    if (final_char == '$') modifier = KeyModifier::Shift;
    if (final_char == '^' || final_char == '@') modifier = KeyModifier::Ctrl;
    keys.push_back(BiosKeyFor(*key, modifier));
    return;
  }
  if (std::optional<NamedKey> key = LetterKey(final_char)) {
    KeyModifier modifier = p.size() >= 2 ? ModifierFromParameter(p[1]) : KeyModifier::None;
    keys.push_back(BiosKeyFor(*key, modifier));
  }
}

void TerminalDecoder::Flush(std::vector<uint16_t>& keys) {
  // ESC [ and ESC O alone are what Alt+[ and Alt+O send.
  if (state_ == State::Escape) {
    keys.push_back(bios_key::kEsc);
  } else if (state_ == State::Csi && parameters_.empty()) {
    keys.push_back(*BiosKeyByName("Alt+["));
  } else if (state_ == State::Ss3 && parameters_.empty()) {
    keys.push_back(*BiosKeyByName("Alt+O"));
  }
  state_ = State::Ground;
}

// ---- Text screen ------------------------------------------------------------------------------

char32_t Cp437ToUnicode(uint8_t character) { return kCp437[character]; }

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string Cp437ToUtf8(uint8_t character) {
  std::string out;
  AppendUtf8(kCp437[character], out);
  return out;
}

namespace {

// Attribute byte of a text cell:
//   bit  7    6 5 4        3          2 1 0
//        blink background  bright     foreground
// The text colours count blue as bit 0 and red as bit 2; ANSI counts red as bit 0.
constexpr std::array<int, 8> kAnsiColour = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Sgr(uint8_t attribute) {
  int foreground = ((attribute & 0x08) ? 90 : 30) + kAnsiColour[attribute & 0x07];
  int background = 40 + kAnsiColour[(attribute >> 4) & 0x07];
  std::string out = "\x1b[0;" + std::to_string(foreground) + ";" + std::to_string(background);
  if (attribute & 0x80) out += ";5";
  out += "m";
  return out;
}

std::string CursorTo(int column, int row) {
  return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

// A line of the host's own, in the terminal's colours, cut at `columns`.
std::string HostLine(const std::string& text, int columns) {
  std::string out = "\x1b[0m";
  int shown = 0;
  for (std::size_t i = 0; i < text.size() && shown < columns; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out += byte < 0x20 || byte == 0x7F ? ' ' : static_cast<char>(byte);
    if ((byte & 0xC0) != 0x80) ++shown;  // a UTF-8 character counts once
  }
  if (shown < columns) out += "\x1b[K";
  return out;
}

}  // namespace

std::string RenderTextScreen(const Vga::Cell* cells, int cursor_column, int cursor_row, int columns, int rows,
                             const std::string& line) {
  columns = std::max(columns, 1);
  rows = std::max(rows, 1);
  // The line takes the row below the screen, or the last one when there is no room below.
  const bool line_below = rows > Vga::kTextRows;
  const int screen_rows = std::min(Vga::kTextRows, line.empty() || line_below ? rows : rows - 1);
  const int screen_columns = std::min(Vga::kTextColumns, columns);
  std::string out;
  out.reserve(12000);
  out += "\x1b[?25l";  // no cursor flying over the screen while it is drawn
  int attribute = -1;
  for (int row = 0; row < screen_rows; ++row) {
    out += CursorTo(0, row);
    for (int column = 0; column < screen_columns; ++column) {
      const Vga::Cell& cell = cells[row * Vga::kTextColumns + column];
      if (cell.attribute != attribute) {
        attribute = cell.attribute;
        out += Sgr(cell.attribute);
      }
      out += Cp437ToUtf8(cell.character);
    }
    if (columns > screen_columns) {
      // Whatever stood beyond the screen's 80 columns goes.
      out += "\x1b[0m\x1b[K";
      attribute = -1;
    }
  }
  out += "\x1b[0m";
  if (rows > screen_rows) {
    out += CursorTo(0, screen_rows) + "\x1b[J";
    if (!line.empty()) out += HostLine(line, columns);
  }
  if (cursor_row < screen_rows && cursor_column < screen_columns) {
    out += CursorTo(cursor_column, cursor_row);
    out += "\x1b[?25h";
  }
  return out;
}

// ---- Asking the terminal -----------------------------------------------------------------------

TerminalReply QueryTerminal(int in_fd, int out_fd, int timeout_ms, std::string* typed) {
  TerminalReply reply;
  // The cell size first: a terminal answers in order, so once the attributes are in, any
  // answer to the first question is too.
  WriteAll(out_fd, "\x1b[16t\x1b[c");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // A sequence is taken whole before it is judged: ESC, '[', parameters, a final byte.
  std::string sequence;
  auto judge = [&](char final_byte) {
    const std::string parameters = sequence.substr(2, sequence.size() - 3);
    std::vector<int> numbers;
    bool is_private = !parameters.empty() && parameters[0] == '?';
    int value = -1;
    for (std::size_t i = is_private ? 1 : 0; i <= parameters.size(); ++i) {
      const char c = i < parameters.size() ? parameters[i] : ';';
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
        if (value > 99999) return false;
      } else if (c == ';') {
        numbers.push_back(value < 0 ? 0 : value);
        value = -1;
      } else {
        return false;
      }
    }
    if (final_byte == 'c' && is_private) {
      // ESC [ ? class ; attribute ; ... c
      reply.answered = true;
      reply.sixel = std::find(numbers.begin() + std::min<std::size_t>(1, numbers.size()), numbers.end(), 4) !=
                    numbers.end();
      return true;
    }
    // ESC [ 6 ; height ; width t
    if (final_byte == 't' && !is_private && numbers.size() == 3 && numbers[0] == 6) {
      reply.cell_height_px = numbers[1];
      reply.cell_width_px = numbers[2];
      return true;
    }
    return false;
  };
  while (!reply.answered) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{in_fd, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[256];
    const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[i];
      if (reply.answered) {
        typed->push_back(c);  // typed after the answer came, in the same read
      } else if (sequence.empty()) {
        if (c == '\x1b') {
          sequence.push_back(c);
        } else {
          typed->push_back(c);
        }
      } else if (sequence.size() == 1) {
        sequence.push_back(c);
        if (c != '[') {
          // No answer: a key with Alt, or Esc and a key.
          *typed += sequence;
          sequence.clear();
        }
      } else if (c >= 0x20 && c <= 0x3F && sequence.size() < 64) {
        sequence.push_back(c);
      } else if (c >= 0x40 && c <= 0x7E) {
        sequence.push_back(c);
        if (!judge(c)) *typed += sequence;
        sequence.clear();
      } else {
        *typed += sequence;
        sequence.clear();
        if (c == '\x1b') {
          sequence.push_back(c);
        } else {
          typed->push_back(c);
        }
      }
    }
  }
  *typed += sequence;
  return reply;
}

// ---- TerminalKeys -----------------------------------------------------------------------------

namespace {
// A lone ESC is told from the start of a sequence by the silence after it.
constexpr int kEscapeWaitMs = 50;
}  // namespace

TerminalKeys::TerminalKeys(std::function<void()> on_interrupt, int fd, int query_fd, int query_timeout_ms)
    : on_interrupt_(std::move(on_interrupt)), fd_(fd) {
  termios settings{};
  if (::tcgetattr(fd_, &settings) == 0 && !saved_terminal.raw.load()) {
    saved_terminal.fd = fd_;
    saved_terminal.settings = settings;
    termios raw = settings;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Output processing stays on, so that messages printed during the run keep their
    // line starts.
    saved_terminal.raw_settings = raw;
    if (::tcsetattr(fd_, TCSANOW, &raw) == 0) saved_terminal.raw.store(true);
  }
  // Before the reader starts: the answer is read here, and only here.
  if (query_fd >= 0) reply_ = QueryTerminal(fd_, query_fd, query_timeout_ms, &typed_);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

TerminalKeys::~TerminalKeys() {
  if (wake_pipe_[1] >= 0) {
    char byte = 0;
    while (::write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
  RestoreTerminal();
}

void TerminalKeys::ReadLoop() {
  TerminalDecoder decoder;
  std::vector<uint16_t> keys;
  auto deliver = [&] {
    for (uint16_t code : keys) {
      if (code == bios_key::kCtrlC) {
        if (on_interrupt_) on_interrupt_();
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(code);
    }
    keys.clear();
  };
  for (char c : typed_) decoder.Feed(static_cast<uint8_t>(c), keys);
  deliver();
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int ready = ::poll(fds, wake_pipe_[0] >= 0 ? 2 : 1, decoder.Pending() ? kEscapeWaitMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) return;  // stopping
    if (ready == 0) {
      decoder.Flush(keys);
      deliver();
      continue;
    }
    uint8_t buffer[256];
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) decoder.Feed(buffer[i], keys);
    deliver();
  }
  decoder.Flush(keys);
  deliver();
  closed_.store(true, std::memory_order_release);
}

void TerminalKeys::Poll(uint64_t /*micros*/, Keyboard& keyboard) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!queue_.empty() && keyboard.Push(queue_.front())) queue_.pop_front();
}

bool TerminalKeys::Ended() const {
  if (!closed_.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty();
}

void TerminalKeys::RestoreTerminal() {
  if (saved_terminal.alternate_screen.exchange(false)) {
    WriteAll(saved_terminal.screen_fd, kLeaveAlternateScreen);
  }
  GiveBackStandardError();
  if (saved_terminal.raw.exchange(false)) {
    ::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.settings);
  }
}

void TerminalKeys::SuspendTerminal() {
  if (saved_terminal.alternate_screen.exchange(false)) {
    WriteAll(saved_terminal.screen_fd, kLeaveAlternateScreen);
    saved_terminal.suspended_screen.store(true);
  }
  if (saved_terminal.raw.exchange(false)) {
    ::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.settings);
    saved_terminal.suspended_raw.store(true);
  }
}

void TerminalKeys::ResumeTerminal() {
  // Continued in the background (bg), the terminal stays the shell's until the run is brought
  // back to the foreground and stopped and continued again.
  const int fd = saved_terminal.suspended_raw.load() ? saved_terminal.fd : saved_terminal.screen_fd;
  if (fd >= 0 && ::tcgetpgrp(fd) != ::getpgrp()) return;
  if (saved_terminal.suspended_raw.exchange(false)) {
    if (::tcsetattr(saved_terminal.fd, TCSANOW, &saved_terminal.raw_settings) == 0) {
      saved_terminal.raw.store(true);
    }
  }
  if (saved_terminal.suspended_screen.exchange(false)) {
    WriteAll(saved_terminal.screen_fd, kEnterAlternateScreen);
    saved_terminal.alternate_screen.store(true);
    saved_terminal.repaints.fetch_add(1);
  }
}

// ---- TerminalScreen ---------------------------------------------------------------------------

TerminalScreen::TerminalScreen(const Vga& vga, int fd, Settings settings)
    : vga_(vga), fd_(fd), settings_(std::move(settings)), painter_(settings_.form, settings_.colours) {
  if (!settings_.now) settings_.now = [] { return Clock::now(); };
}

TerminalScreen::~TerminalScreen() { OnEnd(); }

TerminalSize TerminalScreen::Size() const {
  if (settings_.size) return settings_.size();
  // A terminal that does not say its size is taken for the text screen's.
  TerminalSize size;
  winsize window{};
  if (::ioctl(fd_, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
    size.columns = window.ws_col;
    size.rows = window.ws_row;
    if (window.ws_xpixel > 0 && window.ws_ypixel > 0) {
      size.cell_width_px = window.ws_xpixel / window.ws_col;
      size.cell_height_px = window.ws_ypixel / window.ws_row;
      return size;
    }
  }
  // The cell size the terminal answered with at the start, else the usual 10x20.
  if (settings_.cell_width_px > 0 && settings_.cell_height_px > 0) {
    size.cell_width_px = settings_.cell_width_px;
    size.cell_height_px = settings_.cell_height_px;
  }
  return size;
}

void TerminalScreen::Write(const std::string& text) const { WriteAll(fd_, text); }

void TerminalScreen::OnTick(uint64_t /*micros*/) {
  if (!started_.load(std::memory_order_relaxed)) Start();
}

void TerminalScreen::Start() {
  if (started_.exchange(true)) return;
  saved_terminal.screen_fd = fd_;
  saved_terminal.alternate_screen.store(true);
  Write(std::string(kEnterAlternateScreen));
  if (!settings_.own_thread) return;
  // The painter reads the screen on a thread of its own; this is the drawing thread or the
  // ticks' (then shared already).
  vga_.Share();
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  TakeStandardError();
  paint_thread_ = std::thread([this] { PaintLoop(); });
}

void TerminalScreen::TakeStandardError() {
  // Messages meant for the terminal are shown on its status line; a standard error the user
  // sent elsewhere (a log file) keeps getting them there, as they are written.
  if (!::isatty(STDERR_FILENO)) return;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const int real = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (real < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return;
  }
  std::fflush(stderr);
  saved_terminal.kept_bytes.store(0);
  saved_terminal.real_stderr.store(real);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
  stderr_pipe_ = pipe_fds[0];
}

void TerminalScreen::ReadStandardError(bool to_end) {
  if (stderr_pipe_ < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(stderr_pipe_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Kept for the end: the painter's thread is the buffer's only writer.
    const std::size_t kept = saved_terminal.kept_bytes.load(std::memory_order_relaxed);
    const std::size_t take = std::min(static_cast<std::size_t>(got), kKeptMessageBytes - kept);
    std::memcpy(saved_terminal.kept + kept, buffer, take);
    saved_terminal.kept_bytes.store(kept + take, std::memory_order_release);
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] == '\n') {
        if (!stderr_line_.empty()) AddMessage(stderr_line_);
        stderr_line_.clear();
      } else if (stderr_line_.size() < 1024) {
        stderr_line_ += buffer[i];
      }
    }
    if (!to_end) break;
  }
}

void TerminalScreen::GiveStandardErrorBack() {
  if (stderr_pipe_ < 0) return;
  std::fflush(stderr);
  const int real = saved_terminal.real_stderr.exchange(-1);
  if (real >= 0) {
    // The pipe's only writer goes: what is left in it is read to its end.
    ::dup2(real, STDERR_FILENO);
    ::close(real);
    ReadStandardError(true);
    const std::size_t bytes = saved_terminal.kept_bytes.load(std::memory_order_acquire);
    WriteAll(STDERR_FILENO, std::string_view(saved_terminal.kept, bytes));
  }
  ::close(stderr_pipe_);
  stderr_pipe_ = -1;
}

void TerminalScreen::PaintLoop() {
  Clock::time_point next_paint = settings_.now();
  while (!stopping_.load(std::memory_order_acquire)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_paint - settings_.now());
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {stderr_pipe_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) {
      char bytes[64];
      while (::read(wake_pipe_[0], bytes, sizeof bytes) > 0) {
      }
    }
    if (ready > 0 && fds[1].revents != 0) ReadStandardError(false);
    if (stopping_.load(std::memory_order_acquire)) break;
    if (settings_.now() >= next_paint) {
      Paint();
      next_paint = settings_.now() + kPaintPeriod;
    }
  }
}

void TerminalScreen::SetNotice(const std::string& notice) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  if (notice == notice_) return;
  notice_ = notice;
  ++notice_version_;
}

void TerminalScreen::AddMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(notice_mutex_);
  message_ = message;
  message_time_ = settings_.now();
  ++notice_version_;
}

std::string TerminalScreen::StatusLine(const std::string& notice, const std::string& message) {
  if (message.empty()) return notice.empty() ? std::string() : "feldhell: " + notice;
  return notice.empty() ? message : message + " (" + notice + ")";
}

void TerminalScreen::Paint() {
  std::lock_guard<std::mutex> lock(paint_mutex_);
  if (ended_) return;
  std::string status;
  std::string message;
  uint64_t notice_version = 0;
  bool message_fresh = false;
  {
    std::lock_guard<std::mutex> notice_lock(notice_mutex_);
    status = StatusLine(notice_, message_);
    notice_version = notice_version_;
    message_fresh = !message_.empty() && settings_.now() - message_time_ < kMessageTime;
    if (message_fresh) message = message_;
  }
  // A picture the terminal lost (a stop) is drawn anew, whole.
  const uint32_t repaints = saved_terminal.repaints.load();
  if (repaints != shown_repaints_) {
    shown_repaints_ = repaints;
    shown_any_ = false;
    painter_.Forget();
  }
  const TerminalSize size = Size();
  const Vga::Mode mode = vga_.mode();
  const uint64_t generation = vga_.generation();
  if (shown_any_ && mode == shown_mode_ && generation == shown_generation_ && size == shown_size_ &&
      notice_version == shown_notice_version_ && message_fresh == shown_message_fresh_) {
    return;
  }
  const bool mode_changed = !shown_any_ || mode != shown_mode_;
  std::string out;
  if (mode == Vga::Mode::Text) {
    if (mode_changed) out += "\x1b[0m\x1b[2J";  // no picture of the graphics screen is left
    painter_.Forget();
    std::array<Vga::Cell, Vga::kTextColumns * Vga::kTextRows> cells;
    for (int row = 0; row < Vga::kTextRows; ++row) {
      for (int column = 0; column < Vga::kTextColumns; ++column) {
        cells[row * Vga::kTextColumns + column] = vga_.GetCell(column, row);
      }
    }
    // Below a screen that fits there is room for the status line; over its last row only a
    // fresh message goes, or word that the terminal is too small.
    std::string line;
    if (size.rows > Vga::kTextRows && size.columns >= Vga::kTextColumns) {
      line = status;
    } else if (!message.empty()) {
      line = message;
    } else if (size.columns < Vga::kTextColumns || size.rows < Vga::kTextRows) {
      line = TextScreenTooSmall(size);
    }
    out += RenderTextScreen(cells.data(), vga_.cursor_column(), vga_.cursor_row(), size.columns, size.rows, line);
  } else {
    int first_row = 0;
    int last_row = -1;
    picture_generation_ = vga_.RenderChanges(picture_, picture_generation_, &first_row, &last_row);
    out += painter_.Paint(picture_, vga_.Texts(), status, size);
  }
  Write(out);
  shown_any_ = true;
  shown_mode_ = mode;
  shown_generation_ = generation;
  shown_size_ = size;
  shown_notice_version_ = notice_version;
  shown_message_fresh_ = message_fresh;
}

void TerminalScreen::OnEnd() {
  {
    std::lock_guard<std::mutex> lock(paint_mutex_);
    if (ended_) return;
    ended_ = true;
  }
  if (paint_thread_.joinable()) {
    stopping_.store(true, std::memory_order_release);
    if (wake_pipe_[1] >= 0) {
      char byte = 0;
      while (::write(wake_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    paint_thread_.join();
  }
  for (int& fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (started_.load() && saved_terminal.alternate_screen.exchange(false)) {
    Write(std::string(kLeaveAlternateScreen));
  }
  GiveStandardErrorBack();
}

}  // namespace machine
