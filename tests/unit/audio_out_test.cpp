// The output stage: the FM chip through the mixer, 48000 Hz mono on the machine clock. The
// program's own FM driver keys the tone from a timer handler, as the keyer does; the output
// is read back sample by sample.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "program/card/fm.h"
#include "e2e.h"
#include "machine/card_output.h"
#include "host/audio/wav_sink.h"
#include "machine/machine.h"
#include "machine/opl2.h"
#include "dos/pc.h"
#include "machine/port_bus.h"
#include "machine/sb16.h"

namespace {

using machine::AudioOut;
using machine::Opl2;

constexpr uint64_t kPitHz = 1193181;
constexpr uint64_t kTickClocks = 487;
constexpr uint16_t kMixerAddress = 0x224;
constexpr uint16_t kMixerData = 0x225;

// Block 5, F-number 557 on a chip clocked at 3579545 Hz: 557 * 3579545 / 72 / 2^15 Hz.
constexpr double kToneHz = 845.0832;
constexpr double kTolerance = kToneHz * 0.0002;

// The first output sample a write at tick n is heard in.
uint64_t SampleOfTick(uint64_t n) { return n * kTickClocks * 48000 / kPitHz; }

class MemorySink : public machine::AudioSink {
 public:
  MemorySink(std::vector<int16_t>* samples, bool* closed) : samples_(samples), closed_(closed) {}
  void Write(const int16_t* s, std::size_t n) override { samples_->insert(samples_->end(), s, s + n); }
  void Close() override { *closed_ = true; }

 private:
  std::vector<int16_t>* samples_;
  bool* closed_;
};

// What happens at a tick, from the timer handler.
struct Event {
  enum Kind { kPlay, kStop, kMixer } kind;
  uint64_t tick;
  uint8_t reg = 0;
  uint8_t value = 0;
};

// One run of the machine on virtual time with an output stage.
struct RunPlan {
  uint64_t ticks = 2450;
  std::vector<Event> events;
  bool fm_chip = true;
  bool card = true;
  // Mixer writes made before the timer starts; 0 dB on both volumes unless a test says.
  std::vector<std::pair<uint8_t, uint8_t>> mixer = {{0x30, 0xF8}, {0x31, 0xF8}, {0x34, 0xF8}, {0x35, 0xF8}};
};

const RunPlan* plan = nullptr;

void MixerWrite(uint8_t reg, uint8_t value) {
  dos::outp(kMixerAddress, reg);
  dos::outp(kMixerData, value);
}

void PlanHandler() {
  const uint64_t now = machine::Machine::Get().ticks();
  for (const Event& e : plan->events) {
    if (e.tick != now) continue;
    if (e.kind == Event::kPlay) dos::program::FM_PLAY_TONE(0, 850, 63);
    if (e.kind == Event::kStop) dos::program::FM_STOP_TONE(0);
    if (e.kind == Event::kMixer) MixerWrite(e.reg, e.value);
  }
}

struct Output {
  std::vector<int16_t> samples;
  bool closed = false;
  uint64_t final_clocks = 0;
};

Output Play(const RunPlan& p, std::unique_ptr<machine::AudioSink> file = nullptr) {
  Output out;
  machine::Options options;
  options.fast = true;
  options.card_present = p.card;
  machine::Machine m(options);
  auto chip = std::make_shared<Opl2>(AudioOut::kRateHz);
  if (p.fm_chip) {
    m.ports().Map(Opl2::kBasePort, Opl2::kLastPort, chip.get());
    m.AddDevice(chip);
  }
  if (!file) file = std::make_unique<MemorySink>(&out.samples, &out.closed);
  AudioOut::Attach(m, p.fm_chip ? chip.get() : nullptr, std::move(file));
  plan = &p;
  m.Run([&] {
    dos::program::fm_setup();
    if (p.card) {
      for (const auto& [reg, value] : p.mixer) MixerWrite(reg, value);
    }
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, PlanHandler);
    while (m.ticks() < p.ticks) m.Idle();
    return 0;
  });
  out.final_clocks = m.clocks();
  plan = nullptr;
  return out;
}



std::size_t FirstNonZero(const std::vector<int16_t>& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] != 0) return i;
  return s.size();
}

TEST(AudioOut, TheSystemsToneMeasures845HzInTheWav) {
  e2e::Dir dir;
  RunPlan p;
  p.ticks = 2 * 2450;
  p.events = {{Event::kPlay, 100}};
  std::vector<std::string> errors;
  Play(p, std::make_unique<host::WavSink>((dir / "out.wav").string(), 48000,
                                             [&errors](const std::string& e) { errors.push_back(e); }));
  EXPECT_TRUE(errors.empty()) << errors.front();

  SF_INFO info{};
  SNDFILE* f = sf_open((dir / "out.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::vector<int16_t> s(static_cast<std::size_t>(info.frames));
  sf_read_short(f, s.data(), info.frames);
  sf_close(f);

  const std::size_t on = SampleOfTick(100) + 4800;
  EXPECT_NEAR(e2e::MeasuredHz(s, on, s.size()), kToneHz, kTolerance);
  EXPECT_GT(e2e::Peak(s, on, s.size()), 3000);
}

TEST(AudioOut, KeyingSwitchesAtTheSampleOfItsTick) {
  struct Case {
    const char* name;
    uint64_t on_tick;
    uint64_t off_tick;
  };
  // Ticks fall 19.59 samples apart, so their clocks land anywhere in a sample's period:
  // tick 761 just after a sample's time (0.0004 of a period), 1084 just before (0.9992).
  const Case cases[] = {
      {"one pixel", 245, 255},
      {"a long run", 1000, 1130},
      {"just after a sample, just before one", 761, 1084},
      {"just before a sample, just after one", 323, 438},
  };
  for (const Case& c : cases) {
    RunPlan p;
    p.ticks = c.off_tick + 200;
    p.events = {{Event::kPlay, c.on_tick}, {Event::kStop, c.off_tick}};
    const Output out = Play(p);
    const std::vector<int16_t>& s = out.samples;
    // The same tone left on: the two are the same sound up to the key-off (the held one also
    // fades out after the end of the run).
    RunPlan held = p;
    held.events.pop_back();
    const std::vector<int16_t> h = Play(held).samples;
    const std::size_t on = SampleOfTick(c.on_tick);
    const std::size_t off = SampleOfTick(c.off_tick);
    ASSERT_GT(s.size(), off + 400) << c.name;

    // Not a sample of the tone before its tick; the attack starts within two samples of it.
    EXPECT_EQ(e2e::Peak(s, 0, on), 0) << c.name;
    const std::size_t rise = FirstNonZero(s, 0);
    EXPECT_GE(rise, on) << c.name;
    EXPECT_LE(rise, on + 2) << c.name;

    // The release starts at the key-off's sample: the fade leaves the held tone there (a
    // sample or two later where the tone passes through zero and rounding hides the first
    // step of the fade).
    const std::size_t fall = static_cast<std::size_t>(
        std::mismatch(s.begin(), s.end(), h.begin(), h.end()).first - s.begin());
    EXPECT_GE(fall, off) << c.name;
    EXPECT_LE(fall, off + 2) << c.name;
    // Release rate 14 leaves nothing after a few milliseconds.
    EXPECT_EQ(e2e::Peak(s, off + 240, s.size()), 0) << c.name;
  }
}

// The stage with its chip and mixer on a bare bus: no machine, no ticks, nothing watching the
// bus, and a clock that stands wherever the test puts it. What the stage renders before the
// end, the chip's and the mixer's own writes made it render.
struct BareStage {
  BareStage() {
    bus.Map(Opl2::kBasePort, Opl2::kLastPort, &chip);
    card.Attach(bus);
    // 0 dB on the mixer; the sine patch on channel 0, not yet keyed: block 5, F-number 557.
    for (uint8_t reg : {0x30, 0x31, 0x34, 0x35}) Mixer(reg, 0xF8);
    const uint8_t patch[][2] = {{0x01, 0x20}, {0x20, 0x00}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00},
                                {0x60, 0x00}, {0x63, 0xDF}, {0x80, 0x00}, {0x83, 0x0E}, {0xE0, 0x00},
                                {0xE3, 0x00}, {0xC0, 0x00}, {0xA0, 0x2D}};
    for (const auto& w : patch) Fm(w[0], w[1]);
  }
  void Fm(uint8_t reg, uint8_t value) {
    bus.Write(0x388, reg);
    bus.Write(0x389, value);
  }
  void Mixer(uint8_t reg, uint8_t value) {
    bus.Write(kMixerAddress, reg);
    bus.Write(kMixerData, value);
  }
  void KeyOn() { Fm(0xB0, 0x36); }
  const std::vector<int16_t>& RenderTo(uint64_t clocks) {
    stage.RenderUpTo(clocks);
    stage.Flush();
    return samples;
  }

  Opl2 chip{AudioOut::kRateHz};
  machine::Sb16 card{0x220};
  machine::PortBus bus;
  uint64_t now = 0;
  std::vector<int16_t> samples;
  bool closed = false;
  AudioOut stage{&chip, &card, std::make_unique<MemorySink>(&samples, &closed), [this] { return now; }};
};

// Sample k begins at 24.85794 k clocks: sample 1000 at 24857.94, sample 1001 at 24882.80. A
// write is heard from the sample whose period holds its clock.
struct WriteClock {
  const char* name;
  uint64_t clocks;
  std::size_t heard_from;
};
constexpr WriteClock kWriteClocks[] = {
    {"just before sample 1000 begins", 24857, 999},
    {"just after sample 1000 begins", 24858, 1000},
    {"just before sample 1001 begins", 24882, 1000},
    {"just after sample 1001 begins", 24883, 1001},
};

TEST(AudioOut, AKeyOnRendersTheOutputUpToItsOwnClock) {
  for (const WriteClock& c : kWriteClocks) {
    BareStage bare;
    bare.now = c.clocks;
    bare.KeyOn();
    const std::vector<int16_t>& s = bare.RenderTo(c.clocks + 2000);
    // The emulator starts the tone at phase zero: its first sample is 0, the next one sounds.
    EXPECT_EQ(FirstNonZero(s, 0), c.heard_from + 1) << c.name;
  }
}

TEST(AudioOut, AVolumeWriteRendersTheOutputUpToItsOwnClock) {
  for (const WriteClock& c : kWriteClocks) {
    BareStage steady;
    steady.KeyOn();
    const std::vector<int16_t> full = steady.RenderTo(c.clocks + 2000);
    ASSERT_GT(std::abs(full[c.heard_from]), 100) << c.name << ": a sample the change shows in";

    BareStage changed;
    changed.KeyOn();
    changed.now = c.clocks;
    changed.Mixer(0x30, 0xE8);
    changed.Mixer(0x31, 0xE8);
    const std::vector<int16_t>& s = changed.RenderTo(c.clocks + 2000);
    ASSERT_EQ(s.size(), full.size()) << c.name;
    for (std::size_t i = 0; i < c.heard_from; ++i) ASSERT_EQ(s[i], full[i]) << c.name << " at " << i;
    // Field 29: -4 dB from the write's own sample on.
    const double gain = std::pow(10.0, -4.0 / 20);
    for (std::size_t i = c.heard_from; i < s.size(); ++i)
      ASSERT_NEAR(s[i], full[i] * gain, 0.5 + 1e-9) << c.name << " at " << i;
  }
}

TEST(AudioOut, MixerVolumesScaleTheOutputByTheirDbFields) {
  struct Case {
    const char* name;
    uint8_t master_l, master_r, fm_l, fm_r;
    double gain;
  };
  const Case cases[] = {
      {"start-up settings: -10 dB and -10 dB", 0xD0, 0xD0, 0xD0, 0xD0, 0.1},
      {"master -2 dB", 0xF0, 0xF0, 0xF8, 0xF8, 0.794328},
      {"FM -6 dB", 0xF8, 0xF8, 0xE0, 0xE0, 0.501187},
      {"bits 2..0 ignored", 0xFF, 0xFF, 0xFF, 0xFF, 1.0},
      {"master -30 dB", 0x80, 0x80, 0xF8, 0xF8, 0.0316228},
      {"right channel off: half the mono sum", 0xF8, 0x00, 0xF8, 0xF8, (1.0 + 0.000794328) / 2},
  };
  RunPlan reference;
  reference.ticks = 1000;
  reference.events = {{Event::kPlay, 100}};
  const Output full = Play(reference);
  const std::size_t from = SampleOfTick(300);
  const std::size_t to = SampleOfTick(1000);
  const double full_rms = e2e::Rms(full.samples, from, to);
  ASSERT_GT(full_rms, 2000);
  for (const Case& c : cases) {
    RunPlan p = reference;
    p.mixer = {{0x30, c.master_l}, {0x31, c.master_r}, {0x34, c.fm_l}, {0x35, c.fm_r}};
    const Output out = Play(p);
    EXPECT_NEAR(e2e::Rms(out.samples, from, to) / full_rms, c.gain, 0.002 * c.gain + 1.0 / full_rms)
        << c.name;
  }
}

TEST(AudioOut, AVolumeChangeTakesEffectAtItsSample) {
  RunPlan p;
  p.ticks = 800;
  p.events = {{Event::kPlay, 100}, {Event::kMixer, 500, 0x30, 0xE8}, {Event::kMixer, 500, 0x31, 0xE8}};
  const Output changed = Play(p);
  RunPlan steady = p;
  steady.events.resize(1);
  const Output full = Play(steady);
  ASSERT_EQ(changed.samples.size(), full.samples.size());
  const std::size_t at = SampleOfTick(500);
  for (std::size_t i = 0; i < at; ++i) ASSERT_EQ(changed.samples[i], full.samples[i]) << i;
  // Field 29: -4 dB from there on, to the sample.
  const double gain = std::pow(10.0, -4.0 / 20);
  for (std::size_t i = at; i < changed.samples.size(); ++i)
    ASSERT_NEAR(changed.samples[i], full.samples[i] * gain, 0.5 + 1e-9) << i;
}

TEST(AudioOut, SilenceWhileNothingIsKeyedOrWithoutAChip) {
  struct Case {
    const char* name;
    bool fm_chip;
  };
  const Case cases[] = {{"chip set up, no tone", true}, {"no chip", false}};
  for (const Case& c : cases) {
    RunPlan p;
    p.fm_chip = c.fm_chip;
    const Output out = Play(p);
    // 2450 ticks are 1193150 clocks: 47998.75 samples, of which 47998 have begun.
    EXPECT_EQ(out.samples.size(), 47998u) << c.name;
    EXPECT_EQ(e2e::Peak(out.samples, 0, out.samples.size()), 0) << c.name;
    EXPECT_TRUE(out.closed) << c.name;
  }
}

TEST(AudioOut, WithoutTheCardTheChipIsHeardAtFullLevel) {
  RunPlan with_card;
  with_card.ticks = 600;
  with_card.events = {{Event::kPlay, 100}};
  RunPlan without = with_card;
  without.card = false;
  // At 0 dB on the mixer the two are the same sound.
  EXPECT_EQ(Play(with_card).samples, Play(without).samples);
}

TEST(AudioOut, ARunEndingMidToneFadesOutAfterItsEnd) {
  RunPlan p;
  p.ticks = 700;
  p.events = {{Event::kPlay, 100}};
  const Output out = Play(p);
  const std::size_t end = AudioOut::SamplesBefore(out.final_clocks);
  ASSERT_GT(out.samples.size(), end);
  EXPECT_GT(e2e::Peak(out.samples, end - 48, end), 3000);
  // The release, then nothing: a few milliseconds, never more than a tenth of a second.
  EXPECT_LE(out.samples.size(), end + 4800);
  EXPECT_LE(e2e::Peak(out.samples, out.samples.size() - 48, out.samples.size()), 40);
  EXPECT_TRUE(out.closed);
}

TEST(AudioOut, TakesTheChipOnlyAtItsOwnRate) {
  Opl2 native;
  EXPECT_THROW(AudioOut(&native, nullptr, nullptr, [] { return uint64_t{0}; }), std::invalid_argument);
}

TEST(AudioOut, SampleOfAClock) {
  struct Case {
    uint64_t clocks;
    uint64_t samples;
  };
  // Sample k sits at k * 1193181 / 48000 = 24.8579 k clocks.
  const Case cases[] = {{0, 0}, {24, 0}, {25, 1}, {487, 19}, {1193181, 48000}, {1193180, 47999}};
  for (const Case& c : cases) EXPECT_EQ(AudioOut::SamplesBefore(c.clocks), c.samples) << c.clocks;
}

}  // namespace
