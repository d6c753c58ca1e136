// font_lines [--lower-gain] [--sent TEXT] TAPE.png: how the reader tells each line's font, one
// line of output per line of the tape: "-" for a line without signal, else the template read's
// fit, the noise between the pieces of ink, the share of glyphs written '_', the share that
// span pieces of ink, how many glyphs it holds, and "own" or "model" (what the line is read
// with). --lower-gain: the band was drawn at half the start-up's gain (F4 pressed once), read in
// the levels the text log gives such a band. --sent TEXT: the text the tape's station sent; then
// what each read of the line costs, the templates' and the model's: its characters against the
// stretch of the text sent it matches best (a wrong letter counts 4, '_' 1, one left out 1,
// blanks nothing), and the characters it writes fewer than the other read, each once
// (a read that writes nothing matches nothing); and after tabs the two texts.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry/reader_font.h"
#include "readout/band_scale.h"
#include "readout/line_reading.h"
#include "readout/text_reader.h"
#include "tape_lines.h"

namespace {

// What a wrong letter costs, against 1 for a '_': it misleads where '_' only leaves out.
constexpr int kWrongLetter = 4;

// In capitals, runs of blanks as one space, none at either end.
std::string Normalised(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The cost of `read` against the stretch of `sent` it matches best.
int Cost(const std::string& read, const std::string& sent) {
  const std::size_t m = sent.size();
  std::vector<int> before(m + 1, 0), now(m + 1);
  for (char c : read) {
    const int wrong = c == '_' || c == ' ' ? 1 : kWrongLetter;
    now[0] = before[0] + wrong;
    for (std::size_t j = 1; j <= m; ++j) {
      now[j] = std::min({before[j] + wrong, now[j - 1] + (sent[j - 1] == ' ' ? 0 : 1),
                         before[j - 1] + (c == sent[j - 1] ? 0 : wrong)});
    }
    std::swap(before, now);
  }
  return *std::min_element(before.begin(), before.end());
}

int Written(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return c != ' '; }));
}

}  // namespace

int main(int argc, char** argv) {
  bool lower_gain = false;
  const char* sent = nullptr;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lower-gain") == 0) lower_gain = true;
    else if (std::strcmp(argv[i], "--sent") == 0 && i + 1 < argc) sent = argv[++i];
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: font_lines [--lower-gain] [--sent TEXT] TAPE.png\n");
    return 2;
  }
  const auto lines = bench::ReadTapeLines(path);
  if (lines.empty()) {
    std::fprintf(stderr, "font_lines: %s is no tape picture\n", path);
    return 2;
  }
  const readout::TextReader reader(entry::MakeReaderFont());
  const readout::TextReader templates(entry::MakeReaderFont(), nullptr);
  const readout::BandLevels levels =
      lower_gain ? readout::LevelsOnScale({2.0, 0}, {1.0, 0}) : readout::ScreenLevels();
  const std::string text = sent ? Normalised(sent) : "";
  for (const auto& line : lines) {
    const readout::TextReader::FontTest test = reader.TellFont(line, &levels);
    if (!test.signal) {
      std::printf("-\n");
      continue;
    }
    std::printf("%.4f %.4f %.4f %.4f %d %d %d %s", test.fit, test.noise, test.unsure, test.pieces, test.glyphs,
                test.model_sure, test.model_differs, test.own ? "own" : "model");
    if (sent) {
      const std::string own = Normalised(readout::LineText(templates.ReadGlyphs(line, nullptr, &levels)));
      const std::string model = Normalised(readout::LineText(reader.ReadByModelAlone(line, &levels)));
      const int most = std::max(Written(own), Written(model));
      std::printf(" %d %d\t%s\t%s", Cost(own, text) + most - Written(own), Cost(model, text) + most - Written(model),
                  own.c_str(), model.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
