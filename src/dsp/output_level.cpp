/*
 * Multiplies each block by one fixed gain into a buffer it keeps, then passes that to the wrapped
 * sink.
 */
#include "dsp/output_level.h"

#include <algorithm>
#include <cmath>

namespace dsp {

LevelSink::LevelSink(std::unique_ptr<machine::AudioSink> sink, double gain_db)
    : sink_(std::move(sink)), gain_(static_cast<float>(std::pow(10.0, gain_db / 20))) {}

void LevelSink::Write(const int16_t* samples, std::size_t count) {
  scaled_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const float scaled = std::nearbyint(static_cast<float>(samples[i]) * gain_);
    // Clamped first, as casting a float outside int16_t's range is undefined.
    scaled_[i] = static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
  sink_->Write(scaled_.data(), count);
}

}  // namespace dsp
