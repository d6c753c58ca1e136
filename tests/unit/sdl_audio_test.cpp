// The sound-card host's parts that need no device: where the output stream's ticks fall, the
// clock-error corrections, device names, the capture queue's bounds, and the playback
// callback's clock driven as a device would drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "program/card/fm.h"
#include "machine/card_output.h"
#include "host/audio/sdl_audio.h"
#include "machine/machine.h"
#include "machine/opl2.h"
#include "dos/pc.h"
#include "entry/program_view.h"
#include "machine/clock/clock.h"

namespace {

using machine::AudioOut;
using host::CaptureConverter;
using host::CaptureQueue;
using host::DeviceMatch;
using host::PlaybackClock;
using host::PlaybackConverter;
using host::PlaybackQueue;

// Where the receiver hears a station moved by --rx-tone: the middle of its pass band.
const double kPassBandHz = entry::ViewOfProgram().pass_band.centre_hz(machine::kTickRateHz);

constexpr double kTickRate = 1193181.0 / 487.0;
constexpr double kDeviceRate = 48000;
constexpr uint16_t kMixerAddress = 0x224;
constexpr uint16_t kMixerData = 0x225;

// ---- Ticks on the output sample count ------------------------------------------------------

TEST(PlaybackTicks, EachCountOfSamplesNeedsTheTicksWhoseClocksCoverIt) {
  struct Case {
    const char* name;
    uint64_t samples;
    uint64_t ticks;
  };
  // Tick n renders floor(n * 487 * 48000 / 1193181) samples: 19 after tick 1, 39 after tick 2,
  // 58 after tick 3, 1038 after tick 53, 48018 after tick 2451.
  const Case cases[] = {
      {"nothing", 0, 0},
      {"the first sample", 1, 1},
      {"all that tick 1 renders", 19, 1},
      {"one more", 20, 2},
      {"all that tick 2 renders", 39, 2},
      {"one more again", 40, 3},
      {"one 1024-frame callback", 1024, 53},
      {"a second", 48000, 2451},
      {"an hour", 172800000, 8820230},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::TicksToRender(c.samples), c.ticks) << c.name;
    // The contract with the output stage: that tick covers the samples, the one before not.
    EXPECT_GE(AudioOut::SamplesBefore(c.ticks * machine::kTickClocks), c.samples) << c.name;
    if (c.ticks > 0) {
      EXPECT_LT(AudioOut::SamplesBefore((c.ticks - 1) * machine::kTickClocks), c.samples) << c.name;
    }
  }
}

// ---- Device names --------------------------------------------------------------------------

TEST(DeviceNames, AnExactNameOrAUniquePrefixPicksTheDevice) {
  const std::vector<std::string> names = {"USB Audio CODEC", "USB Audio CODEC Analog Stereo",
                                          "Built-in Audio", "Monitor of Built-in Audio"};
  struct Case {
    const char* name;
    std::string wanted;
    DeviceMatch::Result result;
    std::string device;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"exact name", "Built-in Audio", DeviceMatch::Result::kFound, "Built-in Audio", {}},
      {"exact name that is also a prefix", "USB Audio CODEC", DeviceMatch::Result::kFound,
       "USB Audio CODEC", {}},
      {"unique prefix", "Bu", DeviceMatch::Result::kFound, "Built-in Audio", {}},
      {"unique prefix of the longer", "USB Audio CODEC A", DeviceMatch::Result::kFound,
       "USB Audio CODEC Analog Stereo", {}},
      {"a monitor by its prefix", "Monitor", DeviceMatch::Result::kFound,
       "Monitor of Built-in Audio", {}},
      {"shared prefix", "USB", DeviceMatch::Result::kAmbiguous, "",
       {"USB Audio CODEC", "USB Audio CODEC Analog Stereo"}},
      {"not a prefix: inside the name", "Audio", DeviceMatch::Result::kUnknown, "", {}},
      {"any case", "built-in audio", DeviceMatch::Result::kFound, "Built-in Audio", {}},
      {"a prefix in any case", "monitor", DeviceMatch::Result::kFound, "Monitor of Built-in Audio", {}},
      {"nothing asked for", "", DeviceMatch::Result::kUnknown, "", {}},
  };
  for (const Case& c : cases) {
    const DeviceMatch match = host::MatchDevice(names, c.wanted);
    EXPECT_EQ(match.result, c.result) << c.name;
    EXPECT_EQ(match.name, c.device) << c.name;
    EXPECT_EQ(match.candidates, c.candidates) << c.name;
  }
  EXPECT_EQ(host::MatchDevice(std::vector<std::string>{}, "default").result, DeviceMatch::Result::kUnknown);
}

// Two devices of one description, told apart by the sound server's own names.
TEST(SdlAudio, DevicesOfOneDescriptionAreToldApartAndNamedEitherWay) {
  const std::vector<host::ServerDevice> server = {
      {"auto_null.monitor", "Monitor of Null Output", false},
      {"radio_rx.monitor", "Monitor of Null Output", true},
      {"alsa_input.usb-0d8c_USB_Audio-00.mono-fallback", "USB Audio CODEC Mono", false},
  };
  const std::vector<host::ListedDevice> listed = host::ListDevices(
      {"Monitor of Null Output", "Monitor of Null Output (2)", "USB Audio CODEC Mono", "Gone Since"}, server);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].own_name, "auto_null.monitor");
  EXPECT_FALSE(listed[0].is_default);
  EXPECT_EQ(listed[1].own_name, "radio_rx.monitor");
  EXPECT_TRUE(listed[1].is_default);
  EXPECT_EQ(listed[3].own_name, "") << "a device the server did not name has none";

  struct Case {
    const char* wanted;
    DeviceMatch::Result result;
    const char* label;
  } cases[] = {
      {"radio_rx.monitor", DeviceMatch::Result::kFound, "Monitor of Null Output (2)"},
      {"RADIO_RX", DeviceMatch::Result::kFound, "Monitor of Null Output (2)"},
      {"monitor of null output", DeviceMatch::Result::kFound, "Monitor of Null Output"},
      {"Monitor of Null Output (2)", DeviceMatch::Result::kFound, "Monitor of Null Output (2)"},
      {"alsa_input.usb", DeviceMatch::Result::kFound, "USB Audio CODEC Mono"},
      {"Monitor of Null", DeviceMatch::Result::kAmbiguous, ""},
      {"null", DeviceMatch::Result::kUnknown, ""},
  };
  for (const Case& c : cases) {
    const DeviceMatch match = host::MatchDevice(listed, c.wanted);
    EXPECT_EQ(match.result, c.result) << c.wanted;
    EXPECT_EQ(match.name, c.label) << c.wanted;
  }
}

// ---- Capture queue -------------------------------------------------------------------------

std::vector<uint8_t> Counting(uint8_t from, std::size_t count) {
  std::vector<uint8_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<uint8_t>(from + i);
  return samples;
}

std::vector<uint8_t> PopAll(CaptureQueue& queue) {
  std::vector<uint8_t> out(queue.size());
  std::size_t got = 0;
  while (queue.size() > 0) got += queue.Pop(out.data() + got, out.size() - got);
  out.resize(got);
  return out;
}

TEST(CaptureQueue, NeverHoldsMoreThanItsCapacityAndDropsTheOldest) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;  // counts pushed one after another, numbered on
    std::vector<uint8_t> left;        // what is left to read, oldest first
    uint64_t dropped;
  };
  const Case cases[] = {
      {"within the capacity", {3, 4}, Counting(1, 7), 0},
      {"exactly full", {8}, Counting(1, 8), 0},
      {"one push beyond", {5, 7}, Counting(5, 8), 4},
      {"one push larger than the queue", {20}, Counting(13, 8), 12},
      {"many small pushes", {3, 3, 3, 3}, Counting(5, 8), 4},
  };
  for (const Case& c : cases) {
    CaptureQueue queue(8);
    uint8_t next = 1;
    for (std::size_t count : c.pushes) {
      const std::vector<uint8_t> samples = Counting(next, count);
      queue.Push(samples.data(), samples.size());
      next = static_cast<uint8_t>(next + count);
    }
    EXPECT_EQ(queue.size(), c.left.size()) << c.name;
    EXPECT_EQ(queue.dropped(), c.dropped) << c.name;
    EXPECT_EQ(PopAll(queue), c.left) << c.name;
  }
}

TEST(CaptureQueue, AnEmptyQueueGivesOneMidScaleSampleAPop) {
  CaptureQueue queue(8);
  uint8_t out[4] = {0, 0, 0, 0};
  EXPECT_EQ(queue.Pop(out, 4), 1u);
  EXPECT_EQ(out[0], 128);
  EXPECT_EQ(out[1], 0) << "only one sample stands in for the missing input";
  EXPECT_EQ(queue.silence_fills(), 1u);
  const uint8_t two[2] = {7, 9};
  queue.Push(two, 2);
  EXPECT_EQ(queue.Pop(out, 4), 2u) << "a pop takes what there is, no more";
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(queue.silence_fills(), 1u);
  EXPECT_EQ(queue.Pop(out, 0), 0u);
}

// A capture that delivers in bursts of `burst` samples and ticks that take one sample each,
// with `standing` samples already waiting: the level never falls below `standing`.
struct Flow {
  std::size_t standing;
  std::size_t burst;
};

void RunWindow(CaptureQueue& queue, const Flow& flow) {
  const std::vector<uint8_t> standing(flow.standing, 100);
  queue.Push(standing.data(), standing.size());
  const std::vector<uint8_t> burst(flow.burst, 100);
  uint8_t sample = 0;
  for (std::size_t popped = 0; popped < CaptureQueue::kTrimWindow; popped += flow.burst) {
    queue.Push(burst.data(), burst.size());
    for (std::size_t i = 0; i < flow.burst; ++i) queue.Pop(&sample, 1);
  }
}

TEST(CaptureQueue, CountsEachSamplesWaitAndTheGapsOnceTheInputHasBegun) {
  CaptureQueue queue(16);
  uint8_t out[8];
  queue.Pop(out, 1);
  EXPECT_EQ(queue.gaps(), 0u) << "the input had not begun";
  const uint8_t in[4] = {1, 2, 3, 4};
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const int64_t arrived = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - 5000000;
  queue.Push(in, 4, arrived);
  queue.Push(in, 2);  // no time given: not counted
  EXPECT_EQ(queue.Pop(out, 8), 6u);
  const CaptureQueue::Waits waits = queue.waits();
  EXPECT_EQ(waits.count, 4u);
  EXPECT_GE(waits.mean_ms, 5.0);
  EXPECT_LT(waits.mean_ms, 1000.0);
  EXPECT_GE(waits.max_ms, waits.mean_ms);
  queue.Pop(out, 1);
  queue.Pop(out, 1);
  EXPECT_EQ(queue.gaps(), 2u);
  EXPECT_EQ(queue.silence_fills(), 3u);
}

TEST(CaptureQueue, TrimsTheDelayTheBurstsNeverNeeded) {
  struct Case {
    const char* name;
    Flow flow;
    std::size_t level_after;  // what waits after the window
  };
  // 4900 pops in bursts of 49: the trim comes at the window's last pop, when the level is the
  // standing one; it keeps 32 of it.
  const Case cases[] = {
      {"a standing delay of 100 samples goes", {100, 49}, CaptureQueue::kSpareSamples},
      {"the spare itself stays", {CaptureQueue::kSpareSamples, 49}, CaptureQueue::kSpareSamples},
      {"less than the spare stays", {10, 49}, 10},
      {"nothing standing: nothing to trim", {0, 49}, 0},
  };
  for (const Case& c : cases) {
    CaptureQueue queue;
    RunWindow(queue, c.flow);
    EXPECT_EQ(queue.size(), c.level_after) << c.name;
    EXPECT_EQ(queue.silence_fills(), 0u) << c.name;
  }
}

TEST(CaptureQueue, KeepsTheSamplesTheBurstsNeed) {
  // The level dips to nothing once in the window: the standing samples were needed after all.
  CaptureQueue queue;
  const std::vector<uint8_t> many(100, 100);
  queue.Push(many.data(), many.size());
  uint8_t sample = 0;
  for (int i = 0; i < 100; ++i) queue.Pop(&sample, 1);
  queue.Push(many.data(), many.size());
  for (std::size_t popped = 100; popped < CaptureQueue::kTrimWindow; ++popped) {
    queue.Pop(&sample, 1);
    queue.Push(&sample, 1);
  }
  EXPECT_EQ(queue.size(), 100u);
  EXPECT_EQ(queue.dropped(), 0u);
}

// ---- Clock-error corrections ---------------------------------------------------------------

std::vector<float> Sine(double hz, double rate, std::size_t count, float amplitude) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// Feeds the converter in the pieces a capture callback gets.
std::vector<uint8_t> Capture(CaptureConverter& converter, const std::vector<float>& in, std::size_t piece) {
  std::vector<uint8_t> out;
  for (std::size_t at = 0; at < in.size(); at += piece) {
    converter.Convert(in.data() + at, std::min(piece, in.size() - at), out);
  }
  return out;
}

// Rising crossings of mid-scale, interpolated, over the second half.
double ToneHz(const std::vector<uint8_t>& s, double rate) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = s.size() / 2 + 1; i < s.size(); ++i) {
    const double a = s[i - 1] - 128.0;
    const double b = s[i] - 128.0;
    if (a < 0 && b >= 0) {
      const double t = static_cast<double>(i - 1) + (-a) / (b - a);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * rate / (last - first);
}

TEST(CaptureConverter, GivesTheToneAndItsLevelAtTheTickRate) {
  CaptureConverter converter(kDeviceRate, 0);
  const std::vector<uint8_t> out = Capture(converter, Sine(985, kDeviceRate, 4 * 48000, 0.5f), 512);
  ASSERT_GT(out.size(), 9700u);
  EXPECT_NEAR(ToneHz(out, kTickRate), 985.0, 0.2);
  int peak = 0;
  for (std::size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i] - 128));
  EXPECT_NEAR(peak, 64, 2) << "half scale stays half scale, as a recording's does";
}

TEST(CaptureConverter, HoldsTheSoundBackByMilliseconds) {
  // Silence, then the tone from a known sample on: how much input has gone in by the time the
  // tone comes out. The resampler works in blocks, so the onset is tried at several places
  // within one; the pieces are small so that their size hardly counts.
  constexpr std::size_t kPiece = 96;
  double worst_ms = 0;
  for (std::size_t onset_piece = 200; onset_piece < 300; onset_piece += 7) {
    const std::size_t onset = onset_piece * kPiece;
    std::vector<float> in(onset, 0.0f);
    const std::vector<float> tone = Sine(985, kDeviceRate, 48000, 0.5f);
    in.insert(in.end(), tone.begin(), tone.end());
    CaptureConverter converter(kDeviceRate, 0);
    std::vector<uint8_t> out;
    std::size_t fed_when_heard = 0;
    for (std::size_t at = 0; at < in.size() && fed_when_heard == 0; at += kPiece) {
      converter.Convert(in.data() + at, kPiece, out);
      for (uint8_t s : out) {
        if (std::abs(s - 128) > 16) fed_when_heard = at + kPiece;
      }
    }
    ASSERT_GT(fed_when_heard, onset);
    worst_ms = std::max(worst_ms, static_cast<double>(fed_when_heard - onset) * 1000.0 / kDeviceRate);
  }
  EXPECT_LT(worst_ms, 16.0) << "straight to the tick rate the resampler holds back up to 125 ms";
}

TEST(CaptureConverter, NothingFoldsIntoTheReceiversBand) {
  // Tones that the tick rate would fold onto 1000 Hz: 2450.06 - 1000 and 2450.06 + 1000.
  for (double hz : {kTickRate - 1000, kTickRate + 1000}) {
    CaptureConverter converter(kDeviceRate, 0);
    const std::vector<uint8_t> out = Capture(converter, Sine(hz, kDeviceRate, 2 * 48000, 0.9f), 512);
    int peak = 0;
    for (std::size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i] - 128));
    EXPECT_LE(peak, 1) << hz << " Hz comes through at " << peak << " of 115";
  }
}

TEST(CaptureConverter, RxPpmTakesTheCardsTrueRate) {
  // 20 s of samples from a card whose clock runs ppm fast last only 20 / (1 + ppm/1e6) s:
  // 49001.3 / (1 + ppm/1e6) tick samples. The resampler still holds up to 16 ms of them.
  struct Case {
    const char* name;
    double ppm;
    double ticks;
  };
  const Case cases[] = {
      {"a true card", 0, 49001.3},
      {"+1000 ppm", 1000, 48952.3},
      {"-1000 ppm", -1000, 49050.3},
  };
  const std::vector<float> in = Sine(985, kDeviceRate, 20 * 48000, 0.5f);
  for (const Case& c : cases) {
    CaptureConverter converter(kDeviceRate, c.ppm);
    const double count = static_cast<double>(Capture(converter, in, 4800).size());
    EXPECT_LE(count, c.ticks + 1) << c.name;
    EXPECT_GE(count, c.ticks - 40) << c.name;
  }
}

TEST(CaptureConverter, RxToneMovesTheStationAtTheDevicesRate) {
  // 1500 Hz is above the tick rate's 1225 Hz: only at the device's rate can it be moved.
  for (double station : {1500.0, 3000.0, 300.0}) {
    const std::vector<float> in = Sine(station, kDeviceRate, 4 * 48000, 0.5f);
    CaptureConverter plain(kDeviceRate, 0);
    Capture(plain, in, 512);
    const double plain_ms = plain.delay_ms();
    CaptureConverter converter(kDeviceRate, 0, station, kPassBandHz);
    const std::vector<uint8_t> out = Capture(converter, in, 512);
    EXPECT_NEAR(ToneHz(out, kTickRate), 985.76, 0.2) << station;
    int peak = 0;
    for (std::size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i] - 128));
    EXPECT_NEAR(peak, 64, 2) << station;
    // The shifter holds the sound back by 189 samples more.
    EXPECT_NEAR(converter.delay_ms() - plain_ms, 189 * 1000.0 / kDeviceRate, 0.01) << station;
  }
  // A device rate that cannot hold the station.
  EXPECT_THROW(CaptureConverter(4000, 0, 2500.0, kPassBandHz), std::runtime_error);
}

TEST(PlaybackConverter, TxPpmGivesTheCardItsTrueRate) {
  // A card whose clock runs ppm fast plays 10 s of the stage in 480000 * (1 + ppm/1e6) of its
  // samples; the resampler holds back up to a few hundred.
  struct Case {
    const char* name;
    double ppm;
    double samples;
  };
  const Case cases[] = {
      {"a true card", 0, 480000},
      {"+2000 ppm", 2000, 480960},
      {"-2000 ppm", -2000, 479040},
  };
  std::vector<int16_t> in(10 * 48000);
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 845.08 * static_cast<double>(i) / 48000)));
  }
  for (const Case& c : cases) {
    PlaybackConverter converter(c.ppm);
    std::vector<int16_t> out;
    for (std::size_t at = 0; at < in.size(); at += 1024) {
      converter.Convert(in.data() + at, std::min<std::size_t>(1024, in.size() - at), out);
    }
    const double count = static_cast<double>(out.size());
    EXPECT_LE(count, c.samples + 1) << c.name;
    EXPECT_GE(count, c.samples - 400) << c.name;
  }
}

// ---- The playback callback's clock ---------------------------------------------------------

// The tone the keyer sends, on and off at these ticks, from the timer handler.
constexpr uint64_t kKeyOnTick = 100;
constexpr uint64_t kKeyOffTick = 700;

void KeyingHandler() {
  const uint64_t now = machine::Machine::Get().ticks();
  if (now == kKeyOnTick) dos::program::FM_PLAY_TONE(0, 845, 63);
  if (now == kKeyOffTick) dos::program::FM_STOP_TONE(0);
}

class MemorySink : public machine::AudioSink {
 public:
  explicit MemorySink(std::vector<int16_t>* samples) : samples_(samples) {}
  void Write(const int16_t* s, std::size_t n) override { samples_->insert(samples_->end(), s, s + n); }

 private:
  std::vector<int16_t>* samples_;
};

// Whether a stream (a device) runs the machine's ticks, rather than the system clock.
bool AStreamKeepsTime(machine::Machine& m) {
  return m.clock().source() != machine::Clock::Source::kSystem;
}

// A machine on real time, never run: its ticks come only from whoever calls RunTicks, as the
// system clock or a device would. `fm` false leaves the stage without a chip (silence). The dos::
// API reaches the machine made last: a test makes its reference run after the device's.
class Rig {
 public:
  Rig(std::unique_ptr<machine::AudioSink> sink, bool fm = true, double duration_s = -1)
      : machine_(MakeOptions(duration_s)) {
    if (fm) {
      chip_ = std::make_shared<machine::Opl2>(AudioOut::kRateHz);
      machine_.ports().Map(machine::Opl2::kBasePort, machine::Opl2::kLastPort, chip_.get());
      machine_.AddDevice(chip_);
      dos::program::fm_setup();
      // The mixer's master and FM volumes at 0 dB, so that the tone is loud in the output.
      for (uint8_t reg : {0x30, 0x31, 0x34, 0x35}) {
        dos::outp(kMixerAddress, reg);
        dos::outp(kMixerData, 0xF8);
      }
    }
    stage_ = AudioOut::Attach(machine_, chip_.get(), std::move(sink));
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, KeyingHandler);
  }
  machine::Machine& machine() { return machine_; }
  AudioOut& stage() { return *stage_; }

 private:
  static machine::Options MakeOptions(double duration_s) {
    machine::Options options;
    if (duration_s >= 0) options.duration_s = duration_s;
    return options;
  }
  machine::Machine machine_;
  std::shared_ptr<machine::Opl2> chip_;
  AudioOut* stage_ = nullptr;
};

// The stage's output as a file gets it: every tick up to `ticks`, in one go.
std::vector<int16_t> StageOutput(uint64_t ticks) {
  std::vector<int16_t> samples;
  Rig rig(std::make_unique<MemorySink>(&samples));
  rig.machine().clock().RunTicks(ticks);
  rig.stage().Flush();
  return samples;
}

class DeviceRig {
 public:
  explicit DeviceRig(double ppm = 0, bool fm = true, double duration_s = -1)
      : queue_(std::make_shared<PlaybackQueue>()),
        rig_(std::make_unique<host::PlaybackSink>(queue_), fm, duration_s),
        clock_(rig_.machine(), rig_.stage(), queue_, ppm, nullptr, std::chrono::milliseconds(0)) {}
  // `count` callbacks of 1024 frames, appended to what the device has played.
  void Play(int count) {
    for (int i = 0; i < count; ++i) {
      std::vector<int16_t> buffer(1024, 12345);
      clock_.Fill(buffer.data(), buffer.size());
      played_.insert(played_.end(), buffer.begin(), buffer.end());
    }
  }
  machine::Machine& machine() { return rig_.machine(); }
  PlaybackClock& clock() { return clock_; }
  const std::vector<int16_t>& played() const { return played_; }

 private:
  std::shared_ptr<PlaybackQueue> queue_;
  Rig rig_;
  PlaybackClock clock_;
  std::vector<int16_t> played_;
};

constexpr int kWaitCallbacks = PlaybackClock::kCallbacksBeforeClock - 1;
constexpr std::size_t kWaitSamples = kWaitCallbacks * 1024;

bool AllZero(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] != 0) return false;
  }
  return true;
}

TEST(PlaybackClock, TheDevicePlaysWhatAFileWouldGetSampleForSample) {
  DeviceRig device;
  device.Play(kWaitCallbacks);
  EXPECT_EQ(device.machine().ticks(), 0u) << "no tick before the device plays steadily";
  EXPECT_FALSE(AStreamKeepsTime(device.machine()));
  EXPECT_TRUE(AllZero(device.played(), 0, kWaitSamples));

  device.Play(40);
  EXPECT_TRUE(AStreamKeepsTime(device.machine()));
  const std::size_t heard = 40 * 1024;
  // Each callback ran exactly the ticks its samples needed.
  EXPECT_EQ(device.machine().ticks(), host::TicksToRender(heard));

  const std::vector<int16_t> file = StageOutput(host::TicksToRender(heard));
  ASSERT_GE(file.size(), heard);
  int peak = 0;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < heard; ++i) {
    peak = std::max(peak, std::abs(int{file[i]}));
    if (device.played()[kWaitSamples + i] != file[i]) ++differ;
  }
  EXPECT_GT(peak, 3000) << "the keyed tone is in the comparison";
  EXPECT_EQ(differ, 0u) << "the keying falls on the same samples across callback boundaries";
}

TEST(PlaybackClock, ADeviceThatStartsLatePlaysOnFromTheMachinesPresent) {
  DeviceRig device;
  // The pacer has kept time so far; what the stage rendered then went nowhere.
  device.machine().clock().RunTicks(500);
  device.Play(kWaitCallbacks + 20);
  // Tick 500 is at clock 243500: 243500 * 48000 / 1193181 = 9795.66 samples in.
  constexpr std::size_t kPresent = 9795;
  const std::vector<int16_t> file = StageOutput(host::TicksToRender(kPresent + 20 * 1024));
  std::size_t differ = 0;
  for (std::size_t i = 0; i < 20 * 1024; ++i) {
    if (device.played()[kWaitSamples + i] != file[kPresent + i]) ++differ;
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(device.machine().ticks(), host::TicksToRender(kPresent + 20 * 1024));
}

TEST(PlaybackClock, ReleasedItGivesTheClockBackAndTakesItAgainLikeANewDevice) {
  DeviceRig device;
  device.Play(kWaitCallbacks + 10);
  EXPECT_TRUE(device.clock().Release());
  EXPECT_FALSE(device.clock().Release()) << "it no longer holds the clock";
  EXPECT_FALSE(AStreamKeepsTime(device.machine()));
  const uint64_t released_at = device.machine().ticks();

  const std::size_t before = device.played().size();
  device.Play(kWaitCallbacks);
  EXPECT_EQ(device.machine().ticks(), released_at) << "a device starting over runs no tick at once";
  EXPECT_TRUE(AllZero(device.played(), before, device.played().size()));

  // The samples rendered but not yet played when it stopped are dropped: it plays the present.
  device.Play(10);
  EXPECT_TRUE(AStreamKeepsTime(device.machine()));
  const std::size_t present = AudioOut::SamplesBefore(released_at * machine::kTickClocks);
  const std::vector<int16_t> file = StageOutput(host::TicksToRender(present + 10 * 1024));
  std::size_t differ = 0;
  for (std::size_t i = 0; i < 10 * 1024; ++i) {
    if (device.played()[before + kWaitSamples + i] != file[present + i]) ++differ;
  }
  EXPECT_EQ(differ, 0u);
}

TEST(PlaybackClock, ParkedItWaitsForTheFirstSoundAndPlaysOnFromItSampleForSample) {
  DeviceRig device;
  device.Play(kWaitCallbacks + 1);
  const uint64_t parked_at = device.machine().ticks();
  ASSERT_LT(parked_at, kKeyOnTick) << "parked while the output is still silent";
  EXPECT_TRUE(device.clock().Park());
  EXPECT_TRUE(device.clock().parked());
  EXPECT_FALSE(AStreamKeepsTime(device.machine())) << "the clock is given back";
  EXPECT_FALSE(device.clock().Park()) << "only a device holding the clock is parked";

  const std::size_t parked_from = device.played().size();
  device.Play(3);
  EXPECT_EQ(device.machine().ticks(), parked_at) << "a parked device runs no tick";
  EXPECT_TRUE(AllZero(device.played(), parked_from, device.played().size()));

  // Another clock runs the machine meanwhile, as the capture does: the tone starts at tick 100.
  constexpr uint64_t kWokenAt = 150;
  device.machine().clock().RunTicks(kWokenAt);
  const std::size_t woken_from = device.played().size();
  device.Play(1);
  EXPECT_FALSE(device.clock().parked());
  EXPECT_TRUE(AllZero(device.played(), woken_from, device.played().size()))
      << "a buffer of silence first, for a sound server that drops the start of what follows";
  device.Play(5);
  EXPECT_TRUE(AStreamKeepsTime(device.machine())) << "it takes the clock back with the next";
  const std::size_t rendered = AudioOut::SamplesBefore(kWokenAt * machine::kTickClocks);
  EXPECT_EQ(device.machine().ticks(), host::TicksToRender(rendered + 5 * 1024));

  // It plays from the tone's first sample on, and on without a break.
  const std::vector<int16_t> file = StageOutput(host::TicksToRender(rendered + 5 * 1024));
  const auto onset = static_cast<std::size_t>(
      std::find_if(file.begin(), file.end(), [](int16_t s) { return s != 0; }) - file.begin());
  const std::size_t key_on = AudioOut::SamplesBefore(kKeyOnTick * machine::kTickClocks);
  ASSERT_GE(onset, key_on);
  ASSERT_LT(onset, key_on + 48) << "the tone is heard within a millisecond of its key-on";
  std::size_t differ = 0;
  for (std::size_t i = 0; i < 5 * 1024; ++i) {
    if (device.played()[woken_from + 1024 + i] != file[onset + i]) ++differ;
  }
  EXPECT_EQ(differ, 0u) << "nothing lost, the keying on the same samples";

  // Released while parked (the device is closing): it wakes and starts over as a new device.
  EXPECT_TRUE(device.clock().Park());
  EXPECT_FALSE(device.clock().Release());
  EXPECT_FALSE(device.clock().parked());
}

TEST(PlaybackClock, TxPpmRunsFewerTicksOnAFastCard) {
  // 938 callbacks of a card 5000 ppm fast: 960512 of its samples carry 960512 / 1.005 =
  // 955733.3 stage samples, 48783.5 ticks; the resampler holds a few hundred samples (up to 16
  // ticks) more. A true card's 960512 samples need 49028 ticks.
  DeviceRig fast(5000, false);
  fast.Play(kWaitCallbacks + 938);
  EXPECT_GE(fast.machine().ticks(), 48784u);
  EXPECT_LE(fast.machine().ticks(), 48784u + 20);
  DeviceRig exact(0, false);
  exact.Play(kWaitCallbacks + 938);
  EXPECT_EQ(exact.machine().ticks(), 49028u);
}

TEST(PlaybackClock, AfterTheRunsLastTickItPlaysWhatIsLeftThenSilence) {
  // 0.1 s: the run ends at tick ceil(245.006) = 246.
  DeviceRig device(0, true, 0.1);
  device.Play(kWaitCallbacks + 8);
  EXPECT_EQ(device.machine().ticks(), 246u);
  EXPECT_TRUE(device.machine().StopRequested());
  // Tick 246 rendered floor(246 * 487 * 48000 / 1193181) = 4819 samples, the tone sounding
  // to the last of them; then nothing.
  int peak = 0;
  for (std::size_t i = kWaitSamples + 4819 - 100; i < kWaitSamples + 4819; ++i) {
    peak = std::max(peak, std::abs(int{device.played()[i]}));
  }
  EXPECT_GT(peak, 3000);
  EXPECT_TRUE(AllZero(device.played(), kWaitSamples + 4819, device.played().size()));
}

}  // namespace

// ---- The capture's ticks -------------------------------------------------------------------

namespace {

using host::CaptureClock;
using host::CaptureQueue;
using machine::Clock;
using host::PlaybackDemand;

// A machine on real time reading a capture queue, as a run with a capture device does.
class CaptureRig {
 public:
  explicit CaptureRig(std::size_t capacity = 1024)
      : queue_(std::make_shared<CaptureQueue>(capacity)),
        demand_(std::make_shared<PlaybackDemand>()),
        clock_(machine_, queue_, demand_) {
    machine_.SetAudioInput(std::make_unique<host::CaptureInput>(queue_));
  }
  // A callback that brought `count` tick samples.
  void Callback(std::size_t count) {
    const std::vector<uint8_t> samples(count, 100);
    queue_->Push(samples.data(), samples.size());
    clock_.Advance();
  }
  machine::Machine& machine() { return machine_; }
  CaptureQueue& queue() { return *queue_; }
  PlaybackDemand& demand() { return *demand_; }
  CaptureClock& clock() { return clock_; }

 private:
  machine::Machine machine_{machine::Options{}};
  std::shared_ptr<CaptureQueue> queue_;
  std::shared_ptr<PlaybackDemand> demand_;
  CaptureClock clock_;
};

TEST(CaptureClock, FromItsFirstCallbackEachRunsOneTickForEachSampleItBrought) {
  CaptureRig rig;
  EXPECT_FALSE(AStreamKeepsTime(rig.machine()));
  rig.Callback(20);
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kCapture) << "the system clock waits";
  EXPECT_EQ(rig.machine().ticks(), 20u) << "the first samples are taken at once";
  for (std::size_t count : {26, 1, 0, 52}) {
    const uint64_t before = rig.machine().ticks();
    rig.Callback(count);
    EXPECT_EQ(rig.machine().ticks(), before + count);
    EXPECT_EQ(rig.queue().size(), 0u) << "no sample waits for a later callback";
  }
  EXPECT_EQ(rig.queue().silence_fills(), 0u) << "no tick ran without its sample";

  // Stopped: the system clock keeps time, and the device takes the clock again with its next
  // samples.
  EXPECT_TRUE(rig.clock().Release());
  EXPECT_FALSE(rig.clock().Release());
  EXPECT_FALSE(AStreamKeepsTime(rig.machine()));
  const uint64_t released_at = rig.machine().ticks();
  rig.Callback(10);
  EXPECT_EQ(rig.machine().ticks(), released_at + 10);
  EXPECT_EQ(rig.queue().gaps(), 0u);
  EXPECT_EQ(rig.queue().dropped(), 0u);
}

TEST(CaptureClock, WhilePlaybackHoldsTheClockItRunsAheadOfTheDemandByTheLeadAtMost) {
  CaptureRig rig;
  // The playback device takes the clock before the capture delivers.
  ASSERT_TRUE(rig.machine().clock().Take(Clock::Source::kPlayback));
  rig.demand().ticks = 0;
  rig.demand().holding = true;
  rig.Callback(300);
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kPlayback) << "the playback outranks it";
  EXPECT_EQ(rig.machine().ticks(), CaptureClock::kLeadTicks) << "the lead bounds it";
  rig.demand().ticks = 100;
  rig.Callback(0);
  EXPECT_EQ(rig.machine().ticks(), 300u) << "all that waited, well inside the lead";
  rig.Callback(300);
  EXPECT_EQ(rig.machine().ticks(), 100 + CaptureClock::kLeadTicks);
  EXPECT_EQ(rig.queue().size(), 600 - (100 + CaptureClock::kLeadTicks));
  rig.demand().ticks = 400;
  rig.Callback(0);
  EXPECT_EQ(rig.machine().ticks(), 600u);
  EXPECT_EQ(rig.queue().silence_fills(), 0u);
  EXPECT_FALSE(rig.clock().holding());

  // The playback lets the clock go (it rests, or is lost): the capture, which delivers, has it
  // at once and takes what waits with its next callback.
  rig.demand().holding = false;
  rig.machine().clock().GiveBack(Clock::Source::kPlayback);
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kCapture);
  rig.Callback(50);
  EXPECT_TRUE(rig.clock().holding());
  EXPECT_EQ(rig.machine().ticks(), 650u);

  // And the playback takes it back: the capture only runs ahead again.
  ASSERT_TRUE(rig.machine().clock().Take(Clock::Source::kPlayback));
  rig.demand().ticks = 650;
  rig.demand().holding = true;
  rig.Callback(400);
  EXPECT_FALSE(rig.clock().holding());
  EXPECT_EQ(rig.machine().ticks(), 650 + CaptureClock::kLeadTicks);
  EXPECT_FALSE(rig.clock().Release()) << "closing the capture leaves the playback's clock alone";
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kPlayback);
  // With the capture gone, the playback hands the clock to the system clock.
  rig.machine().clock().GiveBack(Clock::Source::kPlayback);
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kSystem);
}

// What the machine read from its input, tick by tick.
class RecordingInput : public machine::AudioInput {
 public:
  RecordingInput(std::unique_ptr<machine::AudioInput> inner, std::vector<uint8_t>* read)
      : inner_(std::move(inner)), read_(read) {}
  std::size_t Read(uint8_t* samples, std::size_t count) override {
    const std::size_t n = inner_->Read(samples, count);
    read_->insert(read_->end(), samples, samples + n);
    return n;
  }

 private:
  std::unique_ptr<machine::AudioInput> inner_;
  std::vector<uint8_t>* read_;
};

// A run with a capture device and a playback device: the machine reads the capture's queue
// and the device plays the stage's output, both callbacks called here as their threads would
// call them. The keying handler keys the tone from tick 100 to 700 when `fm`; without the chip
// the output is silence, as while receiving.
class DuplexRig {
 public:
  explicit DuplexRig(bool fm)
      : playback_queue_(std::make_shared<PlaybackQueue>()),
        capture_queue_(std::make_shared<CaptureQueue>(1024)),
        demand_(std::make_shared<PlaybackDemand>()),
        rig_(std::make_unique<host::PlaybackSink>(playback_queue_), fm),
        playback_(rig_.machine(), rig_.stage(), playback_queue_, 0, demand_, std::chrono::milliseconds(0)),
        capture_(rig_.machine(), capture_queue_, demand_) {
    rig_.machine().SetAudioInput(std::make_unique<RecordingInput>(
        std::make_unique<host::CaptureInput>(capture_queue_, demand_), &read_));
  }
  void Play(int count = 1) {
    for (int i = 0; i < count; ++i) {
      std::vector<int16_t> buffer(1024);
      playback_.Fill(buffer.data(), buffer.size());
    }
  }
  // A capture callback bringing `count` tick samples, each other than the mid-scale silence
  // and told apart from its neighbours.
  void Capture(std::size_t count) {
    std::vector<uint8_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
      samples.push_back(static_cast<uint8_t>(1 + captured_.size() % 100));
      captured_.push_back(samples.back());
    }
    capture_queue_->Push(samples.data(), samples.size());
    capture_.Advance();
  }
  machine::Machine& machine() { return rig_.machine(); }
  CaptureQueue& queue() { return *capture_queue_; }
  PlaybackClock& playback() { return playback_; }
  CaptureClock& capture() { return capture_; }
  const std::vector<uint8_t>& read() const { return read_; }
  const std::vector<uint8_t>& captured() const { return captured_; }

 private:
  std::shared_ptr<PlaybackQueue> playback_queue_;
  std::shared_ptr<CaptureQueue> capture_queue_;
  std::shared_ptr<PlaybackDemand> demand_;
  Rig rig_;
  PlaybackClock playback_;
  CaptureClock capture_;
  std::vector<uint8_t> read_;
  std::vector<uint8_t> captured_;
};

// The devices' buffers do not alternate neatly: two playback buffers (about 52 ticks each)
// may come before the capture's two.
void Bursts(DuplexRig& rig, int count) {
  for (int i = 0; i < count; ++i) {
    rig.Play(2);
    rig.Capture(52);
    rig.Capture(52);
  }
}

TEST(DuplexClock, ACaptureThatStartsLateTakesTheClockFromASilentPlaybackAndLosesNoSample) {
  struct Case {
    const char* name;
    int playback_buffers;  // before the capture's first
  };
  const Case cases[] = {{"a capture 0.1 s late", kWaitCallbacks + 5},
                        {"a capture 2 s late", kWaitCallbacks + 94},
                        {"a capture 10 s late", kWaitCallbacks + 470}};
  for (const Case& c : cases) {
    DuplexRig rig(false);
    rig.Play(c.playback_buffers);
    ASSERT_EQ(rig.machine().clock().source(), Clock::Source::kPlayback) << c.name;
    ASSERT_TRUE(rig.playback().holding()) << c.name;
    rig.Play(2);
    const std::size_t from = rig.read().size();
    EXPECT_GT(from, 0u) << c.name << ": the playback has kept time";

    rig.Capture(52);
    rig.Capture(52);
    Bursts(rig, 50);
    EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kCapture) << c.name;
    EXPECT_FALSE(rig.playback().holding()) << c.name << ": it plays along";
    EXPECT_EQ(rig.queue().gaps(), 0u) << c.name;
    EXPECT_EQ(rig.queue().sending_gaps(), 0u) << c.name;
    EXPECT_EQ(rig.queue().dropped(), 0u) << c.name;
    // The machine read every captured sample from the first on, once, in order, and nothing
    // between them.
    const std::vector<uint8_t> since(rig.read().begin() + static_cast<std::ptrdiff_t>(from), rig.read().end());
    EXPECT_TRUE(since == rig.captured()) << c.name << ": read " << since.size() << " of " << rig.captured().size();
  }
}

TEST(DuplexClock, GapsWhileTheTransmissionKeepsTimeAreCountedApartFromReception) {
  DuplexRig rig(true);
  // The capture keeps time from the start; the playback plays along until the tone at tick
  // 100 gives it sound to play, then takes the clock, and the capture only runs ahead of it.
  rig.Capture(52);
  rig.Play(kWaitCallbacks);
  while (rig.machine().ticks() < 80) rig.Capture(52);
  const uint64_t gaps_before = rig.queue().gaps();
  Bursts(rig, 2);
  ASSERT_EQ(rig.machine().clock().source(), Clock::Source::kPlayback);
  ASSERT_LT(rig.machine().ticks(), 700u) << "still sending";
  // Two playback buffers run ahead of the capture's: the ticks they need find no sample.
  rig.Play(4);
  EXPECT_GT(rig.queue().sending_gaps(), 0u) << "the ticks without a sample are counted";
  EXPECT_EQ(rig.queue().gaps(), gaps_before) << "but not as gaps in reception";
  EXPECT_EQ(gaps_before, 0u);
  // A capture that stops and starts again does not take the clock from a playback that has
  // sound to play.
  EXPECT_FALSE(rig.capture().Release());
  rig.Capture(52);
  EXPECT_EQ(rig.machine().clock().source(), Clock::Source::kPlayback);
}

TEST(OutputDelay, TheTickNowIsHeardAfterTheBufferHandedOverAndTheOneBeforeIt) {
  host::PlaybackDemand demand;
  EXPECT_EQ(host::OutputDelayNs(demand, 1000, 0), 0) << "no device holds the clock";
  demand.buffer_ns = 42666666;
  EXPECT_NEAR(static_cast<double>(host::OutputDelayNs(demand, 1000, 0, 480)), 85333332 + 10000000, 1000.0)
      << "a parked device woken for 10 ms of sound plays it after its silent buffer and the one before";
  demand.holding = true;
  demand.ticks = 1000;
  demand.at_ns = 1000000000;
  demand.buffer_ns = 42666666;
  struct Case {
    const char* what;
    uint64_t now_ticks;
    int64_t now_ns;
    int64_t backlog_ns;
    int64_t expected_ns;
  };
  const Case cases[] = {
      {"right after the callback, at its end", 1000, 1000000000, 0, 85333332},
      {"245 ticks past its end: 245 * 487 / 1193181 s", 1245, 1000000000, 0, 85333332 + 99997401},
      {"20 ms later", 1000, 1020000000, 0, 65333332},
      {"long after: heard already", 1000, 2000000000, 0, 0},
      {"a woken device's backlog comes first", 1000, 1000000000, 30000000, 115333332},
  };
  for (const Case& c : cases) {
    demand.backlog_ns = c.backlog_ns;
    EXPECT_NEAR(static_cast<double>(host::OutputDelayNs(demand, c.now_ticks, c.now_ns)),
                static_cast<double>(c.expected_ns), 1000.0) << c.what;
  }
  // A filter between the stage and the device (--tx-tone, --tx-shape) holds every sample back.
  demand.backlog_ns = 0;
  EXPECT_NEAR(static_cast<double>(host::OutputDelayNs(demand, 1000, 1000000000, 0, 8000000)),
              85333332 + 8000000, 1000.0);
  demand.holding = false;
  EXPECT_NEAR(static_cast<double>(host::OutputDelayNs(demand, 1000, 0, 480, 8000000)),
              85333332 + 10000000 + 8000000, 1000.0) << "and what a woken device plays";
  EXPECT_EQ(host::OutputDelayNs(demand, 1000, 0, 0, 8000000), 0) << "nothing is heard: nothing to wait for";
}

}  // namespace
