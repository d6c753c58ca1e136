/*
 * Checks option values and compares names for the command line. Number parsing runs in two stages,
 * first whether the whole text is a number, then whether it fits the rule, and both failures build
 * on the same opening words. The name comparisons ignore case. Nothing here keeps state between
 * calls.
 */
#include "machine/command_line.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace machine {
namespace {

// A bound as a user would write it: whole numbers in full, others as short as they go.
std::string Bound(double value) {
  char text[32];
  // Plain %g would turn 10000000 into 1e+07; the 1e15 limit keeps the full form well inside the
  // buffer.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else {
    std::snprintf(text, sizeof text, "%g", value);
  }
  return text;
}

}  // namespace

// Writes value only on success and error only on failure, so a caller's default survives a
// rejected option.
bool ParseNumberOption(std::string_view option, std::string_view text, const NumberRule& rule,
                       double* value, std::string* error) {
  const std::string takes = std::string(option) + " takes " + std::string(rule.takes) + " from " +
                            Bound(rule.min) + " to " + Bound(rule.max);
  // from_chars takes no leading '+'; a clock error is written "+50" as often as "50".
  std::string_view digits = text;
  // A lone "+" and "+-5" keep their sign, so from_chars rejects them.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  double number = 0;
  const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing text: "5s" stops at the s.
  if (digits.empty() || end != digits.data() + digits.size() ||
      status == std::errc::invalid_argument) {
    *error = takes + ": '" + std::string(text) + "' is not a number";
    return false;
  }
  // Beyond a double either way (1e400, 1e-400): strtod says which way, as infinity or zero.
  if (status == std::errc::result_out_of_range) number = std::strtod(std::string(digits).c_str(), nullptr);
  // NaN fails both comparisons.
  if (!(number >= rule.min && number <= rule.max) || (rule.whole && number != std::trunc(number))) {
    *error = takes + ", not '" + std::string(text) + "'";
    return false;
  }
  *value = number;
  return true;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  // One row serves the whole table: row[j] is the distance from the letters of a taken so far to
  // the first j of b. Swapped neighbours cost 2, as in "fast" and "fsat".
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      // Saved before the overwrite, since the next column needs the previous row's value.
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool HasExtension(std::string_view name, std::string_view extension) {
  // Without this the subtraction below would wrap and substr would throw.
  if (name.size() < extension.size()) return false;
  const std::string_view end = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(end[i])) !=
        std::tolower(static_cast<unsigned char>(extension[i])))
      return false;
  }
  return true;
}

}  // namespace machine
