// The OPL2 chip: the YM3812 emulator for the sound, our own model of the timers and the
// status register.
#include "platform/opl2.h"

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

constexpr uint8_t kOpenBus = 0xFF;
constexpr std::size_t kRenderChunk = 512;

// The YM3812 emulator's input clock: the 3.58 MHz of the cards it was written for. It scales
// the pitch by the F-numbers just as the card's own 14.31818 MHz / 4 does.
constexpr int kYmClockHz = 3579545;

}  // namespace

void Opl2::YmDeleter::operator()(fm_opl_f* chip) const { OPLDestroy(chip); }

Opl2::Opl2(uint32_t rate_hz) : rate_hz_(rate_hz) {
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
      registers_[reg] = value;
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

// Every sample is computed, a silent chip's too: the emulator's tremolo and vibrato counters
// move on with each one, in state only the emulator sees, so a stretch left out would shift
// them for every later note that uses them (and the phase of a modulator held sounding behind
// a silent carrier with them).
void Opl2::Render(int16_t* mono, std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (count > 0) {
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

}  // namespace machine
