// The OPL2 chip: the YM3812 emulator for the sound, our own model of the timers and the
// status register.
#include "machine/opl2.h"

extern "C" {
#include <adplug/fmopl.h>
}

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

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
constexpr uint8_t kRhythmOn = 0x20;

// The operators' registers, 0x20.. (characteristics), 0x80.. (sustain and release): slot
// kSlotOffset[ch] is channel ch's modulator, 3 further on its carrier.
//   0x20..0x35   7    6    5         4    3..0
//                AM   VIB  SUSTAIN   KSR  MULTIPLIER
//   0xC0..0xC8   3..1 feedback, 0 connection (1 additive)
constexpr uint8_t kRegCharacteristicsFirst = 0x20;
constexpr uint8_t kRegSustainReleaseFirst = 0x80;
constexpr uint8_t kRegFnumFirst = 0xA0;
constexpr uint8_t kRegConnectionFirst = 0xC0;
constexpr uint8_t kSlotOffset[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};
constexpr int kSlots = 0x16;
constexpr uint8_t kTremoloVibrato = 0xC0;
constexpr uint8_t kKeyScaleRate = 0x10;
constexpr uint8_t kAdditive = 0x01;

// Release: the effective rate is 4 x the register's rate plus the key's offset, at most 3
// (15 with key scaling); the emulator's envelope stops moving at 60 and above.
constexpr unsigned kMaxRateOffset = 3;
constexpr unsigned kMaxRateOffsetScaled = 15;
constexpr unsigned kHeldRate = 60;
constexpr uint64_t kSlowestReleaseS = 50;
// Zeros that must have come out before silence is taken, besides the release's time.
constexpr uint64_t kSilenceSamples = 32;

constexpr uint8_t kOpenBus = 0xFF;
constexpr std::size_t kRenderChunk = 512;

// The YM3812 emulator's input clock: the 3.58 MHz of the cards it was written for. It scales
// the pitch by the F-numbers just as the card's own 14.31818 MHz / 4 does.
constexpr int kYmClockHz = 3579545;

// The channel whose operator sits at `slot` (0x00..0x15), or -1 for the gaps in the map.
int ChannelOfSlot(int slot) {
  for (int ch = 0; ch < kChannels; ++ch)
    if (slot == kSlotOffset[ch] || slot == kSlotOffset[ch] + 3) return ch;
  return -1;
}

}  // namespace

void Opl2::YmDeleter::operator()(fm_opl_f* chip) const { OPLDestroy(chip); }

Opl2::Opl2(uint32_t rate_hz, Silence silence)
    : rate_hz_(rate_hz), skip_silence_(silence == Silence::kSkip) {
  if (rate_hz == 0) throw std::invalid_argument("the FM chip needs a sample rate");
  ym_.reset(OPLCreate(OPL_TYPE_YM3812, kYmClockHz, static_cast<int>(rate_hz)));
  if (!ym_) throw std::runtime_error("the FM chip's emulator could not be made");
  OPLResetChip(ym_.get());
  timer1_.unit_ns = kTimer1UnitNs;
  timer2_.unit_ns = kTimer2UnitNs;
}

Opl2::~Opl2() = default;

uint64_t Opl2::NowNs() const {
  const uint64_t whole_s = rendered_samples_ / rate_hz_;
  const uint64_t rest = rendered_samples_ % rate_hz_;
  return accesses_ * kNsPerAccess + whole_s * kNsPerSecond + rest * kNsPerSecond / rate_hz_;
}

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
      NoteWrite(reg, value);
      registers_[reg] = value;
      // Whatever the write, the chip is looked at again before it may fall silent once more.
      if (silent_ && !SoundHasDied()) {
        silent_ = false;
        zero_run_ = 0;
      }
      OPLWrite(ym_.get(), 0, reg);
      OPLWrite(ym_.get(), 1, value);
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
  ++accesses_;
  if (port & 1) return kOpenBus;
  UpdateTimers();
  uint8_t status = 0;
  if (timer1_.expired) status |= kStatusTimer1;
  if (timer2_.expired) status |= kStatusTimer2;
  if (status) status |= kStatusIrq;
  return status;
}

void Opl2::Write(uint16_t port, uint8_t value) {
  // Before the chip's state changes, and outside its lock: the output renders the chip.
  if (sync_) sync_->RenderUpToNow();
  std::lock_guard<std::mutex> lock(mutex_);
  ++accesses_;
  if (port & 1)
    WriteRegister(index_, value);
  else
    index_ = value;
}

// A chip whose every note has died away gives exact zeros for as long as no key-on comes, and
// rendering them costs more than the receiver (hours of it while receiving). Such stretches
// are not rendered: the chip's timers still run on, and the writes that come meanwhile reach
// the emulator at once, since none of them can make a sound before a key-on. A key-on starts
// both operators of its channel afresh, envelope and phase, so the note sounds sample for
// sample as it would have after rendering the silence.
//
// What a skipped stretch leaves behind is what only the emulator's inside shows: its tremolo
// and vibrato counters, which move on with every rendered sample, and the phase of a modulator
// left sounding behind a silent carrier. Silence is therefore only taken while no operator uses
// tremolo or vibrato; a later note that turns tremolo or vibrato on, or a modulator that a
// change to additive connection lets be heard before its channel's next key-on, sounds at
// another phase than a chip that rendered every sample (on the chip itself that phase is
// free-running: no program sets or reads it).
void Opl2::Render(int16_t* mono, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (count > 0) {
    if (silent_) {
      std::fill(mono, mono + count, int16_t{0});
      rendered_samples_ += count;
      skipped_samples_ += count;
      return;
    }
    const std::size_t n = std::min(count, kRenderChunk);
    YM3812UpdateOne(ym_.get(), mono, static_cast<int>(n));
    // At half scale, as the emulator's usual front end mixes it with a silent second chip:
    // the output's levels stay those of earlier recordings.
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < n; ++i) {
      mono[i] = static_cast<int16_t>(mono[i] >> 1);
      zeros = mono[i] == 0 ? zeros + 1 : 0;
    }
    zero_run_ = zeros == n ? zero_run_ + n : zeros;
    mono += n;
    count -= n;
    rendered_samples_ += n;
    if (skip_silence_ && zero_run_ >= kSilenceSamples && SoundHasDied()) silent_ = true;
  }
}

uint64_t Opl2::ReleaseBoundSamples(uint8_t sustain_release, uint8_t characteristics) const {
  const unsigned rate = sustain_release & 0x0F;
  const bool scaled = (characteristics & kKeyScaleRate) != 0;
  // Rate 0 holds the level; the emulator holds it too at effective rates of 60 and more,
  // which key scaling reaches from release rate 12 (15 without it).
  if (rate == 0 || 4 * rate + (scaled ? kMaxRateOffsetScaled : kMaxRateOffset) >= kHeldRate)
    return UINT64_MAX;
  // The slowest release, rate 1 at the lowest key, takes a note from full level to nothing
  // in 39.4 s at most, whatever its pitch, waveform or key scaling; every step of the rate
  // halves that (the fastest rates take less). A quarter more, to be sure of it.
  return (kSlowestReleaseS * rate_hz_) >> (rate - 1);
}

bool Opl2::SoundHasDied() const {
  if (registers_[kRegRhythm] & kRhythmOn) return false;
  for (int ch = 0; ch < kChannels; ++ch) {
    if (registers_[kRegKeyOnFirst + ch] & kKeyOn) return false;
    const uint8_t modulator = kSlotOffset[ch];
    const uint8_t carrier = static_cast<uint8_t>(modulator + 3);
    for (uint8_t slot : {modulator, carrier})
      if (registers_[kRegCharacteristicsFirst + slot] & kTremoloVibrato) return false;
    if (released_at_[ch] == kSilentSincePowerOn) continue;
    // In FM connection the modulator is heard only through its carrier; in additive
    // connection it is heard itself and must have died away too.
    const bool additive = (registers_[kRegConnectionFirst + ch] & kAdditive) != 0;
    for (uint8_t slot : {modulator, carrier}) {
      if (slot == modulator && !additive) continue;
      const uint64_t bound = ReleaseBoundSamples(registers_[kRegSustainReleaseFirst + slot],
                                                 registers_[kRegCharacteristicsFirst + slot]);
      if (bound == UINT64_MAX || rendered_samples_ - released_at_[ch] < bound) return false;
    }
  }
  return true;
}

void Opl2::NoteWrite(uint8_t reg, uint8_t value) {
  int ch = -1;
  if (reg >= kRegKeyOnFirst && reg < kRegKeyOnFirst + kChannels) {
    ch = reg - kRegKeyOnFirst;
  } else if (reg >= kRegFnumFirst && reg < kRegFnumFirst + kChannels) {
    ch = reg - kRegFnumFirst;
  } else if (reg >= kRegConnectionFirst && reg < kRegConnectionFirst + kChannels) {
    ch = reg - kRegConnectionFirst;
  } else if ((reg >= kRegCharacteristicsFirst && reg < kRegCharacteristicsFirst + kSlots) ||
             (reg >= kRegSustainReleaseFirst && reg < kRegSustainReleaseFirst + kSlots)) {
    ch = ChannelOfSlot(reg & 0x1F);
  }
  // The same value again (the keyer repeats its key-off for every blank pixel) changes nothing.
  if (ch < 0 || registers_[reg] == value) return;
  // A key-off starts the note's release; a key, block, rate, key scaling or connection changed
  // while it fades starts its release time again, since how far it has got is not known here. A channel
  // never keyed since power-on stays silent whatever is written to it.
  const bool keyed = (registers_[kRegKeyOnFirst + ch] & kKeyOn) != 0;
  const bool keying = reg == kRegKeyOnFirst + ch && (value & kKeyOn);
  if (keying || keyed || released_at_[ch] != kSilentSincePowerOn) released_at_[ch] = rendered_samples_;
}

}  // namespace machine
