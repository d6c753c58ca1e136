// How far the text of a line of the band leans: the height its characters climb or sink over
// the whole line, in the band's pixels (rows). A station whose clock is off the receiver's
// slants every line; a straight line leans by a fraction of a pixel.
//
// A line holds its 14 rows twice (the twin print); each row's ink is taken at its place on a
// circle of 14 rows, chunk by chunk of columns, and where the sum of a chunk points is where
// its ink sits. Those places, unwrapped along the line and fitted with a straight line,
// give the lean.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <optional>
#include <vector>

namespace band_slant {

constexpr int kRows = 28;
constexpr int kColumns = 629;
constexpr int kPixelRows = 14;
constexpr int kChunkColumns = 14;
// The colour indices of the grey band: 15 paper, 0 full ink.
constexpr int kPaper = 15;

struct Lean {
  double pixels = 0;  // over the whole line: positive when the text climbs to the right
  int chunks = 0;     // the chunks of columns with ink that it was fitted to
};

// `line`: kRows rows of kColumns colour indices, top row first (as the tape keeps them). No
// lean when fewer than 10 chunks hold ink (columns not drawn yet, all ink, are left out).
inline std::optional<Lean> MeasureLean(const std::vector<uint8_t>& line) {
  if (line.size() != static_cast<std::size_t>(kRows) * kColumns) return std::nullopt;
  std::vector<double> at;
  std::vector<double> place;
  std::vector<double> weight;
  for (int first = 0; first + kChunkColumns <= kColumns; first += kChunkColumns) {
    std::complex<double> sum;
    double ink = 0;
    for (int column = first; column < first + kChunkColumns; ++column) {
      int dark = 0;
      for (int row = 0; row < kRows; ++row) dark += line[static_cast<std::size_t>(row) * kColumns + column] < kPaper;
      if (dark == kRows) continue;  // not drawn yet
      for (int row = 0; row < kRows; ++row) {
        const double w = (kPaper - line[static_cast<std::size_t>(row) * kColumns + column]) / double(kPaper);
        sum += w * std::polar(1.0, 2 * std::numbers::pi * (row % kPixelRows) / kPixelRows);
        ink += w;
      }
    }
    if (ink < kPixelRows || std::abs(sum) < 0.05 * ink) continue;
    at.push_back(first + kChunkColumns / 2.0);
    place.push_back(std::arg(sum));
    weight.push_back(std::abs(sum));
  }
  if (at.size() < 10) return std::nullopt;
  // Unwrapped along the line: each place within half a circle of the one before.
  for (std::size_t i = 1; i < place.size(); ++i) {
    place[i] = place[i - 1] + std::remainder(place[i] - place[i - 1], 2 * std::numbers::pi);
  }
  double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    sw += weight[i];
    sx += weight[i] * at[i];
    sy += weight[i] * place[i];
    sxx += weight[i] * at[i] * at[i];
    sxy += weight[i] * at[i] * place[i];
  }
  const double slope = (sw * sxy - sx * sy) / (sw * sxx - sx * sx);  // radians a column
  // Rows count downwards: a place that grows sinks.
  return Lean{-slope * kColumns * kPixelRows / (2 * std::numbers::pi), static_cast<int>(at.size())};
}

}  // namespace band_slant
