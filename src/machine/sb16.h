// The Sound Blaster 16 as the program drives it: the DSP's reset handshake and direct-mode
// input (command 0x20), and the mixer's register file.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>

#include "machine/output_sync.h"
#include "machine/port_bus.h"

namespace machine {

class Sb16 : public PortDevice {
 public:
  // Offsets from the base port, as the card documents them.
  static constexpr uint16_t kMixerAddress = 0x4;
  static constexpr uint16_t kMixerData = 0x5;
  static constexpr uint16_t kDspReset = 0x6;
  static constexpr uint16_t kDspReadData = 0xA;
  static constexpr uint16_t kDspWrite = 0xC;  // write: command/data; read: write-buffer status
  static constexpr uint16_t kDspReadStatus = 0xE;
  static constexpr uint8_t kDspReady = 0xAA;

  // Mixer registers given meaning here.
  static constexpr uint8_t kMixerReset = 0x00;
  static constexpr uint8_t kMasterLeft = 0x30;
  static constexpr uint8_t kMasterRight = 0x31;
  static constexpr uint8_t kFmLeft = 0x34;
  static constexpr uint8_t kFmRight = 0x35;
  static constexpr uint8_t kMicVolume = 0x3A;
  static constexpr uint8_t kInputLeft = 0x3D;
  static constexpr uint8_t kInputRight = 0x3E;
  static constexpr uint8_t kMicAgc = 0x43;

  explicit Sb16(uint16_t base);

  void Attach(PortBus& bus);
  uint16_t base() const { return base_; }

  uint8_t Read(uint16_t port) override;
  // A write to the mixer's address or data port first brings the output up to now
  // (SetOutputSync): the volumes it may change scale the FM chip's sound.
  void Write(uint16_t port, uint8_t value) override;

  // Who renders the output these volumes scale; null for none. Set while no port access is
  // under way.
  void SetOutputSync(OutputSync* sync) { sync_ = sync; }

  // The microphone input during the current tick, unsigned 8-bit as the source delivers it.
  void SetInput(uint8_t sample) { input_ = sample; }
  // What the ADC makes of the current input through the mixer's microphone path.
  uint8_t Convert() {
    if (input_path_ == InputPath::kUnchanged) return input_;
    if (input_path_ == InputPath::kMuted) return 128;
    return Scale();
  }

  // Any thread: the output stage reads the volumes while the program writes them.
  uint8_t mixer(uint8_t reg) const { return mixer_[reg].load(std::memory_order_relaxed); }
  // The gain of a 5-bit volume field in bits 7..3: 31 is 0 dB, each step 2 dB.
  static double VolumeGain(uint8_t reg_value);

 private:
  // How the microphone reaches the ADC at the mixer's present settings: worked out again on
  // every mixer write, so that a sample (2450 of them a second) costs only the path it takes.
  enum class InputPath : uint8_t { kMuted, kUnchanged, kScaled };

  void ResetMixer();
  void UpdateInputPath();
  uint8_t Scale();
  void Command(uint8_t byte);

  uint16_t base_;
  OutputSync* sync_ = nullptr;
  std::array<std::atomic<uint8_t>, 256> mixer_{};
  uint8_t mixer_address_ = 0;
  // The DSP's read buffer: a few bytes waiting at base + 0xA, oldest first. A byte that
  // arrives when it is full pushes the oldest out.
  class ReadBuffer {
   public:
    bool empty() const { return count_ == 0; }
    void clear() { count_ = 0; }
    void push(uint8_t byte) {
      if (count_ == kSize) pop();
      bytes_[(head_ + count_++) % kSize] = byte;
    }
    uint8_t pop() {
      uint8_t byte = bytes_[head_];
      head_ = (head_ + 1) % kSize;
      --count_;
      return byte;
    }

   private:
    static constexpr std::size_t kSize = 64;
    std::array<uint8_t, kSize> bytes_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
  };
  ReadBuffer read_buffer_;
  uint8_t last_read_ = 0;
  bool in_reset_ = false;
  int pending_arguments_ = 0;
  uint8_t input_ = 128;
  InputPath input_path_ = InputPath::kMuted;
  double agc_envelope_ = 0.0;
};

}  // namespace machine
