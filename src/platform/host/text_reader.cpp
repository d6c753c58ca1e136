// A plain reader: the line's pixel stream cut into sent columns at each vertical phase and
// speed, glyphs matched one after the other where ink starts, the phase and speed that explain
// the line best kept. It assumes one phase along the whole line.
#include "platform/host/text_reader.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "platform/host/tape.h"

namespace machine {
namespace {

constexpr int kRows = 14;
constexpr int kStreamColumns = TapeLine::kColumns - 1;  // the bottom copy, x = 1..628
// The screen's colour indices run from 0 (strongest) to 15: ink is what lies nearer the
// line's strongest level than its weakest, provided they differ by this much.
constexpr int kLeastContrast = 3;
constexpr double kSure = 0.85;
constexpr double kSignal = 0.75;
// Blank columns between two characters that make a space (a space glyph is five).
constexpr int kSpaceColumns = 4;

struct Reading {
  std::string text;
  int sure = 0;
  int unsure = 0;
};

}  // namespace

TextReader::TextReader(ReaderFont font) : font_(std::move(font)) {}

std::string TextReader::ReadLine(const std::vector<uint8_t>& pixels) const {
  if (pixels.size() != static_cast<std::size_t>(TapeLine::kRows) * TapeLine::kColumns) return "";
  // The received pixels in the order they came, from the bottom copy: column k at x = k + 1,
  // its bottom row first. A column the screen never drew (all 0 in both copies) is no signal,
  // and neither is the one it was drawing when the line was kept (the rest of it still 0).
  std::vector<uint8_t> stream(static_cast<std::size_t>(kStreamColumns) * kRows);
  std::vector<bool> drawn(kStreamColumns, false);
  for (int k = 0; k < kStreamColumns; ++k) {
    for (int r = 0; r < kRows; ++r) {
      const uint8_t bottom = pixels[static_cast<std::size_t>(TapeLine::kRows - 1 - r) * TapeLine::kColumns + k + 1];
      const uint8_t top = pixels[static_cast<std::size_t>(kRows - 1 - r) * TapeLine::kColumns + k];
      stream[static_cast<std::size_t>(k) * kRows + r] = bottom;
      if (bottom != 0 || top != 0) drawn[k] = true;
    }
  }
  for (int k = 0; k + 1 < kStreamColumns; ++k) {
    if (drawn[k] && !drawn[k + 1]) drawn[k] = false;
  }
  int strongest = 15;
  int weakest = 0;
  for (int k = 0; k < kStreamColumns; ++k) {
    uint8_t* column = &stream[static_cast<std::size_t>(k) * kRows];
    if (!drawn[k]) {
      std::fill_n(column, kRows, 15);
      continue;
    }
    for (int r = 0; r < kRows; ++r) {
      strongest = std::min<int>(strongest, column[r]);
      weakest = std::max<int>(weakest, column[r]);
    }
  }
  if (weakest - strongest < kLeastContrast) return "";
  const int ink_level = (strongest + weakest) / 2;
  for (uint8_t& pixel : stream) pixel = pixel <= ink_level;

  Reading best;
  for (int repeats = 1; repeats <= 2; ++repeats) {
    for (int phase = 0; phase < kRows; ++phase) {
      std::vector<uint16_t> columns;
      for (std::size_t at = phase; at + kRows <= stream.size(); at += kRows) {
        uint16_t bits = 0;
        for (int r = 0; r < kRows; ++r)
          if (stream[at + r]) bits |= static_cast<uint16_t>(1u << r);
        columns.push_back(bits);
      }
      Reading reading;
      int blank = 0;
      std::size_t j = 0;
      while (j < columns.size()) {
        if (std::popcount(columns[j]) <= 1) {
          ++blank;
          ++j;
          continue;
        }
        double best_score = 0;
        const ReaderGlyph* best_glyph = nullptr;
        std::size_t best_start = j;
        for (const ReaderGlyph& glyph : font_) {
          int first_ink = 0;
          while (first_ink < static_cast<int>(glyph.columns.size()) && glyph.columns[first_ink] == 0) ++first_ink;
          if (first_ink == static_cast<int>(glyph.columns.size())) continue;
          const std::size_t lead = static_cast<std::size_t>(first_ink * repeats);
          const std::size_t start = j >= lead ? j - lead : 0;
          int agree = 0;
          int total = 0;
          for (std::size_t c = 0; c < glyph.columns.size() * repeats; ++c) {
            const uint16_t want = glyph.columns[c / repeats];
            const uint16_t got = start + c < columns.size() ? columns[start + c] : 0;
            agree += kRows - std::popcount(static_cast<uint16_t>((want ^ got) & ((1u << kRows) - 1)));
            total += kRows;
          }
          const double score = static_cast<double>(agree) / total;
          if (score > best_score) {
            best_score = score;
            best_glyph = &glyph;
            best_start = start;
          }
        }
        if (best_glyph == nullptr || best_score < kSignal) {
          ++j;  // noise
          continue;
        }
        if (!reading.text.empty() && blank >= kSpaceColumns * repeats) reading.text += ' ';
        blank = 0;
        if (best_score >= kSure) {
          reading.text += best_glyph->ch;
          ++reading.sure;
        } else {
          reading.text += '_';
          ++reading.unsure;
        }
        j = std::max(best_start + best_glyph->columns.size() * repeats, j + 1);
      }
      if (reading.sure > best.sure || (reading.sure == best.sure && reading.unsure < best.unsure)) best = reading;
    }
  }
  return best.text;
}

}  // namespace machine
