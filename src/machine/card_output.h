// The card's output as the transmitter hears it: the FM chip through the mixer's FM and master
// volumes, 48000 Hz 16-bit mono, rendered on the machine clock so that the tone switches at
// the very output sample where the write that switches it falls. The chip and the mixer bring
// it up to the current clock themselves before each write (OutputSync); the ticks bring it up
// to each tick. Where the samples go, a file or a sound card, is the hosts' business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/machine.h"
#include "machine/output_sync.h"

namespace machine {

class Opl2;
class Sb16;

// Where the output samples go.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void Write(const int16_t* samples, std::size_t count) = 0;
  // No more samples: finish the file.
  virtual void Close() {}
  // Whether every sample should reach the sink as soon as it is rendered rather than in the
  // batches a file is written in (a device that waits for sound to begin wants it at once).
  virtual bool eager() const { return false; }
};

class AudioOut : public TickHook, public OutputSync {
 public:
  static constexpr uint32_t kRateHz = 48000;

  // `chip` renders at kRateHz (std::invalid_argument otherwise) or is null: no chip, silence.
  // `card` holds the mixer whose volumes scale the chip; null means no mixer in the way
  // (0 dB). `now_clocks` reads the machine clock in timer clocks (kPitHz a second). The stage
  // makes itself the output sync of both for its lifetime; it must go before they do.
  AudioOut(Opl2* chip, Sb16* card, std::unique_ptr<AudioSink> sink,
           std::function<uint64_t()> now_clocks);
  ~AudioOut() override;
  AudioOut(const AudioOut&) = delete;
  AudioOut& operator=(const AudioOut&) = delete;

  // Makes a stage for the machine, on its card's mixer and its clock, as one of its tick
  // hooks. The machine owns it (and goes on owning the chip until after it); the pointer stays
  // valid for the run.
  static AudioOut* Attach(Machine& machine, Opl2* chip, std::unique_ptr<AudioSink> sink);

  // A write to the chip or the mixer is coming: the samples before the current clock are
  // rendered with the settings as they are.
  void RenderUpToNow() override;

  void BeforeHandler(uint64_t clocks) override;
  void OnTick(uint64_t /*micros*/) override {}
  // Renders up to the final clock; then, should a note still sound, releases it and lets it
  // fade out (a few milliseconds past the end), so the output never stops mid-tone; closes
  // the sink.
  void OnEnd() override;

  // Output sample k sits at k * kPitHz / kRateHz timer clocks. A change at clock c is heard
  // from the sample whose period holds c: samples 0 .. floor(c * kRateHz / kPitHz) - 1 are
  // rendered before it.
  static uint64_t SamplesBefore(uint64_t clocks);

  // Renders every sample before `clocks` that is not out yet. Any thread.
  void RenderUpTo(uint64_t clocks);

  // Hands the samples rendered so far to the sink now rather than in the batches a file is
  // written in: a device plays them as soon as they are rendered. Any thread.
  void Flush();

 private:
  // The chip's next `count` samples through the mixer.
  void Produce(int16_t* out, std::size_t count);
  void RenderLocked(std::size_t count);
  double Gain();
  void FlushLocked();

  std::mutex mutex_;
  Opl2* chip_;
  Sb16* card_;
  std::unique_ptr<AudioSink> sink_;
  std::function<uint64_t()> now_clocks_;
  uint64_t samples_out_ = 0;
  bool ended_ = false;
  std::vector<int16_t> chip_samples_;
  std::vector<int16_t> pending_;
  // The gain follows the four volume registers; worked out again only when they change.
  uint32_t gain_key_ = UINT32_MAX;
  double gain_ = 1.0;
};

}  // namespace machine
