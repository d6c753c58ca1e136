// The card's output on its way to a playback device: queued as the stage renders it, resampled
// for a card whose clock is off, and played; and the playback stream's part in the machine's
// clock (PlaybackClock).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "machine/card_output.h"
#include "machine/machine.h"

struct soxr;

namespace host {

// The number of timer ticks that must have run before an output stage at AudioOut::kRateHz has
// rendered its first `samples` samples. Tick n falls at n * 487 / 1193181 s and renders the
// samples before it (AudioOut::SamplesBefore), so this is the smallest n with
// SamplesBefore(n * 487) >= samples.
uint64_t TicksToRender(uint64_t samples);

// The output stage's 48000 Hz stream for a device whose clock runs --tx-ppm fast or slow:
// resampled by PpmFactor(ppm), so that the device, playing at its true rate, sends every pixel
// at its true time. (Placing the ticks differently would not do: the stage keys the tone at
// the sample its clock gives, and its clock is the nominal one.)
class PlaybackConverter {
 public:
  // Throws std::runtime_error when the resampler cannot be made.
  explicit PlaybackConverter(double ppm);
  ~PlaybackConverter();
  PlaybackConverter(const PlaybackConverter&) = delete;
  PlaybackConverter& operator=(const PlaybackConverter&) = delete;

  // Appends the device samples that `count` stage samples make to `out`.
  void Convert(const int16_t* in, std::size_t count, std::vector<int16_t>& out);

 private:
  soxr* resampler_ = nullptr;
  std::vector<int16_t> converted_;
};

// Where the output stage's samples wait for the playback callback. While no device plays them
// (none open, lost, or not calling back) they are dropped; so is whatever would make the wait
// longer than the capacity. A device that plays while another stream keeps time finds more or
// fewer samples waiting than it plays, by the two clocks' difference: it is evened out in the
// silence (TrimSilence, and silence played when too few wait), never while sound is queued. A device parked while the output is silent (PlaybackClock::Park)
// has the queue on standby: silence is dropped, and from the first sample that is not, all is
// kept for the device, which wakes for it.
class PlaybackQueue {
 public:
  // Half a second: what the capture may run ahead (CaptureClock::kLeadTicks) and a playback
  // buffer fit.
  static constexpr std::size_t kCapacity = machine::AudioOut::kRateHz / 2;

  enum class Mode { kOff, kStandby, kLive };

  void Write(const int16_t* samples, std::size_t count);
  // Moves up to `count` samples out; returns how many.
  std::size_t Read(int16_t* samples, std::size_t count);
  // Live: samples are kept for a device; off: dropped; standby: as above. Going live from
  // standby keeps what standby kept; every other change starts empty.
  void SetMode(Mode mode);
  Mode mode() const;
  std::size_t size() const;
  // On standby: whether sound has come (and is kept).
  bool sound_waiting() const;
  // Whether any queued sample is other than silence.
  bool sound_queued() const;
  // When only silence is queued, drops the oldest samples beyond `keep`. Returns how many.
  std::size_t TrimSilence(std::size_t keep);
  // On standby, waits until sound comes, the mode changes, or `timeout` has passed.
  void WaitForSound(std::chrono::milliseconds timeout);
  // Live: when (steady clock, ns) the last sample other than silence was written, or the queue
  // went live if none has been since.
  int64_t last_sound_ns() const;

 private:
  // Drops the oldest `count` samples.
  void DropLocked(std::size_t count);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<int16_t> samples_;
  Mode mode_ = Mode::kOff;
  bool sound_ = false;  // standby: sound has come
  std::size_t loud_ = 0;  // queued samples other than silence
  int64_t last_sound_ns_ = 0;
};

// The output stage's sink for a device: it writes into the queue the device plays from.
class PlaybackSink : public machine::AudioSink {
 public:
  explicit PlaybackSink(std::shared_ptr<PlaybackQueue> queue) : queue_(std::move(queue)) {}
  void Write(const int16_t* samples, std::size_t count) override { queue_->Write(samples, count); }
  // A parked device wakes at the first sound, and the delay until it plays is the delay of the
  // rest of the transmission.
  bool eager() const override { return true; }

 private:
  std::shared_ptr<PlaybackQueue> queue_;
};

// What a playback device holding the clock tells the capture: whether it holds it, and how
// many ticks its latest callback needed; when that callback came, how long a buffer it plays,
// and how long a backlog (the sound rendered before a parked device woke) it plays first.
struct PlaybackDemand {
  std::atomic<bool> holding{false};
  std::atomic<uint64_t> ticks{0};
  std::atomic<int64_t> at_ns{0};      // steady clock
  std::atomic<int64_t> buffer_ns{0};
  std::atomic<int64_t> backlog_ns{0};
};

// How long until the sound of machine tick `now_ticks` is heard from a playback device that
// holds the clock: the buffer the device was last handed starts playing after the one before
// it, held by SDL and the sound server (about a buffer more), and the ticks past its end come
// after it and the backlog. A parked device woken for `waking_samples` samples, which holds no
// clock yet, plays them after its buffer of silence and the one before it. A filter between
// the stage and the device adds its `filter_ns` to both. 0 when no device holds the clock and
// none is waking.
int64_t OutputDelayNs(const PlaybackDemand& demand, uint64_t now_ticks, int64_t now_ns,
                      std::size_t waking_samples = 0, int64_t filter_ns = 0);

// What the playback callback does: the device's stream as the machine's clock while there is
// sound to play. Each callback that holds the clock runs the ticks until the output stage has
// rendered the samples it asks for (TicksToRender on the count of samples played since the clock
// was taken) and plays them; with --tx-ppm they pass through a PlaybackConverter first. A device
// plays silence for its first kCallbacksBeforeClock - 1 callbacks (some ask for one buffer, then
// nothing for a second or two before they play steadily); from then on:
// - while a capture keeps time (machine/clock/clock.h), the device plays the stage's silence as
//   the capture's ticks render it, evened out in the silence (PlaybackQueue), and takes the
//   clock when there is sound to play: from then on the transmission is sample-exact, and the
//   capture's samples are evened out instead, where the receiver does not listen;
// - with no capture, it takes the clock at once; a capture that begins to deliver before the
//   device has had sound to play takes it over, and the device plays along as above.
// Release() gives the clock back (the device stopped, or is about to close); Rest() too, after a
// silence, to a capture that keeps time.
//
// A device that only plays silence costs its thread's wake-ups, several a buffer, and the
// receiver's output is silence. Park() lets such a device go idle without closing it (opening
// one again can take a second): it gives the clock back, and its callback waits for sound,
// kParkWait at a time (then it plays a buffer of silence and waits again, so that SDL's threads
// are never held up for long). At the first sound the stage renders, the waiting callback takes
// the clock back at once and plays from that sample on, so nothing is lost and the keying stays
// sample-exact; the transmission is heard later by what was rendered before the device woke.
class PlaybackClock {
 public:
  static constexpr int kCallbacksBeforeClock = 8;
  static constexpr std::chrono::milliseconds kParkWait{250};
  // While the capture keeps time, what may wait beyond the buffer being played: a capture
  // buffer's worth of ticks (1024 samples) rendered early, and as much again for jitter.
  static constexpr std::size_t kIdleSlack = 2048;

  // Throws std::runtime_error when the --tx-ppm resampler cannot be made. `demand`, when
  // given, is kept up to date for a CaptureClock. `park_wait` is how long a parked callback
  // waits at a time.
  PlaybackClock(machine::Machine& machine, machine::AudioOut& stage, std::shared_ptr<PlaybackQueue> queue, double ppm,
                std::shared_ptr<PlaybackDemand> demand = nullptr,
                std::chrono::milliseconds park_wait = kParkWait);

  // The device's callback: fills `frames` samples. Once the run is over it plays what the
  // stage left (a note fading out), then silence.
  void Fill(int16_t* out, std::size_t frames);
  // The device stopped, or is about to be closed: the pacer keeps time, the stage's output is
  // dropped, and a later Fill starts over as a new device's would. Returns whether this device
  // was the clock. Any thread.
  bool Release();
  // The device goes idle until the stage renders sound (above). Returns false when it is
  // parked already or has not yet played steadily. Any thread.
  bool Park();
  // The device, holding the clock, gives it back to a capture that keeps time and plays on the
  // silence it is given until sound comes. Returns whether it held the clock. Any thread.
  bool Rest();
  bool holding() const;
  bool parked() const;
  // How often sound has woken the device from its park.
  uint64_t wakes() const;

 private:
  void TakeClock();
  void GiveBackClock();
  // Runs ticks until the stage has rendered `count` more samples and takes them from the queue.
  void RenderStage(int16_t* out, std::size_t count);
  // Plays what another stream's ticks rendered, evened out in the silence.
  void PlayIdle(int16_t* out, std::size_t count);

  machine::Machine& machine_;
  machine::AudioOut& stage_;
  std::shared_ptr<PlaybackQueue> queue_;
  std::unique_ptr<PlaybackConverter> converter_;  // with --tx-ppm only
  std::shared_ptr<PlaybackDemand> demand_;
  const std::chrono::milliseconds park_wait_;
  mutable std::mutex mutex_;  // held by Fill while it runs ticks
  bool holding_ = false;
  std::atomic<bool> parked_{false};
  uint64_t wakes_ = 0;
  int callbacks_ = 0;         // since the device (re)started
  uint64_t played_ = 0;       // stage samples played: the stage's count when the clock was taken on
  bool run_over_ = false;
  bool sounded_ = false;      // sound has come since the clock was taken
  std::vector<int16_t> stage_block_;
  std::vector<int16_t> converted_;
  std::size_t converted_pos_ = 0;
};

}  // namespace host
