// Filters of the sound path that put the tones where the operator wants them and clean up the
// card's keying, outside the emulated card: a frequency shifter that moves a whole signal up
// or down (the transmitted tone to another pitch; a received station into the receiver's pass
// band), and a shaper that gives the card's hard-keyed tone raised-cosine edges. Both are
// linear-phase FIR filters that hold the signal back by a whole number of samples, their
// delay: a file takes it out again (the output's keying stays on its samples), a sound card's
// output counts it in how long until its sound is heard.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/answer_tone.h"
#include "dsp/fir.h"
#include "machine/card_output.h"
#include "machine/machine.h"

namespace dsp {

// Moves every frequency of a real signal by `shift_hz` (up when positive): the single-sideband
// way, with the signal made analytic by a Hilbert transformer (a Kaiser-windowed FIR of odd
// taps only). The output is the input `delay()` samples earlier, shifted. Exact from EdgeHz()
// above 0 Hz to EdgeHz() below half the rate: what lies nearer 0 Hz or half the rate also
// leaves a mirror image of itself, and a frequency shifted past 0 Hz or half the rate folds
// back.
class FrequencyShifter {
 public:
  // The mirror images in the exact band are 60 dB down or more.
  static constexpr double kImageDb = 60;
  // Around a station and around the pass band it moves into, the band that must shift exactly:
  // the receiver's own band is 81 Hz either side of its middle, the keying's nearest sidebands
  // a little more.
  static constexpr double kBandHalfWidthHz = 100;

  // 250 Hz, or for rates below 50 kHz a 200th of the rate: a filter about 350 taps long up to
  // that rate, growing with the rate above it.
  static double EdgeHz(double rate_hz);
  // Whether a signal at `rate_hz` holds a station at `from_hz` and its band and the same band
  // moved to `to_hz`, both clear of the edges where the shift is not exact.
  static bool Fits(double rate_hz, double from_hz, double to_hz);
  // The highest station (or destination) Fits takes at that rate.
  static double HighestHz(double rate_hz);

  FrequencyShifter(double rate_hz, double shift_hz);

  // `in` and `out` may be the same buffer.
  void Process(const float* in, float* out, std::size_t count);
  std::size_t delay() const { return half_length_; }
  double shift_hz() const { return cycles_per_sample_ * rate_hz_; }
  // Moves by `shift_hz` from the next sample on. The oscillator goes on from the phase it has
  // reached, so the output's phase runs on without a step: no click, no tear in the band.
  void SetShift(double shift_hz);
  // Whether the whole window is silence: the output stays 0 until a sample that is not.
  bool silent() const { return zeros_ >= 2 * half_length_ + 1; }
  // The transformer's gain at `hz` (ideally 1 everywhere between the edges).
  double HilbertGain(double hz) const;

 private:
  double rate_hz_;
  std::size_t half_length_ = 0;        // M: the taps run from -M to M, M odd
  std::vector<float> odd_taps_;        // h[1], h[3], ..., h[M]; h[-k] = -h[k], 0 for even k
  // The input's even and odd samples, each through a filter of M + 1 taps for x[c - M],
  // x[c - M + 2], ..., x[c + M]: the transformer's taps that are not 0.
  std::array<std::optional<Fir>, 2> parities_;
  std::size_t zeros_ = 0;              // input samples in a row that were 0
  double cycles_per_sample_ = 0;
  uint64_t sample_ = 0;                // samples so far: the parity, the oscillator's phase
  // The oscillator's phase (in cycles, 0 to 1) at sample base_sample_, where the shift last
  // changed: the phase of any later sample is counted from there.
  double base_cycles_ = 0;
  uint64_t base_sample_ = 0;
  std::complex<double> phasor_{1, 0};
  std::complex<double> step_{1, 0};
};

// Gives a keyed tone at `tone_hz` raised-cosine edges `edge_ms` long, the 50% point of each at
// its instant in the input: a band-pass FIR whose response above 0 Hz is that of a half-sine
// window `edge_ms` long, moved up to the tone. A keyed tone through it has the envelope of its
// keying convolved with that window, whose running sum is the raised cosine: the same spectrum
// as a tone keyed with those edges. Its gain at the tone is 1. The output is the input
// `delay()` samples earlier (the window's half and the Hilbert transformer's), shaped.
class KeyingShaper {
 public:
  KeyingShaper(double rate_hz, double tone_hz, double edge_ms);

  // `in` and `out` may be the same buffer.
  void Process(const float* in, float* out, std::size_t count);
  std::size_t delay() const { return half_length_; }
  const std::vector<float>& taps() const { return filter_->taps(); }

 private:
  std::size_t half_length_ = 0;
  std::optional<Fir> filter_;    // symmetric: taps[M - k] == taps[M + k]
};

// What --tx-shape and --tx-tone do to the output stage's 48000 Hz stream: the card's tone
// shaped (first, while it is still at the chip's pitch), then moved from the chip's pitch to
// the tone asked for. Either may be absent; the delay is that of both.
class TransmitFilter {
 public:
  static constexpr int kMaxShapeMs = 8;

  // `shape_ms` 0: the card's own keying. `tone_hz` none: the card's own tone, which sounds at
  // `chip_tone_hz`.
  TransmitFilter(int shape_ms, std::optional<double> tone_hz, double chip_tone_hz);

  // Appends the filtered `count` samples to `out`.
  void Process(const int16_t* in, std::size_t count, std::vector<int16_t>& out);
  std::size_t delay() const;
  // Whether the filters hold nothing but silence: the input has been 0 for as long as they
  // are (and for at least one sample).
  bool idle() const;
  // It gives the keying edges of its own (--tx-shape).
  bool shaped() const;
  // Sends at `tone_hz` from the next sample on (a filter without a tone of its own begins
  // to move it; its delay grows by the shifter's).
  void SetTone(double tone_hz);

 private:
  std::unique_ptr<KeyingShaper> shaper_;
  std::unique_ptr<FrequencyShifter> shifter_;
  double chip_tone_hz_ = 0;
  std::size_t zeros_ = 0;  // input samples in a row that were 0
  std::vector<float> work_;
};

// An output stage's sink behind a TransmitFilter. For a file (`compensate`), the filter's delay
// is taken out: its first delay() samples are dropped and the end of the run brings as many
// more, so every sample sits where the stage rendered it. For a sound card the stream stays
// as long as the stage's and is heard delay() samples later; its end is played out. Either
// way, a shaped tone the end cut while it sounded, or just after, ends with the rest of its
// edge: the output ends in silence.
class FilteredSink : public machine::AudioSink {
 public:
  FilteredSink(std::unique_ptr<machine::AudioSink> sink, std::unique_ptr<TransmitFilter> filter, bool compensate);
  ~FilteredSink() override;

  // Sends each transmission at the tone `answer` gives it (AnswerTone), moved to while the
  // filter is idle. For a file the delay this adds is taken out as the filter's own is.
  void Answer(std::shared_ptr<AnswerTone> answer) { answer_ = std::move(answer); }

  void Write(const int16_t* samples, std::size_t count) override;
  void Close() override;
  bool eager() const override { return sink_->eager(); }

 private:
  void Pass(const int16_t* samples, std::size_t count);

  std::unique_ptr<machine::AudioSink> sink_;
  std::unique_ptr<TransmitFilter> filter_;
  bool compensate_ = false;
  std::shared_ptr<AnswerTone> answer_;
  uint64_t overs_seen_ = 0;
  std::size_t to_drop_ = 0;
  bool closed_ = false;
  std::vector<int16_t> filtered_;
};

}  // namespace dsp
