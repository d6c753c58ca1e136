/*
 * Brings captured sound to the machine one sample a tick, across the gap between a bursty device
 * and the tick clock. A block goes through Convert, which appends tick samples to a vector; those
 * are pushed to the queue, and only then should Advance run, since it decides from the queue's
 * level how many ticks may pass. Those ticks come back through CaptureInput::Read, which pops the
 * queue. The queue guards its state with its own mutex, whereas the converter has no lock and
 * keeps filter state from block to block, so its calls must not overlap.
 */
#include "host/audio/capture_path.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "host/audio/audio_sources.h"
#include "dsp/audio_waterfall.h"
#include "dsp/shift_follower.h"
#include "dsp/station_finder.h"
#include "dsp/clock_estimator.h"
#include "dsp/stream_resampler.h"
#include "host/audio/steady_time.h"
#include "dsp/tone_filters.h"

namespace host {

namespace {
// The middle of the unsigned 8-bit range, which is silence.
constexpr uint8_t kMidScale = 128;
}  // namespace

// ---- Queue -------------------------------------------------------------------------

CaptureQueue::CaptureQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  // Both rings share one index, so they must stay the same size. The capacity is at least 1, which
  // keeps the modulo arithmetic from dividing by zero.
  ring_.resize(capacity_);
  arrived_.resize(capacity_);
}

// The caller holds mutex_ and passes at most count_, or the unsigned level would wrap round.
void CaptureQueue::DropOldest(std::size_t count) {
  head_ = (head_ + count) % capacity_;
  count_ -= count;
  dropped_ += count;
}

void CaptureQueue::Push(const uint8_t* samples, std::size_t count, int64_t arrived_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // From here on an empty queue counts as a gap. An empty push does not start the input.
  if (count > 0) input_begun_ = true;
  if (count > capacity_) {
    // Only the newest fit.
    dropped_ += count - capacity_;
    // A push of 200 into a capacity of 192 skips its first 8 samples; the next step then drops
    // whatever was queued.
    samples += count - capacity_;
    count = capacity_;
  }
  // With 180 queued, 20 pushed and room for 192, the 8 oldest go.
  if (count_ + count > capacity_) DropOldest(count_ + count - capacity_);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = (head_ + count_ + i) % capacity_;
    ring_[at] = samples[i];
    // The whole burst shares one arrival time, so its later samples show longer waits.
    arrived_[at] = arrived_ns;
  }
  count_ += count;
}

std::size_t CaptureQueue::Pop(uint8_t* samples, std::size_t count, bool sending) {
  if (count == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  if (count_ == 0) {
    samples[0] = kMidScale;
    ++silence_fills_;
    // Silence before the first push is a fill but not a gap.
    if (input_begun_) ++(sending ? sending_gaps_ : gaps_);
    n = 1;
  } else {
    n = std::min(count, count_);
    const int64_t now = NowNs();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t at = (head_ + i) % capacity_;
      samples[i] = ring_[at];
      if (arrived_[at] != 0) {
        const int64_t wait = std::max<int64_t>(now - arrived_[at], 0);
        ++waits_;
        wait_sum_ns_ += wait;
        wait_max_ns_ = std::max(wait_max_ns_, wait);
      }
    }
    // Not DropOldest: these samples were read, so they must not count as dropped.
    head_ = (head_ + n) % capacity_;
    count_ -= n;
  }
  // Taken after the pop. A pop that found the queue empty brings the low to 0, so its window trims
  // nothing.
  window_low_ = std::min(window_low_, count_);
  // The window counts samples handed out, the silent one included, not calls.
  window_pops_ += n;
  if (window_pops_ >= kTrimWindow) {
    // If the level never fell below 50, 18 samples were never needed and go, leaving the 32 spare
    // at that low point.
    if (window_low_ > kSpareSamples) DropOldest(std::min(count_, window_low_ - kSpareSamples));
    window_pops_ = 0;
    window_low_ = SIZE_MAX;
  }
  return n;
}

std::size_t CaptureInput::Read(uint8_t* samples, std::size_t count) {
  // Pairs with the release stores in PlaybackClock. Without a demand, each gap counts as one in
  // reception.
  const bool sending = demand_ && demand_->holding.load(std::memory_order_acquire);
  return queue_->Pop(samples, std::min<std::size_t>(count, 1), sending);
}

// The totals (drops, fills, gaps, waits) are kept. Silence until the next push is not counted as a
// gap.
void CaptureQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  head_ = 0;
  count_ = 0;
  input_begun_ = false;
  window_pops_ = 0;
  window_low_ = SIZE_MAX;
}

std::size_t CaptureQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

uint64_t CaptureQueue::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

uint64_t CaptureQueue::silence_fills() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return silence_fills_;
}

uint64_t CaptureQueue::gaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return gaps_;
}

uint64_t CaptureQueue::sending_gaps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sending_gaps_;
}

CaptureQueue::Waits CaptureQueue::waits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Waits w;
  w.count = waits_;
  // The mean stays 0 until a sample with a known arrival time has been popped.
  if (waits_ > 0) w.mean_ms = static_cast<double>(wait_sum_ns_) / static_cast<double>(waits_) / 1e6;
  w.max_ms = static_cast<double>(wait_max_ns_) / 1e6;
  return w;
}

// ---- Converters ----------------------------------------------------------------------------

// Of the 9800 Hz the resampler's output could hold, the decimator keeps 1225: passing half
// (the widest transition libsoxr takes) is plenty, and halves the resampler's delay.
constexpr double kCapturePassband = 0.5;
// The tick samples are 8-bit, 48 dB from the loudest to the smallest step, and the decimator
// stops 70 dB: images 96 dB down are far below both.
constexpr double kCapturePrecisionBits = 16;

CaptureConverter::CaptureConverter(double device_rate_hz, double ppm, std::optional<double> station_hz,
                                   double pass_band_hz)
    : device_rate_hz_(device_rate_hz * dsp::PpmFactor(ppm)) {
  if (station_hz) {
    if (!dsp::FrequencyShifter::Fits(device_rate_hz_, *station_hz, pass_band_hz)) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "a capture at %.0f Hz holds tones up to %.0f Hz: no station at %g Hz (--rx-tone)",
                    device_rate_hz, dsp::FrequencyShifter::HighestHz(device_rate_hz_), *station_hz);
      throw std::runtime_error(text);
    }
    // The shift is signed: a station at 1500 Hz and a pass band at 800 Hz give -700 Hz.
    shifter_ = std::make_unique<dsp::FrequencyShifter>(device_rate_hz_, pass_band_hz - *station_hz);
  }
  // Made last in the constructor: if an earlier step throws, the destructor does not run, and
  // there is no raw handle to leak yet.
  resampler_ = dsp::MakeStreamResampler(device_rate_hz_, machine::kTickRateHz * dsp::TickDecimator::kFactor, SOXR_FLOAT32_I,
                             "captured sound", kCapturePrecisionBits, kCapturePassband);
}

CaptureConverter::~CaptureConverter() { soxr_delete(resampler_); }

// Each stage's delay is turned into time at the rate it runs at: the shifter at the device's rate,
// libsoxr's output and the decimator at 8 times the tick rate, the clock follower at the tick
// rate.
double CaptureConverter::delay_ms() const {
  const double rate_hz = machine::kTickRateHz * dsp::TickDecimator::kFactor;
  const double decimator = static_cast<double>(decimator_.taps().size() - 1) / 2;
  const double shifter_ms =
      shifter_ ? static_cast<double>(shifter_->delay()) / device_rate_hz_ * 1000 : 0;
  const double follower_ms =
      clock_follower_ ? dsp::VariableResampler::kTaps / 2.0 / machine::kTickRateHz * 1000 : 0;
  return (soxr_delay(resampler_) + decimator) / rate_hz * 1000 + shifter_ms + follower_ms;
}

void CaptureConverter::FollowClock(std::shared_ptr<dsp::ClockEstimate> clock, double pass_band_hz) {
  clock_follower_ = std::make_unique<dsp::ClockFollower>(machine::kTickRateHz, pass_band_hz, std::move(clock));
}

void CaptureConverter::SetBandRows(std::shared_ptr<dsp::AudioWaterfall> spectrum) {
  if (!spectrum || device_rate_hz_ < 1000) return;
  spectrum->Start(device_rate_hz_);
  spectrum_ = std::move(spectrum);
}

void CaptureConverter::FollowTuning(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<dsp::StationFinder> finder) {
  // Without a tuning the finder is not kept either; Convert feeds it only beside a follower.
  if (!tuning) return;
  follower_ = std::make_unique<dsp::ShiftFollower>(std::move(tuning), device_rate_hz_);
  finder_ = std::move(finder);
  if (finder_) finder_->Start(device_rate_hz_);
}

void CaptureConverter::Convert(const float* in, std::size_t count, std::vector<uint8_t>& out) {
  if (spectrum_) spectrum_->Feed(in, count);
  if (follower_) {
    if (finder_) finder_->Feed(in, count);
    // Before the shifter is used, because this call may set it: it is passed the pointer itself.
    // What it returns adds to the samples still to drop.
    shifter_drop_ += follower_->Follow(shifter_);
    if (!shifter_) follower_->Keep(in, count);
  }
  if (shifter_) {
    shifted_.resize(count);
    shifter_->Process(in, shifted_.data(), count);
    in = shifted_.data();
    // A first tune's shifter holds what came before it: the sound goes on where it was.
    const std::size_t drop = std::min(shifter_drop_, count);
    // The drop can span blocks: 300 samples over blocks of 128 take 128, 128 and then 44.
    shifter_drop_ -= drop;
    in += drop;
    count -= drop;
  }
  // The device's rate to 19600.5 Hz: at most as many, plus what the filter gives out of what
  // it held (a longer piece goes through in turns; at 48000 Hz less than half).
  resampled_.resize(count + 1024);
  std::size_t used_total = 0;
  // libsoxr may take only part of the input in one call, so the rest is offered again, and each
  // turn's output is appended to `out` before the next.
  while (used_total < count) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(resampler_, in + used_total, count - used_total, &used,
                                      resampled_.data(), resampled_.size(), &produced);
    if (error != nullptr) throw std::runtime_error(std::string("resampling the capture failed: ") + error);
    decimated_.clear();
    decimator_.Process(resampled_.data(), produced, decimated_);
    if (clock_follower_) {
      followed_.clear();
      clock_follower_->Process(decimated_.data(), decimated_.size(), followed_);
      for (float sample : followed_) out.push_back(QuantiseToU8(sample));
    } else {
      for (float sample : decimated_) out.push_back(QuantiseToU8(sample));
    }
    used_total += used;
    // With nothing taken and nothing given, another turn would loop for ever.
    if (used == 0 && produced == 0) break;
  }
}


// ---- Clock -------------------------------------------------------------------------

CaptureClock::CaptureClock(machine::Machine& machine, std::shared_ptr<CaptureQueue> queue,
                           std::shared_ptr<PlaybackDemand> demand)
    : machine_(machine), queue_(std::move(queue)), demand_(std::move(demand)) {}

// The lock is held while the ticks run, so Release returns only once they are done.
void CaptureClock::Advance() {
  std::lock_guard<std::mutex> lock(mutex_);
  machine::Clock& clock = machine_.clock();
  // Each tick takes one sample (CaptureInput): the ticks run while there is one to take, and
  // never more than were waiting when the callback came.
  const auto waiting = [this] { return queue_->size() > 0; };
  // Asked anew at each callback, so the capture becomes the clock as soon as it is let.
  holding_ = clock.Take(machine::Clock::Source::kCapture);
  if (!holding_) {
    // The playback holds the clock.
    const uint64_t demand = demand_ ? demand_->ticks.load(std::memory_order_acquire) : clock.ticks();
    // The target is an absolute tick: a demand of 10000 lets the ticks reach 10256, or stop sooner
    // when the queue is empty.
    clock.RunTicks(demand + kLeadTicks, waiting);
    return;
  }
  clock.RunTicks(clock.ticks() + queue_->size(), waiting);
}

bool CaptureClock::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read from the machine's clock, not from holding_, which only tells how the last Advance went.
  const bool was = machine_.clock().source() == machine::Clock::Source::kCapture;
  holding_ = false;
  machine_.clock().GiveBack(machine::Clock::Source::kCapture);
  return was;
}

bool CaptureClock::holding() const {
  // Waits for an Advance under way, ticks included.
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
}

}  // namespace host
