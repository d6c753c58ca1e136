// The checks of the command line's values: numbers within what they may be, and names that
// say what a file holds.
#include "machine/command_line.h"

#include <gtest/gtest.h>

#include <string>

#include "machine/machine.h"

namespace machine {
namespace {

// Two forms of message are told apart. Text that reads as a number but breaks the rule ends in
// "not '...'", and nan, inf and 1e400 belong there; text that is not wholly a number ends in "is
// not a number", as do the empty string and "5s".
TEST(NumberOption, TakesFiniteNumbersInRangeAndSaysWhatElseItWasGiven) {
  // The rule's first field is the wording the messages repeat, followed by the lowest and highest
  // values, both allowed: 10000000 passes and 10000000.5 does not.
  const NumberRule seconds{"a number of seconds", 0, kMaxRunSeconds};
  const NumberRule ppm{"parts per million", -10000, 10000};
  // The fourth field admits whole numbers only. It judges the value and not the spelling, so "2.0"
  // passes as 2 while "2.5" is refused with the same message as a number out of range.
  const NumberRule shape{"a whole number of milliseconds", 0, 8, true};
  struct Case {
    const char* name;
    const NumberRule* rule;
    const char* text;
    bool ok;
    double value;         // when ok
    const char* message;  // when not
  };
  // The two ends of a double's range are treated differently: 1e-400 is too small to hold and is
  // taken as 0, which the rule allows, while 1e400 is too large and is refused. Hexadecimal is
  // refused too, though strtod would read "0x10" as 16.
  const Case cases[] = {
      {"whole seconds", &seconds, "5", true, 5, ""},
      {"fraction", &seconds, "0.25", true, 0.25, ""},
      {"exponent", &seconds, "2.5e3", true, 2500, ""},
      {"zero", &seconds, "0", true, 0, ""},
      {"the largest", &seconds, "10000000", true, 1e7, ""},
      {"below a double's smallest is zero", &seconds, "1e-400", true, 0, ""},
      {"a plus sign", &ppm, "+50", true, 50, ""},
      {"negative clock error", &ppm, "-10000", true, -10000, ""},
      {"NaN", &seconds, "nan", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not 'nan'"},
      {"infinity", &seconds, "inf", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not 'inf'"},
      {"negative", &seconds, "-5", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not '-5'"},
      {"past what the clock counts", &seconds, "1e19", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not '1e19'"},
      {"just past the largest", &seconds, "10000000.5", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not '10000000.5'"},
      {"past a double", &seconds, "1e400", false, 0,
       "--duration takes a number of seconds from 0 to 10000000, not '1e400'"},
      {"a word", &seconds, "abc", false, 0,
       "--duration takes a number of seconds from 0 to 10000000: 'abc' is not a number"},
      {"a unit after the number", &seconds, "5s", false, 0,
       "--duration takes a number of seconds from 0 to 10000000: '5s' is not a number"},
      {"empty", &seconds, "", false, 0,
       "--duration takes a number of seconds from 0 to 10000000: '' is not a number"},
      {"hexadecimal", &seconds, "0x10", false, 0,
       "--duration takes a number of seconds from 0 to 10000000: '0x10' is not a number"},
      {"two signs", &ppm, "+-5", false, 0,
       "--duration takes parts per million from -10000 to 10000: '+-5' is not a number"},
      {"clock error too large", &ppm, "20000", false, 0,
       "--duration takes parts per million from -10000 to 10000, not '20000'"},
      {"clock error NaN with a sign", &ppm, "-nan", false, 0,
       "--duration takes parts per million from -10000 to 10000, not '-nan'"},
      {"a whole number", &shape, "8", true, 8, ""},
      {"a whole number written with a point", &shape, "2.0", true, 2, ""},
      {"a fraction where only whole numbers go", &shape, "2.5", false, 0,
       "--duration takes a whole number of milliseconds from 0 to 8, not '2.5'"},
      {"a whole number past the largest", &shape, "9", false, 0,
       "--duration takes a whole number of milliseconds from 0 to 8, not '9'"},
  };
  for (const Case& c : cases) {
    // No row expects -1, so the value shows both faults: a parser that writes on a refusal, and
    // one that accepts the text without storing a result.
    double value = -1;
    std::string error;
    EXPECT_EQ(ParseNumberOption("--duration", c.text, *c.rule, &value, &error), c.ok) << c.name;
    if (c.ok) {
      // Exact comparison is sound here, since the expected values, 0.25 among them, are held by a
      // double without rounding.
      EXPECT_EQ(value, c.value) << c.name;
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_EQ(value, -1) << c.name << ": left as it was";
      EXPECT_EQ(error, c.message) << c.name;
    }
  }
}

// Only the end of the name counts and its case does not matter. The dot is part of the extension,
// so "wav" fails, and so does "x.wave", whose last four characters are "wave". A name that is
// nothing but the extension passes, and one shorter than it, such as the empty name, fails.
TEST(FileName, HasExtensionInAnyCase) {
  struct Case {
    const char* name;
    const char* extension;
    bool has;
  };
  const Case cases[] = {
      {"out.wav", ".wav", true},     {"OUT.WAV", ".wav", true},   {"dir/x.Wav", ".wav", true},
      {".wav", ".wav", true},        {"x.wav.mp3", ".wav", false}, {"speakers", ".wav", false},
      {"wav", ".wav", false},        {"x.wave", ".wav", false},   {"shot.png", ".png", true},
      {"shot.PNG", ".png", true},    {"shot.jpg", ".png", false}, {"", ".png", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasExtension(c.name, c.extension), c.has) << c.name;
}

}  // namespace
}  // namespace machine
