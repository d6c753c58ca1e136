// The OPL2 FM chip at 0x388/0x389. Register writes drive an emulation of the card's chip,
// rendered at the chip's own rate; the two timers and the status register are modelled here,
// on chip time only: every port access counts 1 us, every rendered sample 1/49716 s.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/port_bus.h"

class CNemuopl;
struct soxr;

namespace machine {

class Opl2 : public PortDevice {
 public:
  // The ports the card decodes; the chip itself only looks at the lowest address bit.
  static constexpr uint16_t kBasePort = 0x388;
  static constexpr uint16_t kLastPort = 0x389;
  // The chip's sample rate: its 14.31818 MHz clock divided by 288.
  static constexpr uint32_t kNativeRateHz = 49716;

  Opl2();
  ~Opl2() override;
  Opl2(const Opl2&) = delete;
  Opl2& operator=(const Opl2&) = delete;

  // Even port: the status register. Odd port: nothing to read (0xFF).
  uint8_t Read(uint16_t port) override;
  // Even port: selects a register. Odd port: writes the selected register.
  void Write(uint16_t port, uint8_t value) override;

  // Renders `count` mono samples at kNativeRateHz and lets the chip's timers run that long.
  // May be called from another thread than the port accesses.
  void Render(int16_t* mono, std::size_t count);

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

  std::mutex mutex_;
  std::unique_ptr<CNemuopl> chip_;
  std::vector<int16_t> stereo_;
  uint8_t index_ = 0;
  uint64_t accesses_ = 0;
  uint64_t rendered_samples_ = 0;
  Timer timer1_;
  Timer timer2_;
};

// The chip's output resampled to a host rate (48000 Hz unless told otherwise), one mono
// stream. Rendering at the chip's own rate and resampling keeps the pitch exact.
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
