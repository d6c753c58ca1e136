#include "machine/sb16.h"

#include <algorithm>
#include <cmath>

namespace machine {

// Mixer power-up values. The microphone sits at 0 dB, so at the program's start-up settings a
// recorded 8-bit input reaches the sampler unchanged.
//
//   volume registers:  7 6 5 4 3 | 2 1 0
//                      level 0..31 | unused      (31 = 0 dB, 0 = -62 dB)
namespace {
struct MixerDefault {
  uint8_t reg;
  uint8_t value;
};
constexpr MixerDefault kMixerDefaults[] = {
    {0x30, 0xC0}, {0x31, 0xC0},  // master
    {0x32, 0xC0}, {0x33, 0xC0},  // voice
    {0x34, 0xC0}, {0x35, 0xC0},  // FM
    {0x36, 0x00}, {0x37, 0x00},  // CD
    {0x38, 0x00}, {0x39, 0x00},  // line
    {0x3A, 0xF8},                // microphone, 0 dB
    {0x3B, 0x00},                // PC speaker
    {0x3C, 0x1F},                // output switches
    {0x3D, 0x15}, {0x3E, 0x0B},  // input switches left, right
    {0x3F, 0x00}, {0x40, 0x00}, {0x41, 0x00}, {0x42, 0x00},  // input and output gain
    {0x43, 0x00},                // microphone AGC on
    {0x44, 0x80}, {0x45, 0x80},  // treble
    {0x46, 0x80}, {0x47, 0x80},  // bass
};

// Input switches: bit 0 routes the microphone into a recording channel.
constexpr uint8_t kInputMic = 0x01;
// AGC register: bit 0 set = AGC off (fixed gain).
constexpr uint8_t kAgcOff = 0x01;
// DSP commands.
constexpr uint8_t kCmdDirectInput = 0x20;
constexpr uint8_t kCmdDirectOutput = 0x10;
constexpr uint8_t kCmdVersion = 0xE1;
}  // namespace

Sb16::Sb16(uint16_t base) : base_(base) { ResetMixer(); }

void Sb16::Attach(PortBus& bus) { bus.Map(base_, base_ + 0xF, this); }

void Sb16::ResetMixer() {
  for (auto& reg : mixer_) reg.store(0, std::memory_order_relaxed);
  for (const auto& d : kMixerDefaults) mixer_[d.reg].store(d.value, std::memory_order_relaxed);
  UpdateInputPath();
}

void Sb16::UpdateInputPath() {
  const bool mic_routed = ((mixer(kInputLeft) | mixer(kInputRight)) & kInputMic) != 0;
  const bool agc = (mixer(kMicAgc) & kAgcOff) == 0;
  if (!mic_routed) {
    input_path_ = InputPath::kMuted;
  } else if ((mixer(kMicVolume) >> 3) == 31 && !agc) {
    input_path_ = InputPath::kUnchanged;  // 0 dB, fixed gain
  } else {
    input_path_ = InputPath::kScaled;
  }
}

double Sb16::VolumeGain(uint8_t reg_value) {
  int field = reg_value >> 3;
  return std::pow(10.0, (2.0 * field - 62.0) / 20.0);
}

uint8_t Sb16::Scale() {
  uint8_t volume = mixer(kMicVolume);
  bool agc = (mixer(kMicAgc) & kAgcOff) == 0;
  double x = input_ - 128.0;
  double gain = VolumeGain(volume);
  if (agc) {
    // The AGC lifts quiet signals by up to 20 dB and holds loud ones near half scale: a peak
    // follower with a fast attack and a slow release.
    double level = std::fabs(x * gain);
    agc_envelope_ = level > agc_envelope_ ? level : agc_envelope_ * 0.9995;
    double boost = agc_envelope_ > 0.0 ? 64.0 / agc_envelope_ : 10.0;
    gain *= std::clamp(boost, 0.5, 10.0);
  }
  long y = std::lround(128.0 + x * gain);
  return static_cast<uint8_t>(std::clamp(y, 0L, 255L));
}

void Sb16::Command(uint8_t byte) {
  if (pending_arguments_ > 0) {
    --pending_arguments_;
    return;
  }
  switch (byte) {
    case kCmdDirectInput:
      read_buffer_.push(Convert());
      break;
    case kCmdDirectOutput:
      pending_arguments_ = 1;
      break;
    case kCmdVersion:
      read_buffer_.push(4);
      read_buffer_.push(5);
      break;
    default:
      break;
  }
}

uint8_t Sb16::Read(uint16_t port) {
  switch (port - base_) {
    case kMixerData:
      return mixer(mixer_address_);
    case kDspReadData:
      if (!read_buffer_.empty()) {
        last_read_ = read_buffer_.pop();
      }
      return last_read_;
    case kDspWrite:
      return 0x7F;  // bit 7 clear: ready for a command
    case kDspReadStatus:
      return read_buffer_.empty() ? 0x7F : 0xFF;  // bit 7: a byte is waiting
    case kMixerAddress:
      return mixer_address_;
    default:
      return 0x00;  // anything but 0xFF: a card is here
  }
}

void Sb16::Write(uint16_t port, uint8_t value) {
  switch (port - base_) {
    case kMixerAddress:
      if (sync_) sync_->RenderUpToNow();
      mixer_address_ = value;
      break;
    case kMixerData:
      if (sync_) sync_->RenderUpToNow();
      if (mixer_address_ == kMixerReset) {
        ResetMixer();
      } else {
        mixer_[mixer_address_].store(value, std::memory_order_relaxed);
        UpdateInputPath();
      }
      break;
    case kDspReset:
      // 1 starts a reset, 0 ends it; the DSP then answers 0xAA.
      if (value & 1) {
        in_reset_ = true;
        read_buffer_.clear();
        pending_arguments_ = 0;
      } else if (in_reset_) {
        in_reset_ = false;
        read_buffer_.push(kDspReady);
      }
      break;
    case kDspWrite:
      if (!in_reset_) Command(value);
      break;
    default:
      break;
  }
}

}  // namespace machine
