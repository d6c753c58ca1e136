/*
 * Turns a spectrum history into the pixels of the waterfall panel. An axis maps columns to
 * frequencies and bins; the drawing lays down status text, frequency scale, markers and rows in
 * that order, so later parts cover earlier ones. Each row's levels are measured against that row's
 * own median before they become colours, so a change in overall loudness shifts the floor rather
 * than the picture. Finished row colours live in a cache that the caller may keep between
 * drawings; nothing else is carried over. Rectangles and text go through one clipping fill, which
 * lets positions off the scale be passed as they come.
 */
#include "host/window/waterfall.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "machine/fonts.h"

namespace host {

namespace {

// Width and height of a font cell in panel units, before scaling.
constexpr int kGlyph = 8;
// The colour map: a level this far under the floor is black, one kRangeDb over it white.
constexpr float kUnderFloorDb = 0;
constexpr float kRangeDb = 36;
struct Stop {
  float at;
  uint32_t rgb;
};
// Positions must rise strictly from 0 to 1: the lookup takes the first stop not below the level
// and divides by the gap to the one before.
constexpr std::array<Stop, 6> kStops = {{{0.0f, 0x000000},
                                         {0.2f, 0x000090},
                                         {0.4f, 0x0060FF},
                                         {0.6f, 0x00E0FF},
                                         {0.8f, 0xFFFF00},
                                         {1.0f, 0xFFFFFF}}};
constexpr uint32_t kTickColour = 0x808080;
// The pass band's edges dotted over the rows: every this many rows, dimmer than the marker.
constexpr int kEdgeDotRows = 4;
constexpr uint32_t kEdgeColour = 0x30A030;
constexpr int kMinorTickHz = 100;
constexpr int kTickUnits = 4;

// Blends each 8-bit channel on its own, so rounding in one never carries into the next; `t` has to
// lie in 0..1 for the results to fit.
uint32_t Mix(uint32_t a, uint32_t b, float t) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const float from = static_cast<float>(a >> shift & 0xFF);
    const float to = static_cast<float>(b >> shift & 0xFF);
    out |= static_cast<uint32_t>(std::lround(from + (to - from) * t)) << shift;
  }
  return out;
}

// Clips the rectangle to the picture, so callers may pass columns such as -1 or beyond the width.
// `pixels` must already hold width x height entries.
void Fill(std::vector<uint32_t>& pixels, int width, int height, int x0, int y0, int w, int h, uint32_t colour) {
  const int left = std::max(0, x0);
  const int right = std::min(width, x0 + w);
  // An empty span has to stop here, because std::fill needs its end not to precede its start.
  if (right <= left) return;
  for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
    std::fill(pixels.begin() + static_cast<std::ptrdiff_t>(y) * width + left,
              pixels.begin() + static_cast<std::ptrdiff_t>(y) * width + right, colour);
}

void DrawText(std::vector<uint32_t>& pixels, int width, int height, int left, int top, int scale,
              const std::string& text, uint32_t colour) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast keeps characters above 127 from becoming negative indexes.
    const uint8_t* glyph = machine::fonts::font8x8[static_cast<uint8_t>(text[i])];
    for (int gy = 0; gy < kGlyph; ++gy) {
      for (int gx = 0; gx < kGlyph; ++gx) {
        // Bit 7 is the leftmost pixel of a glyph row; clear bits leave the background as it is.
        if ((glyph[gy] << gx & 0x80) == 0) continue;
        Fill(pixels, width, height, left + (static_cast<int>(i) * kGlyph + gx) * scale, top + gy * scale, scale,
             scale, colour);
      }
    }
  }
}

}  // namespace

WaterfallAxis::WaterfallAxis(int bins, double bin_hz, int width)
    : bins_(std::max(bins, 0)), bin_hz_(bin_hz > 0 ? bin_hz : 0), width_(std::max(width, 0)) {}

double WaterfallAxis::HzAt(int x) const {
  if (!valid()) return 0;
  // The half column gives the middle: 4 bins of 10 Hz over 8 columns run from -5 to 35 Hz, so
  // column 0 is -2.5 Hz.
  return low_hz() + (x + 0.5) * (high_hz() - low_hz()) / width_;
}

int WaterfallAxis::ColumnOf(double hz) const {
  if (!valid()) return -1;
  // Floor rather than truncation, so that a tone just below the scale lands on -1 and not on
  // column 0.
  return static_cast<int>(std::floor((hz - low_hz()) * width_ / (high_hz() - low_hz())));
}

std::pair<int, int> WaterfallAxis::BinsOf(int x) const {
  if (!valid()) return {0, -1};
  // Column x spans [x, x + 1) of width_ equal parts of bins_ bins.
  const int first = static_cast<int>(int64_t{x} * bins_ / width_);
  // The -1 leaves out a bin that only begins where the column ends: with 10 bins on 4 columns,
  // column 1 covers 2.5 to 5 and gets bins 2 to 4.
  const int last = static_cast<int>((int64_t{x + 1} * bins_ - 1) / width_);
  return {std::clamp(first, 0, bins_ - 1), std::clamp(last, 0, bins_ - 1)};
}

float NoiseFloorDb(const float* row, int bins) {
  if (bins <= 0) return dsp::AudioWaterfall::kFloorDb;
  // A copy, since nth_element reorders what it searches and the row is still needed in bin order.
  // An even count gives the upper of the two middle levels.
  std::vector<float> levels(row, row + bins);
  auto middle = levels.begin() + bins / 2;
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

// A level 9 dB over the floor gives t = 0.25, a quarter of the way from the second stop to the
// third: 0x0018AC.
uint32_t WaterfallColour(float db, float floor_db) {
  const float t = std::clamp((db - floor_db + kUnderFloorDb) / (kRangeDb + kUnderFloorDb), 0.0f, 1.0f);
  for (std::size_t i = 1; i < kStops.size(); ++i) {
    if (t <= kStops[i].at)
      return Mix(kStops[i - 1].rgb, kStops[i].rgb, (t - kStops[i - 1].at) / (kStops[i].at - kStops[i - 1].at));
  }
  return kStops.back().rgb;
}

std::vector<int> ScaleLabels(const WaterfallAxis& axis, int spacing, int label_width) {
  std::vector<int> labels;
  if (!axis.valid()) return labels;
  const double columns_per_hz = axis.width() / (axis.high_hz() - axis.low_hz());
  // At 0.25 columns per Hz and a spacing of 48, 100 Hz gives 25 columns and 200 Hz gives 50, so
  // the step is 200. If no candidate is wide enough, 1000 stays.
  int step = 0;
  for (const int candidate : {100, 200, 250, 500, 1000}) {
    step = candidate;
    if (candidate * columns_per_hz >= spacing) break;
  }
  for (int hz = 0; hz <= axis.high_hz(); hz += step) {
    const int x = axis.ColumnOf(hz);
    if (x - label_width / 2 >= 0 && x + (label_width + 1) / 2 <= axis.width()) labels.push_back(hz);
  }
  return labels;
}

WaterfallAxis DrawWaterfallPanel(const WaterfallView& view, int width, int height, int scale,
                                 std::vector<uint32_t>& pixels, WaterfallRowCache* cache) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  scale = std::max(scale, 1);
  pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  // Drawn before the rows are checked, so that the status still appears when there is no spectrum
  // to show.
  DrawText(pixels, width, height, kGlyph / 2 * scale, kWaterfallStatusTop * scale, scale, view.status,
           view.warning ? kWaterfallWarningColour : kWaterfallTextColour);
  const dsp::AudioWaterfall::Rows& rows = view.rows;
  const WaterfallAxis axis(rows.bins, rows.bin_hz, width);
  if (!axis.valid() || rows.db.size() < static_cast<std::size_t>(rows.rows) * static_cast<std::size_t>(rows.bins))
    return WaterfallAxis{};

  // The scale: a tick every 100 Hz, longer where it is labelled.
  const int label_width = 4 * kGlyph * scale;
  const std::vector<int> labels = ScaleLabels(axis, label_width + 2 * kGlyph * scale, label_width);
  for (int hz = 0; hz <= axis.high_hz(); hz += kMinorTickHz) {
    const bool labelled = std::find(labels.begin(), labels.end(), hz) != labels.end();
    // Short and long ticks end on the same line, just above the markers; only their tops differ.
    const int units = labelled ? kTickUnits : kTickUnits / 2;
    Fill(pixels, width, height, axis.ColumnOf(hz), (kWaterfallTickTop + kTickUnits - units) * scale, 1, units * scale,
         kTickColour);
  }
  for (const int hz : labels) {
    const std::string text = std::to_string(hz);
    const int text_width = static_cast<int>(text.size()) * kGlyph * scale;
    DrawText(pixels, width, height, axis.ColumnOf(hz) - text_width / 2, kWaterfallLabelTop * scale, scale, text,
             kTickColour);
  }

  // The markers: the pass band listened to as a bar with its middle marked, the tone sent as
  // a line from the ticks down.
  const int marker_rows = kWaterfallRowsTop - kWaterfallMarkerTop;
  const int listen = axis.ColumnOf(view.listen_hz);
  const int low_edge = axis.ColumnOf(view.listen_hz - view.pass_band_width_hz / 2);
  const int high_edge = axis.ColumnOf(view.listen_hz + view.pass_band_width_hz / 2);
  Fill(pixels, width, height, low_edge, (kWaterfallMarkerTop + 1) * scale, high_edge - low_edge + 1,
       (marker_rows - 2) * scale, kEdgeColour);
  if (view.send_hz) {
    Fill(pixels, width, height, axis.ColumnOf(*view.send_hz) - scale / 2, kWaterfallTickTop * scale, scale,
         (kWaterfallRowsTop - kWaterfallTickTop) * scale, kWaterfallSendColour);
  }
  // Drawn last, so where both tones share a column this line covers the sending one among the
  // markers, while that one still shows in the ticks above.
  Fill(pixels, width, height, listen - scale / 2, kWaterfallMarkerTop * scale, scale, marker_rows * scale,
       kWaterfallListenColour);

  // The rows, newest on top; each column the strongest of the bins it covers. A row's colours
  // are worked out once: the cache has those of the rows drawn before.
  WaterfallRowCache own;
  if (cache == nullptr) cache = &own;
  // Cached colours depend on the column layout, so a change in any of these discards them all.
  // Cleared tags match no row, as a stored tag holds the row number plus 1.
  if (cache->width != width || cache->bins != rows.bins || cache->bin_hz != rows.bin_hz) {
    cache->width = width;
    cache->bins = rows.bins;
    cache->bin_hz = rows.bin_hz;
    cache->tags.assign(dsp::AudioWaterfall::kHistoryRows, {0, 0});
    cache->colours.assign(static_cast<std::size_t>(dsp::AudioWaterfall::kHistoryRows) * static_cast<std::size_t>(width), 0);
  }
  std::vector<std::pair<int, int>> bins;
  // The header's units come off the height first; a panel shorter than the header shows no rows.
  const int shown = std::min(rows.rows, std::max(height / scale - kWaterfallRowsTop, 0));
  std::vector<uint32_t> line(static_cast<std::size_t>(width));
  for (int r = 0; r < shown; ++r) {
    const float* row = &rows.db[static_cast<std::size_t>(r) * static_cast<std::size_t>(rows.bins)];
    // Which row this is, and a sum of its levels' bits: a capture started again makes rows of
    // the same numbers.
    const uint64_t index = rows.newest - 1 - static_cast<uint64_t>(r);
    uint64_t sum = 0;
    for (int b = 0; b < rows.bins; ++b) {
      uint32_t bits = 0;
      std::memcpy(&bits, &row[b], sizeof bits);
      sum = sum * 31 + bits;
    }
    // The slot follows the row's number, not its place on screen, so a row keeps its colours as it
    // moves down.
    const std::size_t slot = static_cast<std::size_t>(index % dsp::AudioWaterfall::kHistoryRows);
    uint32_t* colours = &cache->colours[slot * static_cast<std::size_t>(width)];
    if (cache->tags[slot] != std::pair<uint64_t, uint64_t>{index + 1, sum}) {
      // The bin ranges are worked out only once a row misses the cache, then shared by the other
      // rows of this drawing.
      if (bins.empty()) {
        bins.resize(static_cast<std::size_t>(width));
        for (int x = 0; x < width; ++x) bins[static_cast<std::size_t>(x)] = axis.BinsOf(x);
      }
      const float floor_db = NoiseFloorDb(row, rows.bins);
      for (int x = 0; x < width; ++x) {
        const auto [first, last] = bins[static_cast<std::size_t>(x)];
        colours[x] = WaterfallColour(*std::max_element(row + first, row + last + 1), floor_db);
      }
      cache->tags[slot] = {index + 1, sum};
    }
    // The edge dots go into a copy, because the pass band can move while the cached colours stay
    // in use.
    std::copy(colours, colours + width, line.begin());
    if ((kWaterfallRowsTop + r) % kEdgeDotRows == 0) {
      for (const int edge : {low_edge, high_edge}) {
        if (edge >= 0 && edge < width) line[static_cast<std::size_t>(edge)] = kEdgeColour;
      }
    }
    // Only the row's height is multiplied by the scale; each column is already one output pixel.
    for (int y = (kWaterfallRowsTop + r) * scale; y < std::min(height, (kWaterfallRowsTop + r + 1) * scale); ++y)
      std::copy(line.begin(), line.end(), pixels.begin() + static_cast<std::ptrdiff_t>(y) * width);
  }
  return axis;
}

}  // namespace host
