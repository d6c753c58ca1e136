// The checks the command line's values go through before the machine is built: numbers that
// must be finite and in range, and file names that must say what the file will hold.
#pragma once

#include <string>
#include <cstddef>
#include <string_view>

namespace machine {

// What a numeric option takes, in the words of its message, and the range it must fall in.
struct NumberRule {
  std::string_view takes;  // "a number of seconds", "parts per million"
  double min = 0;
  double max = 0;
  bool whole = false;  // only whole numbers: "a whole number of milliseconds"
};

// Reads `text` as the number `option` takes. Anything else (words, NaN, infinities, values
// outside the rule's range) gives false and, in `error`, one sentence without the program's
// name: "--duration takes a number of seconds from 0 to 10000000, not 'nan'".
bool ParseNumberOption(std::string_view option, std::string_view text, const NumberRule& rule,
                       double* value, std::string* error);

// Whether `name` ends in `extension` (".wav", ".png"), in any case.
// How many letters must change to make one word the other, case aside: how near a misspelt
// name is to the one meant.
std::size_t EditDistance(std::string_view a, std::string_view b);

bool HasExtension(std::string_view name, std::string_view extension);

}  // namespace machine
