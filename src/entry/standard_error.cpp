/*
 * Prints messages through a fixed format, so percent signs stay literal.
 */
#include "entry/standard_error.h"

#include <cstdio>

namespace entry {

void SayOnStandardError(const std::string& message) { std::fprintf(stderr, "feldhell: %s\n", message.c_str()); }

}  // namespace entry
