// The window's waterfall panel, without SDL: which frequency each column shows, the colours
// of the levels over the rows' own noise floor, the scale's ticks,
// and the panel drawn into plain 0xRRGGBB pixels for the window to put under the screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/audio_waterfall.h"

namespace host {

// The panel's height in the screen's pixels: it sits under the screen, as wide as it, and is
// enlarged by the same whole-number scale.
constexpr int kWaterfallPanelHeight = 130;
// Its parts from the top, in the same pixels: the status line, the frequency scale's labels,
// its ticks, the markers; the rows below, one a pixel, the newest on top.
constexpr int kWaterfallStatusTop = 2;
constexpr int kWaterfallLabelTop = 13;
constexpr int kWaterfallTickTop = 21;
constexpr int kWaterfallMarkerTop = 25;
constexpr int kWaterfallRowsTop = 30;

// Which frequency each of `width` columns shows: the rows' bins side by side, from the half bin
// below 0 Hz to the half bin above the last, each bin an equal share of the width.
class WaterfallAxis {
 public:
  WaterfallAxis() = default;
  WaterfallAxis(int bins, double bin_hz, int width);

  bool valid() const { return width_ > 0 && bins_ > 0 && bin_hz_ > 0; }
  int width() const { return width_; }
  double low_hz() const { return -bin_hz_ / 2; }
  double high_hz() const { return (bins_ - 0.5) * bin_hz_; }
  // The frequency at the middle of column `x` (any x, also outside the width).
  double HzAt(int x) const;
  // The column that shows `hz`; outside 0..width-1 when the tone is off the scale.
  int ColumnOf(double hz) const;
  // The bins column `x` (inside the width) overlaps, first and last.
  std::pair<int, int> BinsOf(int x) const;

 private:
  int bins_ = 0;
  double bin_hz_ = 0;
  int width_ = 0;
};

// A row's noise floor: the median of its levels (a few stations fill few bins).
float NoiseFloorDb(const float* row, int bins);

// The colour of a level `db` in a row whose floor is `floor_db`, 0xRRGGBB: black at the floor
// and under it, dark blue for the noise over it, through blue and cyan for a weak station to
// yellow and white 36 dB over it.
uint32_t WaterfallColour(float db, float floor_db);

// The frequencies the scale labels: multiples of the smallest of 100, 200, 250, 500, 1000 Hz
// whose labels lie at least `spacing` columns apart, every label whole inside the width.
std::vector<int> ScaleLabels(const WaterfallAxis& axis, int spacing, int label_width);

// What the panel shows.
struct WaterfallView {
  dsp::AudioWaterfall::Rows rows;  // newest first; none: `status` says why
  double listen_hz = 0;          // where the receiver listens, and its pass band's width
  double pass_band_width_hz = 0;
  std::optional<double> send_hz;  // where the transmitter sends, when it is known
  std::string status;             // the status line
  bool warning = false;           // the status line says what was refused
};

// The colours of the rows drawn last, kept from one drawing of the panel to the next so that
// a new row is the only one worked out.
struct WaterfallRowCache {
  int width = 0;
  int bins = 0;
  double bin_hz = 0;
  std::vector<std::pair<uint64_t, uint64_t>> tags;  // per slot: the row's number + 1, its sum
  std::vector<uint32_t> colours;                    // per slot: `width` colours
};

// Draws the panel into `pixels`, `width` x `height` 0xRRGGBB, its text and rows `scale`
// pixels a unit (the screen's own scale, 1 or more). Returns the axis of the columns. With a
// cache, the rows it holds are not worked out again.
WaterfallAxis DrawWaterfallPanel(const WaterfallView& view, int width, int height, int scale,
                                 std::vector<uint32_t>& pixels, WaterfallRowCache* cache = nullptr);

// The panel's colours, for those who look at it.
constexpr uint32_t kWaterfallListenColour = 0x40E040;
constexpr uint32_t kWaterfallSendColour = 0xFF4040;
constexpr uint32_t kWaterfallTextColour = 0xC0C0C0;
constexpr uint32_t kWaterfallWarningColour = 0xFFB040;

}  // namespace host
