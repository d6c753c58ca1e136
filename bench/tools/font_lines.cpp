// font_lines [--lower-gain] TAPE.png: how the reader tells each line's font, one line of output
// per line of the tape: "-" for a line without signal, else the template read's fit, the noise
// between the pieces of ink, the share of glyphs written '_', and "own" or "model" (what the
// line is read with). --lower-gain: the band was drawn at half the start-up's gain (F4
// pressed once), read in the levels the text log gives such a band.
#include <cstdio>
#include <cstring>
#include <string>

#include "entry/reader_font.h"
#include "readout/band_scale.h"
#include "readout/text_reader.h"
#include "tape_lines.h"

int main(int argc, char** argv) {
  bool lower_gain = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lower-gain") == 0) lower_gain = true;
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: font_lines [--lower-gain] TAPE.png\n");
    return 2;
  }
  const auto lines = bench::ReadTapeLines(path);
  if (lines.empty()) {
    std::fprintf(stderr, "font_lines: %s is no tape picture\n", path);
    return 2;
  }
  const readout::TextReader reader(entry::MakeReaderFont());
  const readout::BandLevels levels =
      lower_gain ? readout::LevelsOnScale({2.0, 0}, {1.0, 0}) : readout::ScreenLevels();
  for (const auto& line : lines) {
    const readout::TextReader::FontTest test = reader.TellFont(line, &levels);
    if (!test.signal) {
      std::printf("-\n");
      continue;
    }
    std::printf("%.4f %.4f %.4f %.4f %d %s\n", test.fit, test.noise, test.unsure, test.pieces, test.glyphs,
                test.own ? "own" : "model");
  }
  return 0;
}
