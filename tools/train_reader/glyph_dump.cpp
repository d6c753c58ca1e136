// glyph_dump: the training glyphs of one keyed text, as the receiver's band shows them.
//
//   glyph_dump GLYPHS.txt CLEAN.png OUT.bin [NOISY.png ...]
//
// GLYPHS.txt is what the station keyed (tools/train_reader/make_stations.py): its first line
// "speed N" (1 normal, 2 slow), then one line per glyph, "CODE FIRST WIDTH PIECES": the
// character's code, its first column among the keyed columns, its width in columns and the
// columns of its inked runs as first:last pairs (relative to FIRST). CLEAN.png is the tape of
// the transmission without noise: its pieces of ink, cut as the reader cuts them, are aligned
// with the keyed glyphs' by their widths and ink, which tells where each glyph lies on the
// tape. Each NOISY.png is the same transmission in noise (the same length, so its lines lie
// where the clean one's do). For every tape, each glyph found is written at its true place,
// and each piece the reader cuts in a noisy tape is written too: as the glyph it covers, or as
// no glyph (noise, a glyph's fragment, glyphs run together). A record, appended to OUT.bin:
// the class's character (GlyphModel::kNoGlyph for none), what it is (kinds below), the speed,
// the tape (0 the clean one, then the noisy ones in order), the width in columns, then
// width x 14 floats: the ink of each column, bottom row first. For a piece cut wrong the
// character is that of the glyph it covers most, to tell what was cut wrong.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "entry/reader_font.h"
#include "readout/glyph_model.h"
#include "readout/glyph_segments.h"
#include "readout/text_reader.h"
#include "tape_lines.h"

namespace {

constexpr int kRows = readout::TextReader::kRowsPerColumn;

struct Glyph {
  char ch = 0;
  int first = 0;
  int width = 0;
  std::vector<std::pair<int, int>> pieces;
};

struct Piece {  // a run of ink, keyed or seen
  int glyph = -1;  // keyed: which glyph it is part of
  int width = 0;
  float ink = 0;
  int line = -1;  // seen: where
  int first = 0;
};

// Where a glyph lies on the tape: its line, the stream pixel its first sent column begins at.
struct Place {
  int line = -1;
  int start = 0;
};

bool Load(const char* path, int& speed, std::vector<Glyph>& glyphs) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word >> speed) || word != "speed") return false;
  std::string text;
  std::getline(in, text);
  while (std::getline(in, text)) {
    std::istringstream line(text);
    Glyph g;
    int code = 0, pieces = 0;
    if (!(line >> code >> g.first >> g.width >> pieces)) continue;
    g.ch = static_cast<char>(code);
    for (int i = 0; i < pieces; ++i) {
      int a = 0, b = 0;
      char colon = 0;
      line >> a >> colon >> b;
      g.pieces.push_back({a, b});
    }
    glyphs.push_back(g);
  }
  return !glyphs.empty();
}

// What a record is.
enum Kind : uint8_t {
  kTrue = 0,      // a glyph at its true place
  kCutRight = 1,  // a piece the reader cuts, the whole of one glyph
  kPair = 2,      // two neighbours at their true places taken together: no glyph
  kSplit = 3,     // a piece the reader cuts, part of one glyph: no glyph
  kMerged = 4,    // a piece the reader cuts over several glyphs: no glyph
  kNoise = 5,     // a piece the reader cuts where no glyph is
};

void Write(std::FILE* out, char ch, Kind kind, int speed, int tape, const std::vector<readout::InkColumn>& columns,
           int first, int width) {
  const uint8_t head[5] = {static_cast<uint8_t>(ch), kind, static_cast<uint8_t>(speed), static_cast<uint8_t>(tape),
                           static_cast<uint8_t>(std::min(width, 255))};
  std::fwrite(head, 1, 5, out);
  for (int c = first; c < first + head[4]; ++c) {
    readout::InkColumn v{};
    if (c >= 0 && c < static_cast<int>(columns.size())) v = columns[c];
    std::fwrite(v.data(), sizeof(float), v.size(), out);
  }
}

// Whether the sent columns [from, to] of a tape line are known to hold no glyph: they lie
// between two placed glyphs that follow each other in the text, as far apart as keyed.
// `truth` holds the line's placed glyphs in order, `truth_glyph` which they are; elsewhere a
// glyph may lie that was not placed.
bool KnownBlank(const std::vector<std::pair<int, int>>& truth, const std::vector<int>& truth_glyph,
                const std::vector<Glyph>& glyphs, int speed, int from, int to) {
  std::size_t after = 0;  // the first placed glyph after the columns
  while (after < truth.size() && truth[after].second < from) ++after;
  if (after == 0 || after == truth.size() || truth[after].first <= to) return false;
  const int g = truth_glyph[after - 1];
  if (truth_glyph[after] != g + 1) return false;
  const int keyed = (glyphs[g + 1].first - glyphs[g].first) * speed;
  return std::abs(truth[after].first - truth[after - 1].first - keyed) <= speed + 1 + keyed / 50;
}

// Whether the clean tape's line shows no ink in the sent columns [from, to] or beside them.
bool CleanBlank(const readout::InkColumns& clean, int from, int to) {
  for (int c = std::max(from - 1, 0); c <= to + 1 && c < static_cast<int>(clean.ink.size()); ++c)
    if (!clean.seen[c] || *std::max_element(clean.ink[c].begin(), clean.ink[c].end()) >= 0.5f) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: glyph_dump GLYPHS.txt CLEAN.png OUT.bin [NOISY.png ...]\n");
    return 2;
  }
  int speed = 1;
  std::vector<Glyph> glyphs;
  if (!Load(argv[1], speed, glyphs)) {
    std::fprintf(stderr, "glyph_dump: %s holds no glyphs\n", argv[1]);
    return 2;
  }
  const readout::TextReader reader(entry::MakeReaderFont(), nullptr);
  // The keyed pieces, in order.
  std::vector<Piece> keyed;
  for (int g = 0; g < static_cast<int>(glyphs.size()); ++g)
    for (const auto& [a, b] : glyphs[g].pieces) keyed.push_back({g, b - a + 1, 0.0f, -1, glyphs[g].first + a});
  // The clean tape's pieces.
  const auto clean = bench::ReadTapeLines(argv[2]);
  std::vector<readout::TextReader::InkColumns> clean_ink;
  std::vector<readout::GlyphLine> clean_lines;
  std::vector<Piece> seen;
  for (int l = 0; l < static_cast<int>(clean.size()); ++l) {
    clean_ink.push_back(reader.ReadInk(clean[l]));
    clean_lines.push_back(readout::CutLine(clean_ink.back()));
    const auto& line = clean_lines.back();
    if (line.speed != speed) continue;
    for (const auto& [a, b] : line.pieces) {
      // Pieces cut by the line's ends are no glyph's whole.
      if (a == 0 || !line.seen[a - 1] || b + 1 >= static_cast<int>(line.columns.size()) || !line.seen[b + 1]) continue;
      float ink = 0;
      for (int c = a; c <= b; ++c)
        for (int k = 0; k < kRows; ++k) ink += line.columns[c][k] >= 0.5f;
      seen.push_back({-1, b - a + 1, ink, l, a});
    }
  }
  // Alignment: a keyed piece and a seen one match when their widths agree.
  const int n = static_cast<int>(keyed.size()), m = static_cast<int>(seen.size());
  std::vector<int> cost(static_cast<std::size_t>(n + 1) * (m + 1));
  auto at = [&](int i, int j) -> int& { return cost[static_cast<std::size_t>(i) * (m + 1) + j]; };
  for (int i = 0; i <= n; ++i) at(i, 0) = i;
  for (int j = 0; j <= m; ++j) at(0, j) = j;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= m; ++j) {
      const int match = keyed[i - 1].width == seen[j - 1].width ? 0 : 3;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + match});
    }
  std::vector<int> seen_of(n, -1);
  for (int i = n, j = m; i > 0 && j > 0;) {
    const int match = keyed[i - 1].width == seen[j - 1].width ? 0 : 3;
    if (at(i, j) == at(i - 1, j - 1) + match) {
      if (match == 0) seen_of[i - 1] = j - 1;
      --i, --j;
    } else if (at(i, j) == at(i - 1, j) + 1) {
      --i;
    } else {
      --j;
    }
  }
  // A glyph's place: all its pieces matched, in one line, spaced as keyed.
  std::vector<Place> places(glyphs.size());
  std::vector<int> first_seen(glyphs.size(), -1);
  int matched = 0;
  for (int g = 0, p = 0; g < static_cast<int>(glyphs.size()); ++g) {
    bool whole = true;
    int line = -1, origin = 0;
    for (std::size_t q = 0; q < glyphs[g].pieces.size(); ++q, ++p) {
      const int s = seen_of[p];
      if (s < 0) {
        whole = false;
        continue;
      }
      const int rel = seen[s].first - glyphs[g].pieces[q].first;
      if (q == 0) line = seen[s].line, origin = rel;
      else if (seen[s].line != line || rel != origin) whole = false;
    }
    if (!whole || line < 0) continue;
    const auto& line_cols = clean_lines[line];
    if (origin < 0 || origin >= static_cast<int>(line_cols.first_sent.size())) continue;
    const int column = line_cols.first_sent[origin];
    places[g] = {line, clean_ink[line].start[column]};
    ++matched;
  }
  // A line's glyphs all lie where the keying puts them from one origin: a place is taken when
  // it agrees with the origin most of the line's places agree on. (The alignment by widths may
  // take a glyph for another of the same width, and a run of glyphs for another run.)
  std::vector<Place> agreed(glyphs.size());
  matched = 0;
  const int n_glyphs = static_cast<int>(glyphs.size());
  auto offset = [&](int g) { return places[g].start - glyphs[g].first * speed * kRows; };
  auto near = [&](int a, int b) { return std::abs(a - b) <= kRows * speed; };
  for (int l = 0; l < static_cast<int>(clean.size()); ++l) {
    std::vector<int> on;
    for (int g = 0; g < n_glyphs; ++g)
      if (places[g].line == l) on.push_back(g);
    int origin = 0, most = 0;
    for (int g : on) {
      const int agree = static_cast<int>(std::count_if(on.begin(), on.end(), [&](int h) { return near(offset(h), offset(g)); }));
      if (agree > most) most = agree, origin = offset(g);
    }
    if (most < 3 || 2 * most < static_cast<int>(on.size())) continue;
    for (int g : on)
      if (near(offset(g), origin)) agreed[g] = places[g], ++matched;
  }
  places = agreed;
  std::FILE* out = std::fopen(argv[3], "ab");
  if (!out) return 2;
  long records = 0, none = 0;
  for (int t = 2; t < argc; ++t) {
    if (t == 3) continue;
    const int tape_index = t == 2 ? 0 : t - 3;
    const auto tape = t == 2 ? clean : bench::ReadTapeLines(argv[t]);
    for (int l = 0; l < static_cast<int>(tape.size()); ++l) {
      const auto ink = t == 2 ? clean_ink[l] : reader.ReadInk(tape[l]);
      if (ink.ink.empty()) continue;
      // The glyphs at their true places, in the columns of their speed.
      std::vector<std::pair<int, int>> truth;  // [first, last] columns at the glyph's speed
      std::vector<int> truth_glyph;
      const int columns = static_cast<int>(ink.start.size());
      for (int g = 0; g < static_cast<int>(glyphs.size()); ++g) {
        if (places[g].line != l) continue;
        int best = -1;
        for (int c = 0; c < columns; ++c)
          if (best < 0 || std::abs(ink.start[c] - places[g].start) < std::abs(ink.start[best] - places[g].start)) best = c;
        if (best < 0 || std::abs(ink.start[best] - places[g].start) > kRows / 2) continue;
        std::vector<readout::InkColumn> cols;
        for (int c = 0; c < glyphs[g].width; ++c) {
          readout::InkColumn v{};
          for (int r = 0; r < speed; ++r) {
            const int at_c = best + c * speed + r;
            if (at_c < columns)
              for (int k = 0; k < kRows; ++k) v[k] += ink.ink[at_c][k] / speed;
          }
          cols.push_back(v);
        }
        Write(out, glyphs[g].ch, kTrue, speed, tape_index, cols, 0, glyphs[g].width);
        ++records;
        truth.push_back({best, best + speed * glyphs[g].width - 1});
        truth_glyph.push_back(g);
      }
      // Two glyphs side by side taken for one are no glyph: the model tells a glyph of several
      // pieces from neighbours that way.
      for (std::size_t q = 0; q + 1 < truth.size(); ++q) {
        const int gap = truth[q + 1].first - truth[q].second - 1;
        if (truth_glyph[q + 1] != truth_glyph[q] + 1 || gap < 1 || gap > 2 * speed) continue;
        const int first = truth[q].first, width = (truth[q + 1].second - first + 1) / speed;
        std::vector<readout::InkColumn> cols;
        for (int c = 0; c < width; ++c) {
          readout::InkColumn v{};
          for (int r = 0; r < speed; ++r)
            if (first + c * speed + r < columns)
              for (int k = 0; k < kRows; ++k) v[k] += ink.ink[first + c * speed + r][k] / speed;
          cols.push_back(v);
        }
        Write(out, readout::GlyphModel::kNoGlyph, kPair, speed, tape_index, cols, 0, width);
        ++records, ++none;
      }
      if (t == 2) continue;
      // The pieces the reader cuts, in the sent columns.
      const readout::GlyphLine line = readout::CutLine(ink);
      if (line.speed != speed) continue;
      for (const auto& [a, b] : line.pieces) {
        if (a == 0 || !line.seen[a - 1]) continue;
        const int from = line.first_sent[a];
        const int to = line.first_sent[b] + speed - 1;
        int covers = 0, glyph = -1, overlap = 0, most = 0, inside = 1;
        for (std::size_t q = 0; q < truth.size(); ++q) {
          const int o = std::min(to, truth[q].second) - std::max(from, truth[q].first) + 1;
          if (o <= 0) continue;
          ++covers;
          if (o > most) most = o, glyph = static_cast<int>(q);
          overlap = o;
          inside = from >= truth[q].first - speed && to <= truth[q].second + speed;
        }
        char ch = readout::GlyphModel::kNoGlyph;
        Kind kind = kNoise;
        if (covers == 1 && inside && 4 * overlap >= 3 * (truth[glyph].second - truth[glyph].first + 1) &&
            glyphs[truth_glyph[glyph]].pieces.size() == 1)
          ch = glyphs[truth_glyph[glyph]].ch, kind = kCutRight;
        else if (covers == 1 && glyphs[truth_glyph[glyph]].pieces.size() > 1)
          continue;  // a piece of a glyph of several: neither the glyph nor noise
        else if (covers >= 1)
          ch = glyphs[truth_glyph[glyph]].ch, kind = covers == 1 ? kSplit : kMerged;
        else if (!KnownBlank(truth, truth_glyph, glyphs, speed, from, to) &&
                 !(l < static_cast<int>(clean_ink.size()) && CleanBlank(clean_ink[l], from, to)))
          continue;  // maybe a glyph that was not placed
        if (kind != kCutRight) ++none;
        Write(out, ch, kind, speed, tape_index, line.columns, a, b - a + 1);
        ++records;
      }
    }
  }
  std::fclose(out);
  std::fprintf(stderr, "glyph_dump: %s: %d of %zu glyphs placed, %ld records (%ld no glyph)\n", argv[1], matched,
               glyphs.size(), records, none);
  return 0;
}
