// The OPL2 FM chip at 0x388/0x389. Register writes drive the YM3812 emulator of libadplug;
// the two timers and the status register are modelled here, on chip time only: every port
// access counts 1 us, every rendered sample one period of the rate it is rendered at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "machine/output_sync.h"
#include "machine/port_bus.h"

struct fm_opl_f;

namespace machine {

class Opl2 : public PortDevice {
 public:
  // The ports the card decodes; the chip itself only looks at the lowest address bit.
  static constexpr uint16_t kBasePort = 0x388;
  static constexpr uint16_t kLastPort = 0x389;
  // The chip's sample rate: its 14.31818 MHz clock divided by 288.
  static constexpr uint32_t kNativeRateHz = 49716;

  // Whether the stretches in which every note has died away are left unrendered (see
  // Render in opl2.cpp); kRenderAll computes every sample, for comparison.
  enum class Silence { kSkip, kRenderAll };

  // The emulator keeps the chip's pitch at any rate, so it renders the host's rate directly
  // and a register write changes the very next sample. Throws std::invalid_argument for 0.
  explicit Opl2(uint32_t rate_hz = kNativeRateHz, Silence silence = Silence::kSkip);
  ~Opl2() override;
  Opl2(const Opl2&) = delete;
  Opl2& operator=(const Opl2&) = delete;

  // Even port: the status register. Odd port: nothing to read (0xFF).
  uint8_t Read(uint16_t port) override;
  // Even port: selects a register. Odd port: writes the selected register. Either way the
  // output is first brought up to now (SetOutputSync).
  void Write(uint16_t port, uint8_t value) override;

  // Who renders this chip's sound and wants to hear of every write before it lands; null for
  // none. Set while no port access is under way.
  void SetOutputSync(OutputSync* sync) { sync_ = sync; }

  // Renders `count` mono samples at rate_hz() and lets the chip's timers run that long.
  // May be called from another thread than the port accesses.
  void Render(int16_t* mono, std::size_t count);

  // Releases every note (melodic channels and rhythm instruments) with block and F-number
  // kept, so each fades at its release rate as after a key-off write. The host's way to make
  // sure no tone is left sounding when a run ends: it is no port access and takes no chip time.
  void KeyOffAll();

  uint32_t rate_hz() const { return rate_hz_; }
  // How many of the samples rendered so far were silence not computed.
  uint64_t skipped_samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_samples_;
  }

 private:
  struct Timer {
    uint64_t unit_ns = 0;       // 80 us for timer 1, 320 us for timer 2
    uint8_t count = 0;          // start value: runs out after (256 - count) units
    bool running = false;
    bool masked = false;
    bool expired = false;       // the status flag
    uint64_t next_expiry_ns = 0;
  };

  uint64_t NowNs() const;
  void UpdateTimers();
  void WriteTimerControl(uint8_t value);
  void WriteRegister(uint8_t reg, uint8_t value);
  // Keeps the release times up to date for a write about to land.
  void NoteWrite(uint8_t reg, uint8_t value);
  // Every note has died away and none can sound again before a key-on.
  bool SoundHasDied() const;
  // Samples within which a released note with these registers is sure to have died away;
  // UINT64_MAX for a note that holds its level.
  uint64_t ReleaseBoundSamples(uint8_t sustain_release, uint8_t characteristics) const;

  struct YmDeleter {
    void operator()(fm_opl_f* chip) const;
  };

  mutable std::mutex mutex_;
  uint32_t rate_hz_;
  std::unique_ptr<fm_opl_f, YmDeleter> ym_;
  OutputSync* sync_ = nullptr;
  // What the sound generator's registers were last given: KeyOffAll needs block and F-number.
  std::array<uint8_t, 256> registers_{};
  uint8_t index_ = 0;
  uint64_t accesses_ = 0;
  uint64_t rendered_samples_ = 0;
  bool skip_silence_;
  // Silence taken: samples come out as zeros without the emulator.
  bool silent_ = false;
  uint64_t zero_run_ = 0;          // zeros just rendered, in a row
  uint64_t skipped_samples_ = 0;
  // Per channel, the sample at which its note was last released or changed while fading.
  static constexpr uint64_t kSilentSincePowerOn = UINT64_MAX;
  std::array<uint64_t, 9> released_at_ = MakeSilent();
  static std::array<uint64_t, 9> MakeSilent() {
    std::array<uint64_t, 9> a{};
    a.fill(kSilentSincePowerOn);
    return a;
  }
  Timer timer1_;
  Timer timer2_;
};

}  // namespace machine
