#include "dsp/tone_filters.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace dsp {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Where the shift's exact band begins (and ends below half the rate): 250 Hz, or at rates
// below 50 kHz a 200th of the rate, which keeps the filter as short as at 50 kHz.
constexpr double kMaxEdgeHz = 250;
constexpr double kEdgesPerRate = 1.0 / 200;
// The oscillator is set from its exact phase this often, so that rounding never builds up.
constexpr uint64_t kPhaseRefresh = 256;

// The Hilbert transformer for a rate: h[k] for odd k = 1, 3, ..., M (M odd; h[-k] = -h[k], and
// h[k] = 0 for even k). It is a half-band low-pass moved up by a quarter of the rate: the
// low-pass's transition, twice the edge wide, becomes the rise from 0 Hz to the edge (and the
// fall to half the rate), and its ripple, doubled, the gain's error, which leaves a mirror
// image of half that size. Kaiser's formulas give the window and the length; the design asks
// for 2 dB more than the images' level, for what the formulas do not quite give.
std::vector<float> HilbertTaps(double rate_hz, std::size_t* half_length) {
  const double attenuation_db = FrequencyShifter::kImageDb + 2;
  const double beta = KaiserBeta(attenuation_db);
  const double transition = 2 * kTwoPi * FrequencyShifter::EdgeHz(rate_hz) / rate_hz;
  const double length = KaiserLength(attenuation_db, transition);
  *half_length = static_cast<std::size_t>(std::ceil(length / 2)) | 1;  // odd: the last tap is not 0
  const double m = static_cast<double>(*half_length);
  std::vector<float> taps;
  for (std::size_t k = 1; k <= *half_length; k += 2) {
    const double r = static_cast<double>(k) / m;
    const double window = KaiserWindow(beta, r);
    taps.push_back(static_cast<float>(2 / (std::numbers::pi * static_cast<double>(k)) * window));
  }
  return taps;
}

}  // namespace

// ---- Frequency shifter -------------------------------------------------------------------

double FrequencyShifter::EdgeHz(double rate_hz) {
  return std::min(kMaxEdgeHz, rate_hz * kEdgesPerRate);
}

bool FrequencyShifter::Fits(double rate_hz, double from_hz, double to_hz) {
  const double highest = HighestHz(rate_hz);
  return std::min(from_hz, to_hz) >= EdgeHz(rate_hz) && std::max(from_hz, to_hz) <= highest;
}

double FrequencyShifter::HighestHz(double rate_hz) {
  return rate_hz / 2 - EdgeHz(rate_hz) - kBandHalfWidthHz;
}

FrequencyShifter::FrequencyShifter(double rate_hz, double shift_hz)
    : rate_hz_(rate_hz), cycles_per_sample_(shift_hz / rate_hz) {
  odd_taps_ = HilbertTaps(rate_hz, &half_length_);
  // The samples an odd distance from the middle, x[c - M], x[c - M + 2], ..., x[c + M], are
  // those of the newest sample's parity (M is odd): kept apart from the others, they lie in a
  // row, which the compiler takes several at a time. x[c - k] has h[k], x[c + k] has -h[k].
  const std::size_t row = half_length_ + 1;
  std::vector<float> taps;
  for (std::size_t j = 0; j < row; ++j) {
    const long k = 2 * static_cast<long>(j) - static_cast<long>(half_length_);
    const float h = odd_taps_[static_cast<std::size_t>(std::labs(k)) / 2];
    taps.push_back(k < 0 ? h : -h);
  }
  for (auto& parity : parities_) parity.emplace(taps);
  step_ = std::polar(1.0, kTwoPi * cycles_per_sample_);
}

double FrequencyShifter::HilbertGain(double hz) const {
  double gain = 0;
  const double w = kTwoPi * hz / rate_hz_;
  for (std::size_t j = 0; j < odd_taps_.size(); ++j)
    gain += 2 * odd_taps_[j] * std::sin(w * static_cast<double>(2 * j + 1));
  return gain;
}

void FrequencyShifter::Process(const float* in, float* out, std::size_t count) {
  const std::size_t length = 2 * half_length_ + 1;
  for (std::size_t i = 0; i < count; ++i) {
    const float x = in[i];
    const std::size_t p = sample_ & 1;
    Fir& same = *parities_[p];
    same.Push(x);
    zeros_ = x != 0.0f ? 0 : std::min(zeros_ + 1, length);
    if (sample_ % kPhaseRefresh == 0) {
      const double cycles = base_cycles_ + cycles_per_sample_ * static_cast<double>(sample_ - base_sample_);
      phasor_ = std::polar(1.0, kTwoPi * (cycles - std::floor(cycles)));
    }
    float y = 0;
    // A window of silence shifts to silence: hours of it cost next to nothing.
    if (zeros_ < length) {
      // This parity's window is x[n - 2M] .. x[n]; the other's newest is x[n - 1], and the
      // middle sample, x[n - M], (M - 1) / 2 before it.
      const float quadrature = same.Output();
      const float middle = parities_[p ^ 1]->Sample((half_length_ - 1) / 2);
      y = static_cast<float>(middle * phasor_.real() - quadrature * phasor_.imag());
    }
    out[i] = y;
    phasor_ *= step_;
    ++sample_;
  }
}

void FrequencyShifter::SetShift(double shift_hz) {
  const double cycles_per_sample = shift_hz / rate_hz_;
  if (cycles_per_sample == cycles_per_sample_) return;
  const double cycles = base_cycles_ + cycles_per_sample_ * static_cast<double>(sample_ - base_sample_);
  base_cycles_ = cycles - std::floor(cycles);
  base_sample_ = sample_;
  cycles_per_sample_ = cycles_per_sample;
  step_ = std::polar(1.0, kTwoPi * cycles_per_sample_);
  phasor_ = std::polar(1.0, kTwoPi * base_cycles_);
}

// ---- Keying shaper -----------------------------------------------------------------------

KeyingShaper::KeyingShaper(double rate_hz, double tone_hz, double edge_ms) {
  // L taps of sin(pi (k + 1) / (L + 1)): the window, and its running sum, span L + 1 sample
  // periods, the edge's length.
  const std::size_t window_length =
      (static_cast<std::size_t>(std::lround(rate_hz * edge_ms / 1000)) - 1) | 1;
  const std::size_t window_half = (window_length - 1) / 2;
  // The window on the tone, g w[k] e^(j w0 (k - L/2)) with g = 1 / (the window's sum) for a
  // gain of 1 at the tone, is a complex filter: taken on the signal made analytic (x + j H x)
  // its real part is the keying convolved with the window, on the tone. As one real filter:
  // Re(g w e^(j..)) x - Im(g w e^(j..)) (H x), the second part the window's sine half through
  // the Hilbert transformer. (The window's cosine half alone would also pass the tone's
  // mirror image below 0 Hz, which for edges of a few periods of the tone bends the edge away
  // from the raised cosine.)
  std::size_t hilbert_half = 0;
  const std::vector<float> hilbert = HilbertTaps(rate_hz, &hilbert_half);
  const std::size_t length = window_length + 2 * hilbert_half;
  half_length_ = window_half + hilbert_half;
  const double w0 = kTwoPi * tone_hz / rate_hz;
  std::vector<double> window(window_length);
  double window_sum = 0;
  for (std::size_t k = 0; k < window_length; ++k) {
    window[k] =
        std::sin(std::numbers::pi * static_cast<double>(k + 1) / static_cast<double>(window_length + 1));
    window_sum += window[k];
  }
  std::vector<double> taps(length, 0.0);
  for (std::size_t k = 0; k < window_length; ++k) {
    const double t = static_cast<double>(k) - static_cast<double>(window_half);
    const double in_phase = window[k] / window_sum * std::cos(w0 * t);
    const double quadrature = window[k] / window_sum * std::sin(w0 * t);
    taps[k + hilbert_half] += in_phase;
    // H x at sample n is the sum over odd i of h[i] (x[n - i] - x[n + i]).
    for (std::size_t j = 0; j < hilbert.size(); ++j) {
      const std::size_t i = 2 * j + 1;
      taps[k + hilbert_half + i] -= quadrature * hilbert[j];
      taps[k + hilbert_half - i] += quadrature * hilbert[j];
    }
  }
  std::vector<float> single(length);
  for (std::size_t k = 0; k < length; ++k) single[k] = static_cast<float>(taps[k]);
  filter_.emplace(std::move(single));
}

void KeyingShaper::Process(const float* in, float* out, std::size_t count) {
  filter_->Process(count, in, out);
}

// ---- Transmit filter ---------------------------------------------------------------------

TransmitFilter::TransmitFilter(int shape_ms, std::optional<double> tone_hz, double chip_tone_hz)
    : chip_tone_hz_(chip_tone_hz) {
  if (shape_ms > 0) {
    shaper_ = std::make_unique<KeyingShaper>(machine::AudioOut::kRateHz, chip_tone_hz, shape_ms);
  }
  if (tone_hz) {
    shifter_ = std::make_unique<FrequencyShifter>(machine::AudioOut::kRateHz, *tone_hz - chip_tone_hz);
  }
}

std::size_t TransmitFilter::delay() const {
  return (shaper_ ? shaper_->delay() : 0) + (shifter_ ? shifter_->delay() : 0);
}

bool TransmitFilter::shaped() const { return shaper_ != nullptr; }

bool TransmitFilter::idle() const {
  const std::size_t length = (shaper_ ? shaper_->taps().size() : 0) + (shifter_ ? 2 * shifter_->delay() + 1 : 0);
  return zeros_ >= std::max<std::size_t>(length, 1);
}

void TransmitFilter::SetTone(double tone_hz) {
  if (shifter_) {
    shifter_->SetShift(tone_hz - chip_tone_hz_);
  } else {
    shifter_ = std::make_unique<FrequencyShifter>(machine::AudioOut::kRateHz, tone_hz - chip_tone_hz_);
  }
}

void TransmitFilter::Process(const int16_t* in, std::size_t count, std::vector<int16_t>& out) {
  for (std::size_t i = 0; i < count; ++i) zeros_ = in[i] != 0 ? 0 : zeros_ + 1;
  work_.assign(in, in + count);
  if (shaper_) shaper_->Process(work_.data(), work_.data(), count);
  if (shifter_) shifter_->Process(work_.data(), work_.data(), count);
  for (float v : work_)
    out.push_back(static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)));
}

// ---- Filtered sink -----------------------------------------------------------------------

FilteredSink::FilteredSink(std::unique_ptr<machine::AudioSink> sink, std::unique_ptr<TransmitFilter> filter,
                           bool compensate)
    : sink_(std::move(sink)),
      filter_(std::move(filter)),
      compensate_(compensate),
      to_drop_(compensate ? filter_->delay() : 0) {}

FilteredSink::~FilteredSink() { Close(); }

void FilteredSink::Write(const int16_t* samples, std::size_t count) {
  if (closed_) return;
  if (answer_ && filter_->idle()) {
    if (const std::optional<double> tone_hz = answer_->Take(&overs_seen_)) {
      const std::size_t before = filter_->delay();
      filter_->SetTone(*tone_hz);
      const std::size_t added = filter_->delay() - before;
      // What the new shifter holds is silence: dropped, for a file, so that the keying stays
      // on its samples.
      if (compensate_) to_drop_ += added;
      answer_->AddDelay(added);
    }
  }
  filtered_.clear();
  filter_->Process(samples, count, filtered_);
  Pass(filtered_.data(), filtered_.size());
}

void FilteredSink::Pass(const int16_t* samples, std::size_t count) {
  const std::size_t dropped = std::min(to_drop_, count);
  to_drop_ -= dropped;
  if (count > dropped) sink_->Write(samples + dropped, count - dropped);
}

void FilteredSink::Close() {
  if (closed_) return;
  closed_ = true;
  // What the filter still holds comes out as silence goes in after it.
  const std::vector<int16_t> silence(filter_->delay(), 0);
  filtered_.clear();
  filter_->Process(silence.data(), silence.size(), filtered_);
  // A tone that stopped just before the end (or not at all: the run cut it) still has part of
  // its last edge in the filter: that comes out too, so that the output ends in silence and
  // never on a click.
  const int16_t zero = 0;
  for (std::size_t more = 0; filter_->shaped() && !filter_->idle() && more <= 2 * silence.size() + 1; ++more)
    filter_->Process(&zero, 1, filtered_);
  Pass(filtered_.data(), filtered_.size());
  sink_->Close();
}

}  // namespace dsp
