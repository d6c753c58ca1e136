#include "readout/line_reading.h"

#include <limits>

#include "readout/amateur_text.h"

namespace readout {
namespace {

constexpr int kNothingWritten = std::numeric_limits<int>::min() / 2;

// The text of the glyphs given, word by word; `words`: amateur text breaks the ties.
std::string TextOf(const std::vector<const GlyphReading*>& glyphs, bool words = true) {
  std::string text;
  std::vector<const CharCandidates*> word;
  auto end_word = [&] {
    if (word.empty()) return;
    if (!text.empty()) text += ' ';
    if (words) {
      text += ReadWord(word);
    } else {
      for (const CharCandidates* c : word) {
        GlyphReading alone;
        alone.candidates = *c;
        text += alone.Written();
      }
    }
    word.clear();
  };
  for (const GlyphReading* glyph : glyphs) {
    if (glyph->space_before) end_word();
    word.push_back(&glyph->candidates);
  }
  end_word();
  return text;
}

}  // namespace

char GlyphReading::Written() const {
  const auto& options = candidates.options;
  if (options.empty()) return kUnreadable;
  if (options.size() >= 2 && options[1].second > options.front().second - kLeastMargin) return kUnreadable;
  return options.front().first;
}

LineReading LineReading::FromText(const std::string& text) {
  LineReading reading;
  bool space = false;
  for (char c : text) {
    if (c == ' ') {
      space = true;
      continue;
    }
    GlyphReading glyph;
    if (c != kUnreadable) glyph.candidates.options.push_back({c, 0.0f});
    glyph.space_before = space;
    space = false;
    reading.glyphs.push_back(std::move(glyph));
  }
  return reading;
}

std::string LineText(const LineReading& reading) {
  std::vector<const GlyphReading*> own;
  for (const GlyphReading& glyph : reading.glyphs)
    if (glyph.middle_seen) own.push_back(&glyph);
  return TextOf(own);
}

std::string LineSeam::Next(const LineReading& reading, bool follows) {
  if (!reading.placed) {
    last_end_.reset();
    std::vector<const GlyphReading*> all;
    for (const GlyphReading& glyph : reading.glyphs)
      if (glyph.middle_seen) all.push_back(&glyph);
    return TextOf(all, words_);
  }
  const bool after_last = follows && last_end_.has_value();
  std::vector<const GlyphReading*> own;
  for (const GlyphReading& glyph : reading.glyphs) {
    // A glyph at the line's start is this line's when the last line's glyphs end before its
    // middle; one at its end the next line's, which shows it whole.
    const bool at_start = glyph.middle < reading.stream_pixels / 2;
    bool mine = glyph.middle_seen;
    if (at_start && after_last) mine = glyph.middle >= *last_end_;
    if (!at_start && glyph.at_border) mine = false;
    if (mine) own.push_back(&glyph);
  }
  // A line that wrote nothing left the next all it shows.
  last_end_ = own.empty() ? kNothingWritten : own.back()->end - reading.stream_pixels;
  return TextOf(own, words_);
}

}  // namespace readout
