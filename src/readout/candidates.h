// The readings of one glyph of the band, as a reader gives them and amateur text weighs them.
#pragma once

#include <utility>
#include <vector>

namespace readout {

// The readings of one glyph the band shows, best first, each with its log-likelihood against
// the best: 0 for the best, less for each other (-2: e^2 times less likely). An empty list is a
// glyph that cannot be read at all.
struct CharCandidates {
  std::vector<std::pair<char, float>> options;
};

// Below this, a glyph's best reading is not told from its next: it is written '_' unless amateur
// text breaks the tie (amateur_text.h).
inline constexpr float kLeastMargin = 2.0f;
inline constexpr char kUnreadable = '_';

}  // namespace readout
