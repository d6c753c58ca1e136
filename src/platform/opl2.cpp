// The OPL2 chip: Nuked OPL3 (the card's own chip, run in its OPL2-compatible mode) or the
// YM3812 emulator for the sound, our own model of the timers and the status register, and
// libsoxr to take Nuked's output to the host rate.
#include "platform/opl2.h"

#include <adplug/nemuopl.h>
extern "C" {
#include <adplug/fmopl.h>
}
#include <soxr.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace machine {

namespace {

constexpr uint64_t kNsPerAccess = 1000;
constexpr uint64_t kNsPerSecond = 1000000000;
constexpr uint64_t kTimer1UnitNs = 80000;
constexpr uint64_t kTimer2UnitNs = 320000;
constexpr unsigned kTimerSteps = 256;

// Registers the chip answers itself rather than the sound generator.
constexpr uint8_t kRegTimer1 = 0x02;
constexpr uint8_t kRegTimer2 = 0x03;
constexpr uint8_t kRegTimerControl = 0x04;

// Timer control, register 4:
//   7      6      5      4..2   1      0
//   RST    MASK1  MASK2  -      ST2    ST1
// RST clears the flags and ignores the other bits. A mask keeps its timer from raising a flag
// and clears the flag it has. ST starts (1) or stops (0) a timer.
constexpr uint8_t kControlReset = 0x80;
constexpr uint8_t kControlMask1 = 0x40;
constexpr uint8_t kControlMask2 = 0x20;
constexpr uint8_t kControlStart2 = 0x02;
constexpr uint8_t kControlStart1 = 0x01;

// Status, the even port read:
//   7      6      5      4..0
//   IRQ    FT1    FT2    0
// IRQ is set while either timer flag is.
constexpr uint8_t kStatusIrq = 0x80;
constexpr uint8_t kStatusTimer1 = 0x40;
constexpr uint8_t kStatusTimer2 = 0x20;

// Key-on registers:
//   0xB0..0xB8   7 6    5       4 3 2   1 0
//                -      KEY-ON  BLOCK   F-NUMBER bits 9..8
//   0xBD         7    6    5       4   3    2    1    0
//                AM   VIB  RHYTHM  BD  SD   TOM  CYM  HH      (bits 4..0 key the drums)
constexpr uint8_t kRegKeyOnFirst = 0xB0;
constexpr int kChannels = 9;
constexpr uint8_t kKeyOn = 0x20;
constexpr uint8_t kRegRhythm = 0xBD;
constexpr uint8_t kRhythmKeys = 0x1F;

constexpr uint8_t kOpenBus = 0xFF;
constexpr std::size_t kRenderChunk = 512;

// The YM3812 emulator's input clock: the 3.58 MHz of the cards it was written for. It scales
// the pitch by the F-numbers just as the card's own 14.31818 MHz / 4 does.
constexpr int kYmClockHz = 3579545;

// The emulator's envelope counter: 4096 steps of attenuation in its upper bits (16 below
// them); an operator at the end of its release rests at twice that, one below its end point,
// with no step: it is off.
constexpr int32_t kEnvelopeOff = (2 * 4096) << 16;
constexpr int kSlots = 2 * 9;

bool SlotOff(const OPL_SLOT& slot) {
  return slot.evs == 0 && slot.evc == kEnvelopeOff && slot.eve == kEnvelopeOff + 1;
}

std::unique_ptr<Copl> MakeNuked(uint32_t rate_hz) {
  if (rate_hz != Opl2::kNativeRateHz)
    throw std::invalid_argument("Nuked OPL3 renders at 49716 Hz only");
  return std::make_unique<CNemuopl>(static_cast<int>(rate_hz));
}

}  // namespace

void Opl2::YmDeleter::operator()(fm_opl_f* chip) const { OPLDestroy(chip); }

Opl2::Opl2(Engine engine, uint32_t rate_hz, bool skip_silence)
    : engine_(engine), rate_hz_(rate_hz), skip_silence_(skip_silence) {
  if (rate_hz == 0) throw std::invalid_argument("the FM chip needs a sample rate");
  if (engine == Engine::kYm3812) {
    ym_.reset(OPLCreate(OPL_TYPE_YM3812, kYmClockHz, static_cast<int>(rate_hz)));
    if (!ym_) throw std::runtime_error("the FM chip's emulator could not be made");
    OPLResetChip(ym_.get());
  } else {
    chip_ = MakeNuked(rate_hz);
  }
  timer1_.unit_ns = kTimer1UnitNs;
  timer2_.unit_ns = kTimer2UnitNs;
}

Opl2::~Opl2() = default;

uint64_t Opl2::NowNs() const {
  const uint64_t whole_s = rendered_samples_ / rate_hz_;
  const uint64_t rest = rendered_samples_ % rate_hz_;
  return accesses_ * kNsPerAccess + whole_s * kNsPerSecond + rest * kNsPerSecond / rate_hz_;
}

void Opl2::AdvanceAccess() { ++accesses_; }

void Opl2::UpdateTimers() {
  const uint64_t now = NowNs();
  for (Timer* t : {&timer1_, &timer2_}) {
    if (!t->running || now < t->next_expiry_ns) continue;
    // Each time it runs out the timer reloads its start count and counts on.
    if (!t->masked) t->expired = true;
    const uint64_t period = (kTimerSteps - t->count) * t->unit_ns;
    t->next_expiry_ns += ((now - t->next_expiry_ns) / period + 1) * period;
  }
}

void Opl2::WriteTimerControl(uint8_t value) {
  UpdateTimers();
  if (value & kControlReset) {
    timer1_.expired = false;
    timer2_.expired = false;
    return;
  }
  const uint64_t now = NowNs();
  const struct {
    Timer* timer;
    uint8_t mask_bit;
    uint8_t start_bit;
  } bits[] = {{&timer1_, kControlMask1, kControlStart1}, {&timer2_, kControlMask2, kControlStart2}};
  for (const auto& b : bits) {
    Timer& t = *b.timer;
    t.masked = (value & b.mask_bit) != 0;
    if (t.masked) t.expired = false;
    const bool start = (value & b.start_bit) != 0;
    if (start && !t.running) t.next_expiry_ns = now + (kTimerSteps - t.count) * t.unit_ns;
    t.running = start;
  }
}

void Opl2::WriteRegister(uint8_t reg, uint8_t value) {
  switch (reg) {
    case kRegTimer1:
      timer1_.count = value;
      break;
    case kRegTimer2:
      timer2_.count = value;
      break;
    case kRegTimerControl:
      WriteTimerControl(value);
      break;
    default:
      registers_[reg] = value;
      silent_ = false;
      probed_ = false;
      if (ym_) {
        OPLWrite(ym_.get(), 0, reg);
        OPLWrite(ym_.get(), 1, value);
      } else {
        chip_->write(reg, value);
      }
  }
}

void Opl2::KeyOffAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int ch = 0; ch < kChannels; ++ch) {
    const uint8_t reg = static_cast<uint8_t>(kRegKeyOnFirst + ch);
    if (registers_[reg] & kKeyOn) WriteRegister(reg, static_cast<uint8_t>(registers_[reg] & ~kKeyOn));
  }
  if (registers_[kRegRhythm] & kRhythmKeys)
    WriteRegister(kRegRhythm, static_cast<uint8_t>(registers_[kRegRhythm] & ~kRhythmKeys));
}

uint8_t Opl2::Read(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  AdvanceAccess();
  if (port & 1) return kOpenBus;
  UpdateTimers();
  uint8_t status = 0;
  if (timer1_.expired) status |= kStatusTimer1;
  if (timer2_.expired) status |= kStatusTimer2;
  if (status) status |= kStatusIrq;
  return status;
}

void Opl2::Write(uint16_t port, uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  AdvanceAccess();
  if (port & 1)
    WriteRegister(index_, value);
  else
    index_ = value;
}

void Opl2::Render(int16_t* mono, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ym_) {
    RenderYm(mono, count);
    return;
  }
  stereo_.resize(2 * std::min(count, kRenderChunk));
  while (count > 0) {
    const std::size_t n = std::min(count, kRenderChunk);
    chip_->update(stereo_.data(), static_cast<int>(n));
    // In its OPL2 mode the chip sends every channel to both outputs.
    for (std::size_t i = 0; i < n; ++i)
      mono[i] = static_cast<int16_t>((stereo_[2 * i] + stereo_[2 * i + 1]) / 2);
    mono += n;
    count -= n;
    rendered_samples_ += n;
  }
}

uint64_t Opl2::skipped_samples() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return skipped_samples_;
}

// While receiving, the chip is silent for hours: rendering it costs more than the receiver.
// A chip whose every envelope is still, every carrier (and in additive channels every
// modulator) off and whose feedback history is zero gives exact zeros, and all that moves in
// it from sample to sample is the phase of the operators the emulator still computes (a
// modulator held at a level, whose output goes nowhere while its carrier is off) and the two
// LFO counters. Such stretches are skipped: the phases and counters are moved on by what the
// samples would have added, so the chip is in the very state rendering would have left.
void Opl2::RenderYm(int16_t* mono, std::size_t count) {
  while (count > 0) {
    if (silent_) {
      std::fill(mono, mono + count, int16_t{0});
      SkipYmSilence(count);
      rendered_samples_ += count;
      skipped_samples_ += count;
      return;
    }
    if (skip_silence_ && !probed_ && YmMayBeSilent()) {
      probed_ = true;
      silent_ = ProbeYmSilence(mono);
      ++mono;
      --count;
      ++rendered_samples_;
      continue;
    }
    const std::size_t n = std::min(count, kRenderChunk);
    YM3812UpdateOne(ym_.get(), mono, static_cast<int>(n));
    // At half scale, as the emulator's usual front end mixes it with a silent second chip:
    // the output's levels stay those of earlier recordings.
    for (std::size_t i = 0; i < n; ++i) mono[i] = static_cast<int16_t>(mono[i] >> 1);
    mono += n;
    count -= n;
    rendered_samples_ += n;
  }
}

bool Opl2::YmMayBeSilent() const {
  const FM_OPL& chip = *ym_;
  if (chip.rythm != 0) return false;
  for (int c = 0; c < 9; ++c) {
    const OPL_CH& channel = chip.P_CH[c];
    const OPL_SLOT& modulator = channel.SLOT[0];
    const OPL_SLOT& carrier = channel.SLOT[1];
    for (const OPL_SLOT* slot : {&modulator, &carrier}) {
      if (slot->evs != 0 || slot->evc >= slot->eve || slot->ams != 0 || slot->vib != 0) return false;
    }
    if (!SlotOff(carrier)) return false;
    if (channel.CON != 0 && !SlotOff(modulator)) return false;
    if (channel.op1_out[0] != 0 || channel.op1_out[1] != 0) return false;
    if (channel.FB != 0 && !SlotOff(modulator)) return false;
  }
  return true;
}

bool Opl2::ProbeYmSilence(int16_t* sample) {
  FM_OPL& chip = *ym_;
  std::array<uint32_t, kSlots> before{};
  for (int i = 0; i < kSlots; ++i) before[i] = chip.P_CH[i / 2].SLOT[i % 2].Cnt;
  YM3812UpdateOne(&chip, sample, 1);
  bool silent = *sample == 0;
  *sample = static_cast<int16_t>(*sample >> 1);
  for (int i = 0; i < kSlots; ++i) {
    const OPL_SLOT& slot = chip.P_CH[i / 2].SLOT[i % 2];
    const uint32_t step = slot.Cnt - before[i];
    // A still operator either runs at its own step or, inaudible, does not run at all.
    if (step != 0 && step != slot.Incr) silent = false;
    phase_steps_[i] = step;
  }
  for (int c = 0; c < 9; ++c) {
    if (chip.P_CH[c].op1_out[0] != 0 || chip.P_CH[c].op1_out[1] != 0) silent = false;
  }
  return silent && YmMayBeSilent();
}

void Opl2::SkipYmSilence(std::size_t count) {
  FM_OPL& chip = *ym_;
  const auto n = static_cast<uint32_t>(count);
  // The counters wrap as the emulator's own additions do.
  for (int i = 0; i < kSlots; ++i) chip.P_CH[i / 2].SLOT[i % 2].Cnt += phase_steps_[i] * n;
  chip.amsCnt = static_cast<int32_t>(static_cast<uint32_t>(chip.amsCnt) + static_cast<uint32_t>(chip.amsIncr) * n);
  chip.vibCnt = static_cast<int32_t>(static_cast<uint32_t>(chip.vibCnt) + static_cast<uint32_t>(chip.vibIncr) * n);
}

Opl2Output::Opl2Output(Opl2& chip, uint32_t rate_hz) : chip_(chip), rate_hz_(rate_hz) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  // A tone keyed off must decay to true silence, not to dither noise.
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  resampler_ = soxr_create(chip.rate_hz(), rate_hz, 1, &error, &io, &quality, nullptr);
  if (error) throw std::runtime_error(std::string("FM resampler: ") + error);
}

Opl2Output::~Opl2Output() { soxr_delete(resampler_); }

void Opl2Output::Render(int16_t* out, std::size_t count) {
  std::size_t produced = 0;
  while (produced < count) {
    if (pending_pos_ == pending_.size()) {
      // Ask the chip for about what the remaining output needs; the resampler keeps its own
      // history, so a little more or less only shifts the next call's share.
      const std::size_t want =
          (count - produced) * chip_.rate_hz() / rate_hz_ + 1;
      pending_.resize(std::min(want, kRenderChunk));
      chip_.Render(pending_.data(), pending_.size());
      pending_pos_ = 0;
    }
    std::size_t used = 0;
    std::size_t made = 0;
    soxr_error_t error = soxr_process(resampler_, pending_.data() + pending_pos_,
                                      pending_.size() - pending_pos_, &used, out + produced,
                                      count - produced, &made);
    if (error) throw std::runtime_error(std::string("FM resampler: ") + error);
    pending_pos_ += used;
    produced += made;
  }
}

}  // namespace machine
