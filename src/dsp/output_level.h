// The output's level after the card (--tx-level): many transceivers' sound inputs need more
// than the card gives (its tone peaks at -28.1 dBFS at the loudest its mixer is set), so the
// samples the card renders are scaled on their way to the file or the sound card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "machine/card_output.h"

namespace dsp {

class LevelSink : public machine::AudioSink {
 public:
  // The card's tone at its peak: at the program's start-up volumes, and with the master
  // volume raised to 0 dB (the loudest the program sets).
  static constexpr double kStartUpPeakDbfs = -38.1;
  static constexpr double kLoudestPeakDbfs = -28.1;
  // Gains from this far down up to the one that brings the loudest peak to full scale.
  static constexpr double kLowestDb = -40;
  static constexpr double kHighestDb = 28;

  // Every sample times `gain_db`, rounded, and held within the 16-bit range (never wrapped).
  LevelSink(std::unique_ptr<machine::AudioSink> sink, double gain_db);

  void Write(const int16_t* samples, std::size_t count) override;
  void Close() override { sink_->Close(); }
  bool eager() const override { return sink_->eager(); }

 private:
  std::unique_ptr<machine::AudioSink> sink_;
  float gain_ = 1;
  std::vector<int16_t> scaled_;
};

}  // namespace dsp
