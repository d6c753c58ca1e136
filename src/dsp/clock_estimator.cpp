#include "dsp/clock_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace dsp {

// ---- The shared state -----------------------------------------------------------------------

ClockEstimate::State ClockEstimate::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

uint64_t ClockEstimate::changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

std::string ClockEstimate::Label() const {
  const State now = state();
  if (!now.following) return "";
  if (!now.settled && !now.locked && now.ppm == 0) return "clock: listening";
  char text[48];
  std::snprintf(text, sizeof text, "clock %+.0f ppm%s", now.ppm, now.settled ? ", settled" : "");
  return text;
}

void ClockEstimate::OnSettled(std::function<void(double)> said) {
  std::lock_guard<std::mutex> lock(mutex_);
  said_ = std::move(said);
}

void ClockEstimate::Follow() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_.following) ++changes_;
  state_.following = true;
}

void ClockEstimate::Update(double ppm, bool locked, bool settled) {
  std::function<void(double)> say;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const long whole = std::lround(ppm);
    const bool now_settled = state_.settled || settled;
    if (whole != whole_ppm_ || locked != state_.locked || now_settled != state_.settled) ++changes_;
    whole_ppm_ = whole;
    state_.ppm = ppm;
    state_.locked = locked;
    state_.settled = now_settled;
    if (settled && (!told_ || std::fabs(ppm - told_ppm_) > kNewValuePpm)) {
      told_ = true;
      told_ppm_ = ppm;
      say = said_;
    }
  }
  if (say) say(ppm);
}

// ---- The estimator --------------------------------------------------------------------------

namespace {

// The envelope's low-pass: the keying's sidebands (the pixel clock at 245 Hz) pass, the mixing's
// image at twice the tone does not.
constexpr double kEnvelopeCutoffHz = 280;
constexpr double kEnvelopeTransitionHz = 240;
constexpr double kEnvelopeStopDb = 50;
// An edge: the envelope against itself this many samples earlier.
constexpr std::size_t kEdgeSpan = 3;
// The products of heard blocks a lag needs before its estimate is used (counted as they are
// forgotten: at most 75).
constexpr double kLeastProducts = 20;
// Blocks in a row a station must seem heard before it is.
constexpr int kHeardBlocks = 5;
// A block is heard when its pixel clock holds this share of its edges' sum: a tenth of the
// blocks of noise alone, and for a station clear of the noise 0.15 to 0.3.
constexpr double kBlockClock = 0.06;
// A station is being heard while the share of heard blocks, over about the last second, is
// at least this (noise alone: a tenth).
constexpr double kHeardShare = 0.3;
constexpr double kHeardShareStep = 0.2;
// A finer lag whose turn is further than this from the coarser estimate's is not believed.
constexpr double kMostDisagreement = 0.6 * std::numbers::pi;

double Wrap(double radians) { return std::remainder(radians, 2 * std::numbers::pi); }

}  // namespace

ClockEstimator::ClockEstimator(double tick_rate_hz, double pass_band_hz)
    : phase_step_(pass_band_hz / tick_rate_hz),
      lowpass_i_(KaiserLowPass(tick_rate_hz, kEnvelopeCutoffHz, kEnvelopeTransitionHz, kEnvelopeStopDb)),
      lowpass_q_(lowpass_i_.taps()),
      envelope_(kEdgeSpan + 1, 0.0f),
      forget_(std::exp(-kBlockTicks / tick_rate_hz / kMemorySeconds)),
      settle_blocks_(kSettleSeconds * tick_rate_hz / kBlockTicks),
      history_(static_cast<std::size_t>(kLags[std::size(kLags) - 1]) + 1) {
  for (int i = 0; i < kTicksPerPixel; ++i) {
    pixel_clock_[i] = std::polar(1.0, -2 * std::numbers::pi * i / kTicksPerPixel);
  }
}

void ClockEstimator::Feed(const float* samples, std::size_t count) {
  const double correction_step = applied_ppm_ * 1e-6 / kTicksPerPixel;
  for (std::size_t n = 0; n < count; ++n) {
    const double angle = 2 * std::numbers::pi * mix_phase_;
    mix_phase_ += phase_step_;
    if (mix_phase_ >= 1) mix_phase_ -= 1;
    lowpass_i_.Push(samples[n] * static_cast<float>(std::cos(angle)));
    lowpass_q_.Push(-samples[n] * static_cast<float>(std::sin(angle)));
    const float i = lowpass_i_.Output();
    const float q = lowpass_q_.Output();
    const float envelope = std::sqrt(i * i + q * q);
    const std::size_t back = (envelope_at_ + 1) % envelope_.size();  // kEdgeSpan samples ago
    const float edge = std::fabs(envelope - envelope_[back]);
    envelope_[envelope_at_ = back] = envelope;
    block_sum_ += static_cast<double>(edge) * pixel_clock_[fed_ % kTicksPerPixel];
    block_edges_ += edge;
    ++fed_;
    correction_cycles_ += correction_step;
    if (++in_block_ == kBlockTicks) EndBlock();
  }
}

void ClockEstimator::EndBlock() {
  in_block_ = 0;
  correction_cycles_ -= std::floor(correction_cycles_);
  // The pixel clock's phase with the applied correction's turn taken out.
  std::complex<double> block = block_sum_ * std::polar(1.0, -2 * std::numbers::pi * correction_cycles_);
  block_sum_ = {};
  // A block whose edges show no pixel clock (noise, or no keying) adds nothing.
  if (std::abs(block) < kBlockClock * block_edges_ || block_edges_ <= 0) {
    block = {};
  }
  heard_share_ += kHeardShareStep * ((block != 0.0 ? 1.0 : 0.0) - heard_share_);
  const bool hearing = heard_share_ >= kHeardShare;
  const std::size_t ring = history_.size();
  history_[blocks_ % ring] = block;
  block_edges_ = 0;
  ++blocks_;

  // A clock error of 1 ppm turns the phase by this much a block (backwards when positive).
  const double per_block = 2 * std::numbers::pi * kBlockTicks / kTicksPerPixel * 1e-6;
  double estimate = 0;
  int used = 0;
  // While nothing is heard the sums stay as they are: a station that stops leaves them.
  for (std::size_t k = 0; k < std::size(kLags) && hearing; ++k) {
    const auto lag = static_cast<uint64_t>(kLags[k]);
    if (blocks_ <= lag) break;
    const std::complex<double> earlier = history_[(blocks_ - 1 - lag) % ring];
    sums_[k] = forget_ * sums_[k] + block * std::conj(earlier);
    weights_[k] = forget_ * weights_[k] + std::abs(block) * std::abs(earlier);
    products_[k] = forget_ * products_[k] + (block != 0.0 && earlier != 0.0 ? 1 : 0);
  }
  for (std::size_t k = 0; k < std::size(kLags); ++k) {
    if (products_[k] < kLeastProducts || weights_[k] <= 0) break;
    if (std::abs(sums_[k]) < kCoherence * weights_[k]) break;
    const double turn = std::arg(sums_[k]);
    const double scale = per_block * kLags[k];
    if (used == 0) {
      estimate = -turn / scale;
    } else {
      const double off = Wrap(turn + estimate * scale);
      if (std::fabs(off) > kMostDisagreement) break;
      estimate -= off / scale;
    }
    used = kLags[k];
  }
  lag_ = used;
  // The coarsest lag alone can be fooled by a weak station in noise: a second lag that agrees
  // with it is needed before anything is corrected, and for a second in a row (noise can seem
  // to agree for a block or two).
  const bool heard = used >= kLags[1] && hearing;
  heard_blocks_ = heard ? heard_blocks_ + 1 : 0;
  locked_ = heard_blocks_ >= kHeardBlocks;
  if (locked_) target_ppm_ = std::clamp(estimate, -kMaxPpm, kMaxPpm);
  const bool finest = used == kLags[std::size(kLags) - 1];
  fine_blocks_ = finest ? fine_blocks_ + 1 : 0;
  settled_ = finest && fine_blocks_ >= settle_blocks_ && std::fabs(applied_ppm_ - target_ppm_) < kSettledWithinPpm;
}

double ClockEstimator::NextApplied() const {
  if (!locked_) return applied_ppm_;
  return applied_ppm_ + std::clamp(target_ppm_ - applied_ppm_, -kStepPpm, kStepPpm);
}

// ---- The resampler -------------------------------------------------------------------------

VariableResampler::VariableResampler() : table_(static_cast<std::size_t>(kPhases + 1) * kTaps) {
  // Phase p: the point (p / kPhases) of the way from input sample kTaps / 2 - 1 to the next.
  const double beta = KaiserBeta(kStopDb);
  const double half = kTaps / 2.0;
  for (int p = 0; p <= kPhases; ++p) {
    const double fraction = static_cast<double>(p) / kPhases;
    double sum = 0;
    for (int k = 0; k < kTaps; ++k) {
      const double offset = k - (half - 1) - fraction;
      const double sinc = offset == 0 ? 1 : std::sin(std::numbers::pi * offset) / (std::numbers::pi * offset);
      const double tap = sinc * KaiserWindow(beta, std::clamp(offset / half, -1.0, 1.0));
      table_[static_cast<std::size_t>(p) * kTaps + k] = static_cast<float>(tap);
      sum += tap;
    }
    for (int k = 0; k < kTaps; ++k) table_[static_cast<std::size_t>(p) * kTaps + k] /= static_cast<float>(sum);
  }
  // The first output falls on the first input sample: silence before it.
  input_.assign(kTaps / 2 - 1, 0.0f);
  at_ = kTaps / 2 - 1;
}

void VariableResampler::Push(const float* in, std::size_t count) {
  // What no output needs any more goes first.
  const auto first_needed = static_cast<std::size_t>(at_) - (kTaps / 2 - 1);
  if (first_needed > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(first_needed));
    at_ -= static_cast<double>(first_needed);
  }
  input_.insert(input_.end(), in, in + count);
}

std::size_t VariableResampler::still_to_come() const {
  const double last = static_cast<double>(input_.size()) - 1;
  return at_ > last ? 0 : static_cast<std::size_t>((last - at_) / step_) + 1;
}

bool VariableResampler::Next(float* out) {
  const auto whole = static_cast<std::size_t>(at_);
  if (whole + kTaps / 2 >= input_.size()) return false;
  const double phase = (at_ - static_cast<double>(whole)) * kPhases;
  const auto p = static_cast<std::size_t>(phase);
  const auto blend = static_cast<float>(phase - static_cast<double>(p));
  const float* x = input_.data() + whole - (kTaps / 2 - 1);
  const float* low = table_.data() + p * kTaps;
  const float* high = low + kTaps;
  float a = 0;
  float b = 0;
  for (int k = 0; k < kTaps; ++k) {
    a += x[k] * low[k];
    b += x[k] * high[k];
  }
  *out = a + (b - a) * blend;
  at_ += step_;
  return true;
}

void VariableResampler::Process(const float* in, std::size_t count, std::vector<float>& out) {
  Push(in, count);
  float sample = 0;
  while (Next(&sample)) out.push_back(sample);
}

// ---- The follower ---------------------------------------------------------------------------

ClockFollower::ClockFollower(double tick_rate_hz, double pass_band_hz, std::shared_ptr<ClockEstimate> estimate)
    : estimator_(tick_rate_hz, pass_band_hz), estimate_(std::move(estimate)) {
  if (estimate_) {
    estimator_.StartAt(estimate_->ppm());
    estimate_->Follow();
  }
  resampler_.SetStep(1 + estimator_.applied() * 1e-6);
}

void ClockFollower::Process(const float* in, std::size_t count, std::vector<float>& out) {
  resampler_.Push(in, count);
  // Output by output, so that a block's end sets the ratio for the very next sample.
  float sample = 0;
  while (resampler_.Next(&sample)) {
    out.push_back(sample);
    const uint64_t before = estimator_.blocks();
    estimator_.Feed(&sample, 1);
    if (estimator_.blocks() != before) Apply(estimator_.NextApplied());
  }
}

void ClockFollower::Flush(std::vector<float>& out) {
  // Only what the input held: the silence's own outputs are none of the sound.
  const std::size_t held = resampler_.still_to_come();
  const std::vector<float> silence(VariableResampler::kTaps / 2 + 1, 0.0f);
  const std::size_t before = out.size();
  Process(silence.data(), silence.size(), out);
  if (out.size() - before > held) out.resize(before + held);
}

void ClockFollower::Apply(double ppm) {
  if (ppm != estimator_.applied()) {
    resampler_.SetStep(1 + ppm * 1e-6);
    estimator_.SetApplied(ppm);
  }
  if (estimate_) estimate_->Update(ppm, estimator_.locked(), estimator_.settled());
}

}  // namespace dsp
