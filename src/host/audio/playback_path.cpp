#include "host/audio/playback_path.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "dsp/stream_resampler.h"
#include "host/audio/steady_time.h"

namespace host {

namespace {
// With --tx-ppm the stage is rendered in blocks of at least this many samples.
constexpr std::size_t kStageBlock = 64;
}  // namespace

uint64_t TicksToRender(uint64_t samples) {
  // SamplesBefore(n * 487) = floor(n * 487 * 48000 / 1193181) >= samples
  //   <=> n >= samples * 1193181 / (487 * 48000)
  const unsigned __int128 numerator = static_cast<unsigned __int128>(samples) * machine::kPitHz;
  const unsigned __int128 denominator = static_cast<unsigned __int128>(machine::kTickClocks) * machine::AudioOut::kRateHz;
  return static_cast<uint64_t>((numerator + denominator - 1) / denominator);
}

int64_t OutputDelayNs(const PlaybackDemand& demand, uint64_t now_ticks, int64_t now_ns,
                      std::size_t waking_samples, int64_t filter_ns) {
  const int64_t buffer_ns = demand.buffer_ns.load(std::memory_order_acquire);
  if (!demand.holding.load(std::memory_order_acquire)) {
    if (waking_samples == 0) return 0;
    return 2 * buffer_ns + static_cast<int64_t>(waking_samples) * 1000000000 / machine::AudioOut::kRateHz +
           filter_ns;
  }
  const int64_t ticks_past = static_cast<int64_t>(now_ticks) -
                             static_cast<int64_t>(demand.ticks.load(std::memory_order_acquire));
  const int64_t past_ns = ticks_past * static_cast<int64_t>(machine::kTickClocks) * 1000000000 / static_cast<int64_t>(machine::kPitHz);
  const int64_t heard_ns = demand.at_ns.load(std::memory_order_acquire) + 2 * buffer_ns +
                           demand.backlog_ns.load(std::memory_order_acquire) + past_ns + filter_ns;
  return std::max<int64_t>(heard_ns - now_ns, 0);
}

// The output is 16-bit.
constexpr double kPlaybackPrecisionBits = 20;

PlaybackConverter::PlaybackConverter(double ppm)
    : resampler_(dsp::MakeStreamResampler(machine::AudioOut::kRateHz, machine::AudioOut::kRateHz * dsp::PpmFactor(ppm),
                               SOXR_INT16_I, "output", kPlaybackPrecisionBits)) {}

PlaybackConverter::~PlaybackConverter() { soxr_delete(resampler_); }

void PlaybackConverter::Convert(const int16_t* in, std::size_t count, std::vector<int16_t>& out) {
  converted_.resize(count + count / 16 + 64);
  std::size_t used_total = 0;
  while (used_total < count) {
    std::size_t used = 0;
    std::size_t produced = 0;
    soxr_error_t error = soxr_process(resampler_, in + used_total, count - used_total, &used,
                                      converted_.data(), converted_.size(), &produced);
    if (error != nullptr) throw std::runtime_error(std::string("resampling the output failed: ") + error);
    out.insert(out.end(), converted_.begin(), converted_.begin() + static_cast<std::ptrdiff_t>(produced));
    used_total += used;
    if (used == 0 && produced == 0) break;
  }
}

// ---- Playback queue ------------------------------------------------------------------------

void PlaybackQueue::Write(const int16_t* samples, std::size_t count) {
  const auto is_sound = [](int16_t sample) { return sample != 0; };
  bool woke = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == Mode::kOff) return;
    const int16_t* end = samples + count;
    if (mode_ == Mode::kStandby && !sound_) {
      samples = std::find_if(samples, end, is_sound);
      if (samples == end) return;
      sound_ = true;
      woke = true;
    }
    // Counted once: the stage writes here on every tick.
    const auto loud = static_cast<std::size_t>(std::count_if(samples, end, is_sound));
    if (mode_ == Mode::kLive && loud > 0) last_sound_ns_ = NowNs();
    samples_.insert(samples_.end(), samples, end);
    loud_ += loud;
    if (samples_.size() > kCapacity) DropLocked(samples_.size() - kCapacity);
  }
  if (woke) changed_.notify_all();
}

void PlaybackQueue::DropLocked(std::size_t count) {
  const auto end = samples_.begin() + static_cast<std::ptrdiff_t>(count);
  loud_ -= static_cast<std::size_t>(std::count_if(samples_.begin(), end, [](int16_t v) { return v != 0; }));
  samples_.erase(samples_.begin(), end);
}

bool PlaybackQueue::sound_queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loud_ > 0;
}

std::size_t PlaybackQueue::TrimSilence(std::size_t keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loud_ > 0 || samples_.size() <= keep) return 0;
  const std::size_t dropped = samples_.size() - keep;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(dropped));
  return dropped;
}

std::size_t PlaybackQueue::Read(int16_t* samples, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = std::min(count, samples_.size());
  std::copy(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(n), samples);
  DropLocked(n);
  return n;
}

void PlaybackQueue::SetMode(Mode mode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!(mode_ == Mode::kStandby && mode == Mode::kLive)) {
      samples_.clear();
      loud_ = 0;
    }
    mode_ = mode;
    sound_ = false;
    last_sound_ns_ = NowNs();
  }
  changed_.notify_all();
}

PlaybackQueue::Mode PlaybackQueue::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_.size();
}

bool PlaybackQueue::sound_waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_ == Mode::kStandby && sound_;
}

void PlaybackQueue::WaitForSound(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return mode_ != Mode::kStandby || sound_; });
}

int64_t PlaybackQueue::last_sound_ns() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_sound_ns_;
}

// ---- Playback clock ------------------------------------------------------------------------

PlaybackClock::PlaybackClock(machine::Machine& machine, machine::AudioOut& stage, std::shared_ptr<PlaybackQueue> queue,
                             double ppm, std::shared_ptr<PlaybackDemand> demand,
                             std::chrono::milliseconds park_wait)
    : machine_(machine),
      stage_(stage),
      queue_(std::move(queue)),
      converter_(ppm != 0 ? std::make_unique<PlaybackConverter>(ppm) : nullptr),
      demand_(std::move(demand)),
      park_wait_(park_wait) {}

void PlaybackClock::Fill(int16_t* out, std::size_t frames) {
  // Not under the lock: Release and Park stay quick while a parked callback waits.
  if (parked_.load(std::memory_order_acquire)) queue_->WaitForSound(park_wait_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (holding_ && machine_.clock().source() != machine::Clock::Source::kPlayback) {
    // A capture came while the device played only silence: it keeps time now (Clock::Take).
    holding_ = false;
    if (demand_) demand_->holding.store(false, std::memory_order_release);
  }
  if (!holding_) {
    if (parked_.load(std::memory_order_relaxed)) {
      if (!queue_->sound_waiting()) {
        std::fill(out, out + frames, int16_t{0});
        return;
      }
      // The device played steadily before it was parked: it takes the clock with its next
      // buffer. This one is silence: a sound server that ran dry while the device waited may
      // drop the start of what it gets next (PulseAudio drops up to several milliseconds).
      parked_.store(false, std::memory_order_release);
      ++wakes_;
      callbacks_ = kCallbacksBeforeClock - 1;
      std::fill(out, out + frames, int16_t{0});
      return;
    }
    if (callbacks_ < kCallbacksBeforeClock) ++callbacks_;
    if (callbacks_ < kCallbacksBeforeClock) {
      std::fill(out, out + frames, int16_t{0});
      return;
    }
    if (machine_.clock().source() == machine::Clock::Source::kCapture && !queue_->sound_queued()) {
      PlayIdle(out, frames);
      return;
    }
    TakeClock();
  }
  if (!converter_) {
    RenderStage(out, frames);
    return;
  }
  std::size_t done = 0;
  while (done < frames) {
    if (converted_pos_ == converted_.size()) {
      converted_.clear();
      converted_pos_ = 0;
      const std::size_t block = std::max(kStageBlock, frames - done);
      stage_block_.resize(block);
      RenderStage(stage_block_.data(), block);
      try {
        converter_->Convert(stage_block_.data(), block, converted_);
      } catch (const std::exception&) {
        converted_.assign(block, 0);  // never through SDL's thread
      }
      continue;
    }
    const std::size_t n = std::min(frames - done, converted_.size() - converted_pos_);
    std::copy_n(converted_.begin() + static_cast<std::ptrdiff_t>(converted_pos_), n, out + done);
    converted_pos_ += n;
    done += n;
  }
}

void PlaybackClock::PlayIdle(int16_t* out, std::size_t count) {
  // Only silence has been rendered since the queue went live (or sound would have taken the
  // clock): too little is made up with silence, too much dropped.
  if (queue_->mode() != PlaybackQueue::Mode::kLive) queue_->SetMode(PlaybackQueue::Mode::kLive);
  const std::size_t got = queue_->Read(out, count);
  std::fill(out + got, out + count, int16_t{0});
  queue_->TrimSilence(kIdleSlack);
}

void PlaybackClock::RenderStage(int16_t* out, std::size_t count) {
  const uint64_t target = played_ + count;
  const uint64_t ticks = TicksToRender(target);
  if (demand_) {
    demand_->at_ns.store(NowNs(), std::memory_order_release);
    demand_->buffer_ns.store(static_cast<int64_t>(count) * 1000000000 / machine::AudioOut::kRateHz,
                             std::memory_order_release);
    demand_->ticks.store(ticks, std::memory_order_release);
  }
  machine::Clock& clock = machine_.clock();
  // Only while this device holds the clock: a capture's first samples may take it over.
  if (!run_over_ && !clock.RunTicks(ticks, [&clock] { return clock.source() == machine::Clock::Source::kPlayback; })) {
    run_over_ = true;
  }
  stage_.Flush();
  if (!sounded_ && queue_->sound_queued()) {
    sounded_ = true;
    clock.PlaybackSounds();
  }
  const std::size_t got = queue_->Read(out, count);
  std::fill(out + got, out + count, int16_t{0});
  played_ = target;
}

void PlaybackClock::TakeClock() {
  std::size_t backlog = 0;
  // With no tick under way and none to come till this is done: the stage has rendered exactly
  // the samples before the machine's clock, and the device plays on from there, after what is
  // queued already (the sound a parked device woke for, the silence and sound the capture's
  // ticks rendered while it played along).
  sounded_ = queue_->sound_queued() || queue_->sound_waiting();
  machine_.clock().Take(machine::Clock::Source::kPlayback, [&] {
    stage_.Flush();
    const PlaybackQueue::Mode mode = queue_->mode();
    backlog = mode == PlaybackQueue::Mode::kOff ? 0 : queue_->size();
    if (mode != PlaybackQueue::Mode::kLive) queue_->SetMode(PlaybackQueue::Mode::kLive);
    played_ = machine::AudioOut::SamplesBefore(machine_.clocks());
    if (demand_) demand_->ticks.store(machine_.ticks(), std::memory_order_release);
  }, !sounded_);
  converted_.clear();
  converted_pos_ = 0;
  holding_ = true;
  if (demand_) {
    demand_->backlog_ns.store(static_cast<int64_t>(backlog) * 1000000000 / machine::AudioOut::kRateHz,
                              std::memory_order_release);
    demand_->holding.store(true, std::memory_order_release);
  }
}

void PlaybackClock::GiveBackClock() {
  holding_ = false;
  if (demand_) demand_->holding.store(false, std::memory_order_release);
  machine_.clock().GiveBack(machine::Clock::Source::kPlayback);
}

bool PlaybackClock::Release() {
  // Wakes a parked callback first, which holds no lock while it waits: the device may be about
  // to close. Under the lock again, in case that callback took the clock in between.
  queue_->SetMode(PlaybackQueue::Mode::kOff);
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_ = 0;
  parked_.store(false, std::memory_order_release);
  queue_->SetMode(PlaybackQueue::Mode::kOff);
  if (!holding_) return false;
  GiveBackClock();
  return true;
}

bool PlaybackClock::Park() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (parked_.load(std::memory_order_relaxed) || (!holding_ && callbacks_ < kCallbacksBeforeClock)) {
    return false;
  }
  // On standby before the clock goes: sound rendered from here on is kept, whoever runs ticks.
  queue_->SetMode(PlaybackQueue::Mode::kStandby);
  parked_.store(true, std::memory_order_release);
  if (holding_) GiveBackClock();
  return true;
}

bool PlaybackClock::Rest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!holding_) return false;
  GiveBackClock();
  return true;
}

bool PlaybackClock::parked() const { return parked_.load(std::memory_order_acquire); }

uint64_t PlaybackClock::wakes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakes_;
}

bool PlaybackClock::holding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holding_;
}

}  // namespace host
