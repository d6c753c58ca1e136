// The waterfall panel's pure parts: the columns' frequencies, the colours over the rows' own
// floor, the scale's labels, and the panel as drawn.
#include "host/window/waterfall.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "dsp/audio_waterfall.h"

namespace host {
namespace {

struct Tone {
  double hz;
  double amplitude;
};

// A spectrum fed `seconds` of tones over a little white noise (a fixed sequence).
dsp::AudioWaterfall::Rows Heard(double rate_hz, const std::vector<Tone>& tones, double seconds = 1.5,
                              double noise = 0.01) {
  dsp::AudioWaterfall spectrum(rate_hz);
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate_hz));
  uint32_t state = 12345;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    double value = noise * (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 2;
    for (const Tone& tone : tones)
      value += tone.amplitude * std::sin(2 * std::numbers::pi * tone.hz * static_cast<double>(i) / rate_hz);
    samples[i] = static_cast<float>(value);
  }
  spectrum.Feed(samples.data(), samples.size());
  return spectrum.Latest(dsp::AudioWaterfall::kHistoryRows);
}

int Brightness(uint32_t rgb) { return static_cast<int>((rgb >> 16 & 0xFF) + (rgb >> 8 & 0xFF) + (rgb & 0xFF)); }

TEST(WaterfallAxis, EveryColumnShowsItsOwnFrequencyAndTheBinsUnderIt) {
  struct Case {
    const char* name;
    int bins;
    double bin_hz;
    int width;
  };
  // 8 kHz and 48 kHz captures at the screen's scales 1 and 2, and a width no multiple of anything.
  const Case cases[] = {{"8 kHz, 640 columns", 513, 8000.0 / 1024, 640},
                        {"48 kHz, 640 columns", 683, 48000.0 / 8192, 640},
                        {"48 kHz, 1280 columns", 683, 48000.0 / 8192, 1280},
                        {"few bins, odd width", 100, 10, 37}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaterfallAxis axis(c.bins, c.bin_hz, c.width);
    ASSERT_TRUE(axis.valid());
    EXPECT_NEAR(axis.low_hz(), -c.bin_hz / 2, 1e-9);
    EXPECT_NEAR(axis.high_hz(), (c.bins - 0.5) * c.bin_hz, 1e-9);
    EXPECT_EQ(axis.ColumnOf(axis.low_hz()), 0);
    EXPECT_EQ(axis.ColumnOf(axis.high_hz() - 1e-6), c.width - 1);
    EXPECT_LT(axis.ColumnOf(axis.low_hz() - c.bin_hz), 0) << "off the scale below";
    EXPECT_GE(axis.ColumnOf(axis.high_hz() + c.bin_hz), c.width) << "off the scale above";
    int previous_last = -1;
    for (int x = 0; x < c.width; ++x) {
      ASSERT_EQ(axis.ColumnOf(axis.HzAt(x)), x);
      const auto [first, last] = axis.BinsOf(x);
      ASSERT_LE(first, last);
      // The column's middle lies in one of its bins, and the bins follow on without a gap.
      const double hz = axis.HzAt(x);
      ASSERT_GE(hz, (first - 0.5) * c.bin_hz - 1e-9) << x;
      ASSERT_LE(hz, (last + 0.5) * c.bin_hz + 1e-9) << x;
      ASSERT_TRUE(first == previous_last || first == previous_last + 1) << x;
      previous_last = last;
    }
    EXPECT_EQ(axis.BinsOf(0).first, 0);
    EXPECT_EQ(previous_last, c.bins - 1);
  }
  EXPECT_FALSE(WaterfallAxis(0, 7.8, 640).valid());
  EXPECT_FALSE(WaterfallAxis(513, 0, 640).valid());
  EXPECT_FALSE(WaterfallAxis(513, 7.8, 0).valid());
}

TEST(WaterfallColour, ScaledFromTheRowsOwnFloor) {
  // The floor is the noise, not the few stations over it.
  std::vector<float> row(200, -90.0f);
  for (int b = 0; b < 200; b += 2) row[static_cast<std::size_t>(b)] = -86.0f;
  for (int b = 50; b < 60; ++b) row[static_cast<std::size_t>(b)] = -30.0f;
  EXPECT_NEAR(NoiseFloorDb(row.data(), static_cast<int>(row.size())), -88, 2.1);

  // The same levels over the floor look the same whatever the floor: a quiet capture shows
  // its station as a loud one does.
  for (const float floor_db : {-120.0f, -70.0f, -20.0f}) {
    SCOPED_TRACE(floor_db);
    EXPECT_EQ(WaterfallColour(floor_db - 10, floor_db), 0x000000u) << "under the floor";
    EXPECT_EQ(WaterfallColour(floor_db, floor_db), 0x000000u) << "the floor";
    EXPECT_EQ(WaterfallColour(floor_db + 36, floor_db), 0xFFFFFFu) << "the top";
    EXPECT_EQ(WaterfallColour(floor_db + 60, floor_db), 0xFFFFFFu) << "over the top";
    int previous = -1;
    for (float over = 0; over <= 36; over += 1) {
      const int brightness = Brightness(WaterfallColour(floor_db + over, floor_db));
      EXPECT_GE(brightness, previous) << over << " dB over";
      previous = brightness;
    }
    // A weak station, 10 dB over the floor, stands out from the noise's own peaks 3 dB over it.
    EXPECT_GT(Brightness(WaterfallColour(floor_db + 10, floor_db)),
              3 * Brightness(WaterfallColour(floor_db + 3, floor_db)));
    for (const float over : {2.0f, 7.0f, 15.0f, 25.0f})
      EXPECT_EQ(WaterfallColour(floor_db + over, floor_db), WaterfallColour(-70 + over, -70)) << over;
  }
}

TEST(WaterfallScale, LabelsFitAndSpreadWithTheWidth) {
  struct Case {
    const char* name;
    int width;
    int spacing;
    int label_width;
    std::vector<int> labels;
  };
  const double bin_hz = 8000.0 / 1024;  // 0 to 4000 Hz
  const Case cases[] = {
      {"scale 1", 640, 48, 32, {500, 1000, 1500, 2000, 2500, 3000, 3500}},
      {"scale 2", 1280, 96, 64, {500, 1000, 1500, 2000, 2500, 3000, 3500}},
      {"wide at scale 1", 1600, 48, 32,
       {200, 400, 600, 800, 1000, 1200, 1400, 1600, 1800, 2000, 2200, 2400, 2600, 2800, 3000, 3200, 3400, 3600, 3800}},
      {"narrow", 200, 48, 32, {1000, 2000, 3000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaterfallAxis axis(513, bin_hz, c.width);
    EXPECT_EQ(ScaleLabels(axis, c.spacing, c.label_width), c.labels);
  }
  EXPECT_TRUE(ScaleLabels(WaterfallAxis{}, 48, 32).empty());
}

TEST(WaterfallPanel, DrawsTheRowsTheScaleAndTheMarkers) {
  const dsp::AudioWaterfall::Rows rows = Heard(8000, {{1500, 0.01}});
  for (const int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    WaterfallView view;
    view.rows = rows;
    view.listen_hz = 986;
    view.pass_band_width_hz = 150;
    view.send_hz = 2200;
    view.status = "listening";
    const int width = 640 * scale;
    const int height = kWaterfallPanelHeight * scale;
    std::vector<uint32_t> pixels;
    const WaterfallAxis axis = DrawWaterfallPanel(view, width, height, scale, pixels);
    ASSERT_TRUE(axis.valid());
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(width) * height);
    auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * width + x]; };
    EXPECT_EQ(axis.width(), width);

    // The newest row and the oldest shown: the station bright, the noise dark.
    const int station = axis.ColumnOf(1500);
    const int quiet = axis.ColumnOf(2500);
    for (const int row : {kWaterfallRowsTop, kWaterfallRowsTop + rows.rows - 1}) {
      const int y = row * scale + scale - 1;
      EXPECT_GT(Brightness(at(station, y)), 300) << row;
      EXPECT_LT(Brightness(at(quiet, y)), 200) << row;
    }
    // Under the oldest row, nothing yet.
    EXPECT_EQ(at(station, (kWaterfallRowsTop + rows.rows) * scale), 0u);
    // The pass band's middle and the tone sent, each where its tone is.
    const int marker_y = (kWaterfallMarkerTop + 1) * scale;
    EXPECT_EQ(at(axis.ColumnOf(986), marker_y), kWaterfallListenColour);
    EXPECT_EQ(at(axis.ColumnOf(2200), marker_y), kWaterfallSendColour);
    EXPECT_EQ(at(axis.ColumnOf(986 + 40), marker_y), 0x30A030u) << "inside the pass band";
    EXPECT_EQ(at(axis.ColumnOf(986 + 100), marker_y), 0u) << "outside it";
    EXPECT_EQ(at(axis.ColumnOf(1700), marker_y), 0u);
    // A tick at every 100 Hz.
    const int tick_y = (kWaterfallTickTop + 3) * scale;
    EXPECT_NE(at(axis.ColumnOf(1700), tick_y), 0u);
    EXPECT_EQ(at(axis.ColumnOf(1750), tick_y), 0u);
    // The status line is written.
    int lit = 0;
    for (int y = kWaterfallStatusTop * scale; y < (kWaterfallStatusTop + 8) * scale; ++y)
      for (int x = 0; x < width; ++x) lit += at(x, y) == kWaterfallTextColour;
    EXPECT_GT(lit, 20 * scale * scale);
  }
}

// Drawn with the rows' colours kept from the drawing before, the panel is the one drawn afresh:
// as rows come, when the capture starts again (the same row numbers, other levels), and when
// the width changes.
TEST(WaterfallPanel, KeptRowsDrawAsFreshOnes) {
  struct Step {
    const char* name;
    double tone_hz;  // what the spectrum is fed
    double seconds;
    bool restart;  // a new spectrum, its rows numbered from 0 again
    int width;
  };
  const Step steps[] = {
      {"the first rows", 1500, 1.0, false, 640},
      {"one more row", 1500, 0.1, false, 640},
      {"five more, of another tone", 800, 0.5, false, 640},
      {"more rows than the history", 2000, 12, false, 640},
      {"started again, as many rows", 3000, 12, true, 640},
      {"wider", 3000, 0.1, false, 1280},
  };
  WaterfallRowCache cache;
  auto spectrum = std::make_unique<dsp::AudioWaterfall>(8000.0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.restart) spectrum = std::make_unique<dsp::AudioWaterfall>(8000.0);
    std::vector<float> samples(static_cast<std::size_t>(step.seconds * 8000));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * step.tone_hz * static_cast<double>(i) / 8000) +
                                      0.001 * static_cast<double>(i % 7));
    spectrum->Feed(samples.data(), samples.size());
    WaterfallView view;
    view.rows = spectrum->Latest(kWaterfallPanelHeight - kWaterfallRowsTop);
    view.listen_hz = 986;
    view.pass_band_width_hz = 150;
    std::vector<uint32_t> kept;
    std::vector<uint32_t> fresh;
    const int scale = step.width / 640;
    DrawWaterfallPanel(view, step.width, kWaterfallPanelHeight * scale, scale, kept, &cache);
    DrawWaterfallPanel(view, step.width, kWaterfallPanelHeight * scale, scale, fresh);
    EXPECT_TRUE(kept == fresh);
  }
}

TEST(WaterfallPanel, WithoutRowsOnlyTheStatus) {
  WaterfallView view;
  view.status = "no band";
  view.warning = true;
  std::vector<uint32_t> pixels;
  EXPECT_FALSE(DrawWaterfallPanel(view, 640, kWaterfallPanelHeight, 1, pixels).valid());
  int warning = 0;
  int other = 0;
  for (const uint32_t rgb : pixels) {
    warning += rgb == kWaterfallWarningColour;
    other += rgb != 0 && rgb != kWaterfallWarningColour;
  }
  EXPECT_GT(warning, 20);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace host
