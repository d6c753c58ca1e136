#include "machine/card_output.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "machine/opl2.h"
#include "machine/sb16.h"

namespace machine {

namespace {

// Samples gathered before they go to the sink: a file write per tick would be 2450 a second.
constexpr std::size_t kFlushSamples = 8192;
// The release after the end is rendered in pieces this long; a piece of pure silence ends it.
constexpr std::size_t kTailPiece = 48;
// However the chip is set, the tail stops after this long.
constexpr std::size_t kTailMaxSamples = AudioOut::kRateHz / 10;

}  // namespace

AudioOut::AudioOut(Opl2* chip, Sb16* card, std::unique_ptr<AudioSink> sink,
                   std::function<uint64_t()> now_clocks)
    : chip_(chip), card_(card), sink_(std::move(sink)), now_clocks_(std::move(now_clocks)) {
  if (chip_ && chip_->rate_hz() != kRateHz)
    throw std::invalid_argument("the output stage takes the FM chip at 48000 Hz only");
  if (chip_) chip_->SetOutputSync(this);
  if (card_) card_->SetOutputSync(this);
}

AudioOut::~AudioOut() {
  if (chip_) chip_->SetOutputSync(nullptr);
  if (card_) card_->SetOutputSync(nullptr);
}

AudioOut* AudioOut::Attach(Machine& machine, Opl2* chip, std::unique_ptr<AudioSink> sink) {
  auto stage = std::make_unique<AudioOut>(chip, machine.card(), std::move(sink),
                                          [&machine] { return machine.clocks(); });
  AudioOut* out = stage.get();
  machine.AddTickHook(std::move(stage));
  return out;
}

uint64_t AudioOut::SamplesBefore(uint64_t clocks) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(clocks) * kRateHz / kPitHz);
}

void AudioOut::RenderUpToNow() { RenderUpTo(now_clocks_()); }

void AudioOut::BeforeHandler(uint64_t clocks) { RenderUpTo(clocks); }

void AudioOut::RenderUpTo(uint64_t clocks) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  const uint64_t target = SamplesBefore(clocks);
  // A write stamped with a clock the output has passed (the pacing thread ran a tick in
  // between) takes effect at once.
  if (target > samples_out_) RenderLocked(static_cast<std::size_t>(target - samples_out_));
}

void AudioOut::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked();
}

double AudioOut::Gain() {
  if (!card_) return 1.0;
  const uint8_t master_l = card_->mixer(Sb16::kMasterLeft);
  const uint8_t master_r = card_->mixer(Sb16::kMasterRight);
  const uint8_t fm_l = card_->mixer(Sb16::kFmLeft);
  const uint8_t fm_r = card_->mixer(Sb16::kFmRight);
  const uint32_t key = uint32_t{master_l} << 24 | uint32_t{master_r} << 16 | uint32_t{fm_l} << 8 | fm_r;
  if (key != gain_key_) {
    // The chip plays the same into both channels; the mono output is their mean.
    gain_ = (Sb16::VolumeGain(fm_l) * Sb16::VolumeGain(master_l) +
             Sb16::VolumeGain(fm_r) * Sb16::VolumeGain(master_r)) /
            2.0;
    gain_key_ = key;
  }
  return gain_;
}

void AudioOut::Produce(int16_t* out, std::size_t count) {
  if (!chip_) {
    std::fill(out, out + count, int16_t{0});
    return;
  }
  chip_samples_.resize(count);
  chip_->Render(chip_samples_.data(), count);
  // A silent chip (hours of receiving) stays silent through any gain.
  if (std::all_of(chip_samples_.begin(), chip_samples_.end(), [](int16_t s) { return s == 0; })) {
    std::fill(out, out + count, int16_t{0});
    return;
  }
  const double gain = Gain();
  for (std::size_t i = 0; i < count; ++i) {
    const long v = std::lround(chip_samples_[i] * gain);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
  }
}

void AudioOut::RenderLocked(std::size_t count) {
  const std::size_t start = pending_.size();
  pending_.resize(start + count);
  Produce(pending_.data() + start, count);
  samples_out_ += count;
  if (pending_.size() >= kFlushSamples || (sink_ && sink_->eager())) FlushLocked();
}

void AudioOut::FlushLocked() {
  if (sink_ && !pending_.empty()) sink_->Write(pending_.data(), pending_.size());
  pending_.clear();
}

void AudioOut::OnEnd() {
  RenderUpTo(now_clocks_());
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return;
  if (chip_) {
    chip_->KeyOffAll();
    int16_t piece[kTailPiece];
    for (std::size_t tail = 0; tail < kTailMaxSamples; tail += kTailPiece) {
      Produce(piece, kTailPiece);
      if (std::all_of(piece, piece + kTailPiece, [](int16_t s) { return s == 0; })) break;
      pending_.insert(pending_.end(), piece, piece + kTailPiece);
      samples_out_ += kTailPiece;
    }
  }
  FlushLocked();
  if (sink_) sink_->Close();
  ended_ = true;
}

}  // namespace machine
