// tape_slant TAPE.png: how far the text of each line of a tape's picture leans, in the band's
// pixels over the whole line, one line of output per line of the tape ("-" where it holds too
// little text to tell).
#include <cstdio>

#include "band_slant.h"
#include "tape_lines.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tape_slant TAPE.png\n");
    return 2;
  }
  const auto lines = bench::ReadTapeLines(argv[1]);
  if (lines.empty()) {
    std::fprintf(stderr, "tape_slant: %s is no tape picture\n", argv[1]);
    return 2;
  }
  for (const auto& line : lines) {
    const auto lean = band_slant::MeasureLean(line);
    if (lean) {
      std::printf("%+.2f\n", lean->pixels);
    } else {
      std::printf("-\n");
    }
  }
  return 0;
}
