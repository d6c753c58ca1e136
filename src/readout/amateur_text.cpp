#include "readout/amateur_text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace readout {
namespace {

// The words and abbreviations of a contact, the Q codes among them.
constexpr std::string_view kWords[] = {
    "CQ",  "DE",  "K",   "KN",  "SK",  "BK",   "AR",  "PSE", "TNX", "TKS", "TU",  "FB",  "OM",
    "YL",  "UR",  "RST", "NAME", "HR", "ES",   "GM",  "GA",  "GE",  "GN",  "73",  "88",  "HW",
    "AGN", "WX",  "ANT", "RIG", "PWR", "FER",  "CPY", "RPT", "DX",  "GL",  "GUD", "VY",  "OP",
    "QTH", "QRZ", "QSL", "QRM", "QRN", "QSB",  "QSY", "QRP", "QRO", "QRT", "QRV", "QRL", "QRS",
    "QRQ", "QRX", "QSO", "QSP", "IS",  "IN",   "NR",  "VIA", "BURO", "HI"};

// Whatever a call sign may have after a stroke: portable, mobile, maritime, low power, a
// district's digit.
constexpr std::string_view kCallSuffixes[] = {"P", "M", "MM", "AM", "QRP", "A"};

bool Letter(char c) { return c >= 'A' && c <= 'Z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A call sign without strokes: a prefix of letters and digits holding a letter (one or two
// characters, or a digit from 2 and up to two letters: 2E, 9A, 3DA), then one or two digits,
// then one to four letters.
bool BareCall(std::string_view s) {
  // The suffix: letters at the end.
  std::size_t suffix = s.size();
  while (suffix > 0 && Letter(s[suffix - 1])) --suffix;
  const std::size_t suffix_length = s.size() - suffix;
  if (suffix_length < 1 || suffix_length > 4) return false;
  // The digits before it.
  std::size_t digits = suffix;
  while (digits > 0 && Digit(s[digits - 1])) --digits;
  const std::size_t digit_count = suffix - digits;
  if (digit_count < 1 || digit_count > 2) return false;
  const std::string_view prefix = s.substr(0, digits);
  if (prefix.empty() || prefix.size() > 3) return false;
  if (!std::any_of(prefix.begin(), prefix.end(), Letter)) {
    // A prefix of digits alone takes the first of the digits counted: only a letter makes one.
    return false;
  }
  if (!std::all_of(prefix.begin(), prefix.end(), [](char c) { return Letter(c) || Digit(c); })) return false;
  // Three characters only as a digit and two letters (3DA); a letter and a digit (E7, A6) or a
  // digit and a letter (2E) or letters (DL, K).
  if (prefix.size() == 3) return prefix[0] >= '2' && Letter(prefix[1]) && Letter(prefix[2]);
  // No prefix begins with a 0 or a 1.
  return !(prefix[0] == '0' || prefix[0] == '1');
}

bool CallSign(std::string_view s) {
  const std::size_t stroke = s.find('/');
  if (stroke == std::string_view::npos) return BareCall(s);
  const std::string_view before = s.substr(0, stroke), after = s.substr(stroke + 1);
  if (after.find('/') != std::string_view::npos || before.empty() || after.empty()) return false;
  if (BareCall(before)) {
    if (after.size() == 1 && Digit(after[0])) return true;
    return std::find(std::begin(kCallSuffixes), std::end(kCallSuffixes), after) != std::end(kCallSuffixes) || BareCall(after);
  }
  // A country's prefix before it: EA8/DL1ABC.
  return before.size() <= 3 && std::all_of(before.begin(), before.end(), [](char c) { return Letter(c) || Digit(c); }) &&
         BareCall(after);
}

// A report: readability 1 to 5, strength and tone 1 to 9, a 9 often sent as N.
bool Report(std::string_view s) {
  if (s.size() != 3 || s[0] < '1' || s[0] > '5') return false;
  auto nine = [](char c) { return (c >= '1' && c <= '9') || c == 'N'; };
  return nine(s[1]) && nine(s[2]);
}

// Digits, a decimal point or comma between them, and at most a unit's letter after them: watts,
// the time's Z, degrees, metres, kilo-.
bool Number(std::string_view s) {
  if (!s.empty() && std::string_view("WZCMK").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  if (s.empty() || !Digit(s.front()) || !Digit(s.back())) return false;
  int points = 0;
  for (char c : s) {
    if (c == '.' || c == ',') {
      if (++points > 1) return false;
    } else if (!Digit(c)) {
      return false;
    }
  }
  return true;
}

// At most this many combinations of a word's close readings are tried.
constexpr std::size_t kMostCombinations = 256;

}  // namespace

int AmateurClass(std::string_view word) {
  while (!word.empty() && (word.back() == '?' || word.back() == '.' || word.back() == ',' || word.back() == '!'))
    word.remove_suffix(1);
  if (word.empty()) return 0;
  if (std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords) || Report(word) || CallSign(word)) return 3;
  if (Number(word)) return 2;
  if (std::all_of(word.begin(), word.end(), Letter)) return 1;
  return 0;
}

std::string ReadWord(const std::vector<const CharCandidates*>& word) {
  std::string written;
  // The glyphs in a tie, and the readings each could be.
  std::vector<std::size_t> tied;
  std::vector<std::vector<char>> readings;
  std::size_t combinations = 1;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto& options = word[i]->options;
    if (options.empty()) {
      written += kUnreadable;
      continue;
    }
    written += options.front().first;
    if (options.size() < 2 || options[1].second <= options.front().second - kLeastMargin) continue;
    std::vector<char> close;
    for (const auto& [ch, score] : options)
      if (score > options.front().second - kLeastMargin) close.push_back(ch);
    tied.push_back(i);
    readings.push_back(std::move(close));
    combinations = std::min(combinations * readings.back().size(), kMostCombinations + 1);
  }
  if (tied.empty()) return written;
  auto unreadable = [&] {
    for (std::size_t i : tied) written[i] = kUnreadable;
    return written;
  };
  // Ties left unbroken where the word has too many to try.
  if (combinations > kMostCombinations) return unreadable();
  // Every combination: its class; the best class, whether every combination has it, and
  // what the combinations of that class agree on.
  std::vector<std::size_t> pick(tied.size(), 0);
  int best = -1;
  bool all_same = true;
  int first_class = -1;
  std::string agreed;  // the tied characters of the best class's combinations, '\0' where they differ
  std::string candidate = written;
  for (std::size_t n = 0; n < combinations; ++n) {
    for (std::size_t k = 0; k < tied.size(); ++k) candidate[tied[k]] = readings[k][pick[k]];
    const int c = AmateurClass(candidate);
    if (first_class < 0) first_class = c;
    if (c != first_class) all_same = false;
    if (c > best) {
      best = c;
      agreed.clear();
      for (std::size_t i : tied) agreed += candidate[i];
    } else if (c == best) {
      for (std::size_t k = 0; k < tied.size(); ++k)
        if (agreed[k] != candidate[tied[k]]) agreed[k] = '\0';
    }
    for (std::size_t k = 0; k < tied.size(); ++k) {
      if (++pick[k] < readings[k].size()) break;
      pick[k] = 0;
    }
  }
  if (all_same) return unreadable();
  for (std::size_t k = 0; k < tied.size(); ++k) written[tied[k]] = agreed[k] ? agreed[k] : kUnreadable;
  return written;
}

}  // namespace readout
