// The OPL2 FM chip at 0x388/0x389. Register writes drive an emulation of the card's chip;
// the two timers and the status register are modelled here, on chip time only: every port
// access counts 1 us, every rendered sample one period of the rate it is rendered at.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/port_bus.h"

class Copl;
struct fm_opl_f;
struct soxr;

namespace machine {

class Opl2 : public PortDevice {
 public:
  // The ports the card decodes; the chip itself only looks at the lowest address bit.
  static constexpr uint16_t kBasePort = 0x388;
  static constexpr uint16_t kLastPort = 0x389;
  // The chip's sample rate: its 14.31818 MHz clock divided by 288.
  static constexpr uint32_t kNativeRateHz = 49716;

  // Which emulation makes the sound.
  enum class Engine {
    // Nuked OPL3, the card's own chip, at kNativeRateHz only: Opl2Output takes it to a host
    // rate. Its writes reach the sound about two chip samples late.
    kNuked,
    // The YM3812 emulator: the exact pitch at any rate, so it renders the host rate directly
    // and a register write changes the very next sample.
    kYm3812,
  };

  // Throws std::invalid_argument for Nuked at any rate but kNativeRateHz. `skip_silence`: the
  // YM3812 engine does not compute the samples of a chip that has fallen silent (see
  // RenderYm); the output is the same either way.
  explicit Opl2(Engine engine = Engine::kNuked, uint32_t rate_hz = kNativeRateHz,
                bool skip_silence = true);
  ~Opl2() override;
  Opl2(const Opl2&) = delete;
  Opl2& operator=(const Opl2&) = delete;

  // Even port: the status register. Odd port: nothing to read (0xFF).
  uint8_t Read(uint16_t port) override;
  // Even port: selects a register. Odd port: writes the selected register.
  void Write(uint16_t port, uint8_t value) override;

  // Renders `count` mono samples at rate_hz() and lets the chip's timers run that long.
  // May be called from another thread than the port accesses.
  void Render(int16_t* mono, std::size_t count);

  // Releases every note (melodic channels and rhythm instruments) with block and F-number
  // kept, so each fades at its release rate as after a key-off write. The host's way to make
  // sure no tone is left sounding when a run ends: it is no port access and takes no chip time.
  void KeyOffAll();

  uint32_t rate_hz() const { return rate_hz_; }
  Engine engine() const { return engine_; }
  // The samples given as silence without being computed.
  uint64_t skipped_samples() const;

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
  void AdvanceAccess();
  void UpdateTimers();
  void WriteTimerControl(uint8_t value);
  void WriteRegister(uint8_t reg, uint8_t value);
  void RenderYm(int16_t* mono, std::size_t count);
  // Whether every sample from now on is silence until the next write, as far as the chip's
  // state shows: every envelope still, every carrier off, nothing fed back.
  bool YmMayBeSilent() const;
  // Renders one sample and checks that it is silent and that the chip moved as a silent one
  // does; if so, notes each operator's phase step.
  bool ProbeYmSilence(int16_t* sample);
  // Moves the chip on by `count` silent samples: the phase of each operator that runs, and the
  // two LFOs.
  void SkipYmSilence(std::size_t count);

  struct YmDeleter {
    void operator()(fm_opl_f* chip) const;
  };

  mutable std::mutex mutex_;
  Engine engine_;
  uint32_t rate_hz_;
  std::unique_ptr<Copl> chip_;            // Nuked
  std::unique_ptr<fm_opl_f, YmDeleter> ym_;  // the YM3812 emulator
  bool skip_silence_;
  bool silent_ = false;           // proved silent, and no write since
  bool probed_ = false;           // the probe has run since the last write
  std::array<uint32_t, 18> phase_steps_{};
  uint64_t skipped_samples_ = 0;
  std::vector<int16_t> stereo_;
  // What the sound generator's registers were last given: KeyOffAll needs block and F-number.
  std::array<uint8_t, 256> registers_{};
  uint8_t index_ = 0;
  uint64_t accesses_ = 0;
  uint64_t rendered_samples_ = 0;
  Timer timer1_;
  Timer timer2_;
};

// The chip's output resampled to a host rate (48000 Hz unless told otherwise), one mono
// stream. Rendering Nuked at the chip's own rate and resampling keeps the pitch exact; the
// resampler's filter delays the output by a few dozen samples.
class Opl2Output {
 public:
  static constexpr uint32_t kDefaultRateHz = 48000;

  explicit Opl2Output(Opl2& chip, uint32_t rate_hz = kDefaultRateHz);
  ~Opl2Output();
  Opl2Output(const Opl2Output&) = delete;
  Opl2Output& operator=(const Opl2Output&) = delete;

  // Renders `count` samples at the output rate, asking the chip for as much as that needs.
  void Render(int16_t* out, std::size_t count);

  uint32_t rate_hz() const { return rate_hz_; }

 private:
  Opl2& chip_;
  uint32_t rate_hz_;
  soxr* resampler_ = nullptr;
  std::vector<int16_t> pending_;
  std::size_t pending_pos_ = 0;
};

}  // namespace machine
