// The captured sound on its way to the program: converted to tick samples on the capture
// device's thread, queued, and taken one a tick; and the capture stream's part in the
// machine's clock (CaptureClock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dsp/tick_decimator.h"
#include "dsp/tone_filters.h"
#include "host/audio/playback_path.h"
#include "machine/machine.h"

struct soxr;

namespace dsp {
class AudioWaterfall;
class ClockEstimate;
class ClockFollower;
class FrequencyShifter;
class ShiftFollower;
class StationFinder;
class Tuning;
}  // namespace dsp

namespace host {


// The samples between the capture thread and the timer ticks: a FIFO of 8-bit tick samples.
// The capture pushes them in bursts, the clock's ticks pop them in bursts of their own, and the
// two streams drift apart by their clocks' error. The queue keeps the input's delay small:
// - it never holds more than its capacity: a push beyond drops the oldest (the machine fell
//   behind: what it has not read yet is stale);
// - a pop from an empty queue gives one mid-scale sample, so an input that stops (or has not
//   started) is silence, and the level rises by itself to what the bursts need;
// - what the bursts never needed is trimmed: when no pop during a whole window of kTrimWindow
//   pops left fewer than kSpareSamples waiting, the oldest samples above that are dropped, so
//   a capture clock that runs fast does not build up delay.
class CaptureQueue {
 public:
  // About 78 ms at the tick rate: room for the bursts of both streams and a stall.
  static constexpr std::size_t kDefaultCapacity = 192;
  // About 13 ms kept in hand against the two streams' jitter.
  static constexpr std::size_t kSpareSamples = 32;
  // About 2 s of ticks.
  static constexpr std::size_t kTrimWindow = 4900;

  explicit CaptureQueue(std::size_t capacity = kDefaultCapacity);

  // `arrived_ns`, on the steady clock, is when the samples came (0: not known); each sample's
  // wait from then to its pop is counted in waits().
  void Push(const uint8_t* samples, std::size_t count, int64_t arrived_ns = 0);
  // Moves up to `count` samples out; with none waiting, one mid-scale sample. Returns how many.
  // `sending`: the playback keeps time for a transmission, and the receiver is not listening.
  std::size_t Pop(uint8_t* samples, std::size_t count, bool sending = false);
  void Clear();

  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  uint64_t dropped() const;        // samples pushed out or trimmed unread
  uint64_t silence_fills() const;  // mid-scale samples given for want of input
  // Of those, the ones given after the input had begun: gaps in it, in reception; and those
  // given while sending.
  uint64_t gaps() const;
  uint64_t sending_gaps() const;
  struct Waits {
    uint64_t count = 0;
    double mean_ms = 0;
    double max_ms = 0;
  };
  Waits waits() const;

 private:
  void DropOldest(std::size_t count);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::vector<uint8_t> ring_;
  std::vector<int64_t> arrived_;  // beside ring_
  std::size_t head_ = 0;  // the oldest sample
  std::size_t count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t silence_fills_ = 0;
  uint64_t gaps_ = 0;
  uint64_t sending_gaps_ = 0;
  bool input_begun_ = false;
  uint64_t waits_ = 0;
  int64_t wait_sum_ns_ = 0;
  int64_t wait_max_ns_ = 0;
  std::size_t window_pops_ = 0;
  std::size_t window_low_ = SIZE_MAX;  // the lowest level a pop left in this window
};

// The machine's input: whatever the capture callback has queued. One sample a call, one call a
// tick: what the ticks have not reached stays in the queue, which keeps its delay in bounds.
// While a playback device that `demand` tells of holds the clock, the machine is sending.
class CaptureInput : public machine::AudioInput {
 public:
  explicit CaptureInput(std::shared_ptr<CaptureQueue> queue, std::shared_ptr<const PlaybackDemand> demand = nullptr)
      : queue_(std::move(queue)), demand_(std::move(demand)) {}
  std::size_t Read(uint8_t* samples, std::size_t count) override;

 private:
  std::shared_ptr<CaptureQueue> queue_;
  std::shared_ptr<const PlaybackDemand> demand_;
};

// A captured stream (mono float at the device's rate) turned into tick samples. With
// --rx-tone, a FrequencyShifter at the device's rate first moves the station into the
// receiver's pass band (at the tick rate a station above 1225 Hz could not be held). libsoxr
// takes the device's true rate, its nominal rate corrected by --rx-ppm, to 8 times the tick
// rate; TickDecimator takes that to the tick rate; the result is quantised as a recording is.
// libsoxr works in blocks of a few hundred output samples: going to the tick rate itself it
// would hold the sound back by up to 125 ms, at 8 times the rate by about 5 ms.
class CaptureConverter {
 public:
  // `station_hz`: where the station sounds, moved to `pass_band_hz`. Throws
  // std::runtime_error when the resampler cannot be made, or the device's rate cannot hold
  // the station (FrequencyShifter::Fits).
  CaptureConverter(double device_rate_hz, double ppm, std::optional<double> station_hz, double pass_band_hz);
  // The sound as the device gives it, no station moved.
  CaptureConverter(double device_rate_hz, double ppm) : CaptureConverter(device_rate_hz, ppm, std::nullopt, 0) {}
  ~CaptureConverter();
  CaptureConverter(const CaptureConverter&) = delete;
  CaptureConverter& operator=(const CaptureConverter&) = delete;

  // The waterfall's rows from the device's sound, before any shift (started at the device's
  // true rate). Before the first Convert.
  void SetBandRows(std::shared_ptr<dsp::AudioWaterfall> spectrum);
  // Where the receiver listens, live (dsp::ShiftFollower): the device's true rate is told to
  // `tuning`, and each block is shifted to its station as it is then. `finder`
  // (--rx-tone auto), when given, hears the device's sound before any shift. Before the
  // first Convert.
  void FollowTuning(std::shared_ptr<dsp::Tuning> tuning, std::shared_ptr<dsp::StationFinder> finder);
  // --rx-ppm auto: the tick samples brought to the station's clock as they show it (the
  // station at `pass_band_hz`), by a resampler of their own after the decimator, and `clock`
  // told. Before the first Convert.
  void FollowClock(std::shared_ptr<dsp::ClockEstimate> clock, double pass_band_hz);

  // Appends the tick samples that `count` device samples make to `out`.
  void Convert(const float* in, std::size_t count, std::vector<uint8_t>& out);
  // How long the filters hold the sound back.
  double delay_ms() const;

 private:
  double device_rate_hz_ = 0;
  std::unique_ptr<dsp::FrequencyShifter> shifter_;  // with --rx-tone, or from the first tune
  std::unique_ptr<dsp::ShiftFollower> follower_;
  std::shared_ptr<dsp::StationFinder> finder_;
  std::size_t shifter_drop_ = 0;  // of the shifter's delay, still to drop (a first tune's)
  std::shared_ptr<dsp::AudioWaterfall> spectrum_;
  std::vector<float> shifted_;
  soxr* resampler_ = nullptr;
  std::unique_ptr<dsp::ClockFollower> clock_follower_;  // with --rx-ppm auto: after the decimator
  std::vector<float> followed_;
  dsp::TickDecimator decimator_;
  std::vector<float> resampled_;
  std::vector<float> decimated_;
};

// The capture stream's part in the machine's clock (machine/clock/clock.h), so that every
// captured sample reaches the program exactly once, in order, as soon as it comes:
// - from its first callback on, the capture is the clock: each callback runs one tick for each
//   sample it brought (and the system clock waits);
// - while a playback device holds the clock (it is sending), each callback runs the ticks its
//   samples allow, up to kLeadTicks past what the playback last needed. The playback sets the
//   pace (a tick it needs runs whether or not its sample has come: the receiver is not
//   listening then), and its stage keeps what these ticks render for its next buffers, so the
//   output stays sample-exact.
// Release() gives the clock back (the device stopped, or is about to close).
class CaptureClock {
 public:
  // About 104 ms: a playback buffer (104 ticks), two capture buffers (52 ticks each) and room
  // for their jitter.
  static constexpr uint64_t kLeadTicks = 256;

  CaptureClock(machine::Machine& machine, std::shared_ptr<CaptureQueue> queue,
               std::shared_ptr<PlaybackDemand> demand);

  // After a callback has queued its samples.
  void Advance();
  // Returns whether the capture was the clock. Any thread.
  bool Release();
  bool holding() const;

 private:
  machine::Machine& machine_;
  std::shared_ptr<CaptureQueue> queue_;
  std::shared_ptr<PlaybackDemand> demand_;
  mutable std::mutex mutex_;  // held by Advance while it runs ticks
  bool holding_ = false;
};

}  // namespace host
