// read_tape TAPE.png: the text the reader reads from each line of a tape's picture, one line
// of output per line of the tape (an empty one where it reads nothing), each line's text
// decided with the line before it in view, as --text-out decides it. With --time, how long
// each line took on standard error. With --no-words, ties between close readings are left `_`
// (amateur text breaks none), to measure what the words change.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "entry/reader_font.h"
#include "readout/text_reader.h"
#include "tape_lines.h"

int main(int argc, char** argv) {
  bool timed = false;
  bool words = true;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--time") == 0) timed = true;
    else if (std::strcmp(argv[i], "--no-words") == 0) words = false;
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: read_tape [--time] [--no-words] TAPE.png\n");
    return 2;
  }
  const auto lines = bench::ReadTapeLines(path);
  if (lines.empty()) {
    std::fprintf(stderr, "read_tape: %s is no tape picture\n", path);
    return 2;
  }
  const readout::TextReader reader(entry::MakeReaderFont());
  // The tape's lines taken to follow one another on the band, as the text log takes them (the
  // picture does not tell where a break came between two; the benchmark's runs have none).
  readout::LineSeam seam(words);
  const std::vector<uint8_t>* before = nullptr;
  for (const auto& line : lines) {
    const auto start = std::chrono::steady_clock::now();
    const std::string text = seam.Next(reader.ReadGlyphs(line, before), before != nullptr);
    before = &line;
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("%s\n", text.c_str());
    if (timed) std::fprintf(stderr, "%.3f ms\n", std::chrono::duration<double, std::milli>(took).count());
  }
  return 0;
}
