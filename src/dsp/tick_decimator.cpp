/*
 * Low-passes every input sample but appends only one filtered value in kFactor; filter and phase
 * carry over between calls, so a stream may arrive in pieces of any size.
 */
#include "dsp/tick_decimator.h"

#include "machine/clock/clock.h"

namespace dsp {

namespace {
// The decimator's filter: cut-off, transition width and stop-band attenuation.
constexpr double kDecimatorCutoffHz = machine::kTickRateHz / 2;
constexpr double kDecimatorTransitionHz = 250;
constexpr double kDecimatorAttenuationDb = 70;
}  // namespace

TickDecimator::TickDecimator()
    : filter_(KaiserLowPass(machine::kTickRateHz * kFactor, kDecimatorCutoffHz, kDecimatorTransitionHz,
                            kDecimatorAttenuationDb)) {}

void TickDecimator::Process(const float* in, std::size_t count, std::vector<float>& out) {
  for (std::size_t i = 0; i < count; ++i) {
    filter_.Push(in[i]);
    // The first output comes with the 8th sample, the next with the 16th.
    if (++phase_ < kFactor) continue;
    phase_ = 0;
    out.push_back(filter_.silent() ? 0.0f : filter_.Output());
  }
}

}  // namespace dsp
