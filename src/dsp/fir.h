// The one FIR filter every filter of the sound paths is built on, and the Kaiser design that
// gives their taps. The filter keeps its history in a ring written twice over, so that the
// window of the last length() samples always lies in a row, and computes an output with eight
// running sums, which the compiler takes eight at a time.
// Folding a linear-phase filter's halves (adding each pair of samples as far from the middle
// before their one multiplication) would halve the multiplications, but half the window is
// then read backwards, which keeps the compiler from taking the sums eight at a time:
// bench/fir_bench.cpp measures the folded form at 2.6 times the plain one's time for 341 to
// 761 taps. Every filter here takes its taps one by one, in the window's order.
#pragma once

#include <cstddef>
#include <vector>

namespace dsp {

// The modified Bessel function of the first kind, order 0: the Kaiser window's.
double BesselI0(double x);

// Kaiser's formulas. The window's beta for a stop band `attenuation_db` down (above 50 dB).
double KaiserBeta(double attenuation_db);
// The filter's length, in taps (not rounded), for that attenuation and a transition band
// `transition_rad` wide (radians a sample).
double KaiserLength(double attenuation_db, double transition_rad);
// The window at `r`, from -1 (the first tap) through 0 (the middle) to 1 (the last).
double KaiserWindow(double beta, double r);

// A windowed-sinc (Kaiser) low-pass at `rate_hz`: cut off at `cutoff_hz`, flat to
// `transition_hz` / 2 below it and `attenuation_db` down from as far above; an odd length, so
// that its delay is a whole number of samples; its gain at 0 Hz is 1.
std::vector<float> KaiserLowPass(double rate_hz, double cutoff_hz, double transition_hz,
                                 double attenuation_db);

// y[n] = taps[0] x[n - L + 1] + ... + taps[L - 1] x[n]: the taps in the order of the window,
// oldest first (for a symmetric filter, the same as the impulse response's). A window of
// silence gives silence without the dot product, so hours of it cost next to nothing.
class Fir {
 public:
  explicit Fir(std::vector<float> taps);

  // Filters `count` samples of `in` into `out`, which may be the same buffer.
  void Process(std::size_t count, const float* in, float* out);
  // One sample in, without an output: for a filter whose outputs are wanted only at some
  // samples (a decimator), or that computes them itself from Output() and Sample().
  void Push(float x) {
    const std::size_t length = taps_.size();
    history_[pos_] = x;
    history_[pos_ + length] = x;
    pos_ = pos_ + 1 == length ? 0 : pos_ + 1;
    zeros_ = x != 0.0f ? 0 : (zeros_ < length ? zeros_ + 1 : length);
  }
  // The output for the samples pushed so far.
  float Output() const;
  // x[n - age], the sample pushed `age` samples before the newest (age < length()): the newest
  // sits just before pos_, in the ring's second copy.
  float Sample(std::size_t age) const { return history_[pos_ + taps_.size() - 1 - age]; }
  // Whether the whole window is silence.
  bool silent() const { return zeros_ == taps_.size(); }

  std::size_t length() const { return taps_.size(); }
  const std::vector<float>& taps() const { return taps_; }

 private:
  std::vector<float> taps_;
  std::vector<float> history_;  // the last length() samples twice over
  std::size_t pos_ = 0;         // where the next sample goes; the oldest sample
  std::size_t zeros_ = 0;       // samples in a row that were 0, up to length()
};

}  // namespace dsp
