// How the run's messages reach the user: one line each on standard error, after the program's
// name.
#pragma once

#include <string>

namespace entry {

// Says `message` as one line "feldhell: <message>". The machine's reporter (Options::report).
void SayOnStandardError(const std::string& message);

}  // namespace entry
