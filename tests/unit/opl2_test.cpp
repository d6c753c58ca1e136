// The OPL2 device: its timers and status flags on chip time, the detection as the driver
// makes it, and the pitch and silence of the rendered tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "program/card/fm.h"
#include "machine/machine.h"
#include "machine/opl2.h"
#include "machine/port_bus.h"

namespace {

using machine::Opl2;

constexpr uint16_t kIndex = 0x388;
constexpr uint16_t kData = 0x389;

class Opl2Ports : public ::testing::Test {
 protected:
  Opl2Ports() { bus.Map(Opl2::kBasePort, Opl2::kLastPort, &chip); }

  // Two accesses, as the chip sees them: 2 us of chip time.
  void Set(uint8_t reg, uint8_t value) {
    bus.Write(kIndex, reg);
    bus.Write(kData, value);
  }
  uint8_t Status() { return bus.Read(kIndex); }
  // Status reads until one shows any of `flags`; returns how many it took (at most `limit`).
  int ReadsUntil(uint8_t flags, int limit) {
    for (int n = 1; n <= limit; ++n)
      if (Status() & flags) return n;
    return -1;
  }

  Opl2 chip;
  machine::PortBus bus;
};

TEST_F(Opl2Ports, PowersUpWithNoFlags) {
  EXPECT_EQ(Status(), 0x00);
  EXPECT_EQ(bus.Read(kData), 0xFF);
}

TEST_F(Opl2Ports, TimersRunOutAfterTheirUnits) {
  struct Case {
    const char* name;
    uint8_t count_reg;
    uint8_t count;
    uint8_t control;
    uint8_t flags;
    int reads;  // status reads after the start write: each is 1 us
  };
  const Case cases[] = {
      {"timer 1, one 80 us unit", 0x02, 0xFF, 0x01, 0xC0, 80},
      {"timer 1, two units", 0x02, 0xFE, 0x01, 0xC0, 160},
      {"timer 1, 256 units", 0x02, 0x00, 0x01, 0xC0, 20480},
      {"timer 2, one 320 us unit", 0x03, 0xFF, 0x02, 0xA0, 320},
      {"timer 2, three units", 0x03, 0xFD, 0x02, 0xA0, 960},
  };
  for (const Case& c : cases) {
    Opl2 fresh;
    bus.Map(Opl2::kBasePort, Opl2::kLastPort, &fresh);
    Set(c.count_reg, c.count);
    Set(0x04, c.control);
    EXPECT_EQ(ReadsUntil(0xE0, 30000), c.reads) << c.name;
    EXPECT_EQ(Status(), c.flags) << c.name;
  }
}

TEST_F(Opl2Ports, ControlRegisterMasksResetsAndStops) {
  Set(0x02, 0xFF);
  Set(0x03, 0xFF);
  // Timer 1 masked: it runs but raises nothing; timer 2 raises its flag.
  Set(0x04, 0x43);
  EXPECT_EQ(ReadsUntil(0xE0, 1000), 320);
  EXPECT_EQ(Status(), 0xA0);
  // Bit 7 clears the flags and leaves the timers alone: timer 2 runs out again 320 us after
  // its first time, 4 accesses of which went to the reset write and one status read.
  Set(0x04, 0x80);
  EXPECT_EQ(Status(), 0x00);
  EXPECT_EQ(ReadsUntil(0xE0, 1000), 316);
  // Masking a timer clears its flag. Timer 1 has been running all along, unseen: it next runs
  // out at a multiple of 80 us after its start, 80 us after timer 2 did.
  Set(0x04, 0x23);
  EXPECT_EQ(Status(), 0x00);
  EXPECT_EQ(ReadsUntil(0xE0, 1000), 77);
  EXPECT_EQ(Status(), 0xC0);
  // Stopped timers keep their flags until reset, and raise no new ones.
  Set(0x04, 0x00);
  EXPECT_EQ(Status(), 0xC0);
  Set(0x04, 0x80);
  EXPECT_EQ(ReadsUntil(0xE0, 2000), -1);
}

TEST_F(Opl2Ports, RenderingLetsChipTimePass) {
  Set(0x03, 0xFF);
  Set(0x04, 0x02);
  std::vector<int16_t> samples(16);
  // 15 samples are 301.7 us: not yet.
  chip.Render(samples.data(), 15);
  EXPECT_EQ(Status(), 0x00);
  // One more is 321.8 us.
  chip.Render(samples.data(), 1);
  EXPECT_EQ(Status(), 0xA0);
}

TEST(Opl2Rates, ChipTimeRunsAtTheRateRenderedAt) {
  struct Case {
    const char* name;
    uint32_t rate_hz;
    int samples;  // one at a time, each followed by a status read
  };
  // Timer 2, one 320 us unit, started by the 4th access: the flag rises once
  // 4 + n + n * 1e6 / rate reaches 324 us.
  const Case cases[] = {
      {"the chip's own 49716 Hz", 49716, 16},
      {"48000 Hz", 48000, 15},
      {"24000 Hz", 24000, 8},
  };
  for (const Case& c : cases) {
    Opl2 chip(c.rate_hz);
    EXPECT_EQ(chip.rate_hz(), c.rate_hz) << c.name;
    machine::PortBus bus;
    bus.Map(Opl2::kBasePort, Opl2::kLastPort, &chip);
    for (const auto& w : {std::pair{0x03, 0xFF}, std::pair{0x04, 0x02}}) {
      bus.Write(kIndex, static_cast<uint8_t>(w.first));
      bus.Write(kData, static_cast<uint8_t>(w.second));
    }
    int16_t sample = 0;
    int n = 0;
    while (n < 100 && bus.Read(kIndex) == 0x00) {
      chip.Render(&sample, 1);
      ++n;
    }
    // The read that saw the flag came after n samples and n - 1 reads before it.
    EXPECT_EQ(n, c.samples) << c.name;
  }
}

TEST(Opl2Rates, NeedsASampleRate) { EXPECT_THROW(Opl2(0), std::invalid_argument); }

TEST_F(Opl2Ports, DetectionSequence) {
  Set(0x04, 0x60);
  Set(0x04, 0x80);
  EXPECT_EQ(Status() & 0xE0, 0x00);
  Set(0x02, 0xFF);
  Set(0x04, 0x21);
  for (int i = 0; i < 125; ++i) Status();
  EXPECT_EQ(Status() & 0xE0, 0xC0);
  Set(0x04, 0x60);
  Set(0x04, 0x80);
  EXPECT_EQ(Status(), 0x00);
}

// The driver itself against the chip, on the machine's bus.
class Opl2WithDriver : public ::testing::Test {
 protected:
  Opl2WithDriver() { m.ports().Map(Opl2::kBasePort, Opl2::kLastPort, &chip); }
  machine::Machine m{machine::Options{}};
  Opl2 chip{48000};
};

TEST_F(Opl2WithDriver, DriverDetectsTheChip) {
  EXPECT_EQ(dos::program::FM_DETECT(), 1);
  // And again: the detection leaves the chip as it found it.
  EXPECT_EQ(dos::program::FM_DETECT(), 1);
  EXPECT_EQ(m.ports().Read(kIndex), 0x00);
}

// Rising zero crossings, interpolated, give the frequency over the whole stretch.
double MeasuredHz(const std::vector<int16_t>& s, double rate_hz) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * rate_hz / (last - first);
}

int Peak(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
  int peak = 0;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return peak;
}

class Opl2Tone : public Opl2Ports {
 protected:
  // The sine patch on channel 0, as the driver loads it, then 850 Hz keyed on: block 5,
  // F-number 557.
  void KeyOn() {
    const uint8_t setup[][2] = {{0x01, 0x20}, {0x20, 0x00}, {0x23, 0x21}, {0x40, 0x3F},
                                {0x43, 0x00}, {0x60, 0x00}, {0x63, 0xDF}, {0x80, 0x00},
                                {0x83, 0x0E}, {0xE0, 0x00}, {0xE3, 0x00}, {0xC0, 0x00},
                                {0xA0, 0x2D}, {0xB0, 0x36}};
    for (const auto& w : setup) Set(w[0], w[1]);
  }
  void KeyOff() { Set(0xB0, 0x16); }
};

// The emulated chip's clock: 3579545 Hz / 72 per sample, 557 * 49715.9 / 2^15 Hz.
constexpr double kToneHz = 845.0832;
constexpr double kTolerance = kToneHz * 0.0002;

// Rendered at the host's rate itself.
class Ym3812Tone : public Opl2Tone {
 protected:
  Ym3812Tone() { bus.Map(Opl2::kBasePort, Opl2::kLastPort, &ym); }
  Opl2 ym{48000};
};

TEST_F(Ym3812Tone, PitchIsExactAtAnyRate) {
  for (uint32_t rate : {48000u, 44100u, 22050u}) {
    Opl2 chip(rate);
    bus.Map(Opl2::kBasePort, Opl2::kLastPort, &chip);
    KeyOn();
    std::vector<int16_t> s(2 * rate);
    chip.Render(s.data(), s.size());
    const std::vector<int16_t> settled(s.begin() + rate / 10, s.end());
    EXPECT_NEAR(MeasuredHz(settled, rate), kToneHz, kTolerance) << rate;
    EXPECT_GT(Peak(settled, 0, settled.size()), 3000) << rate;
  }
}

TEST_F(Ym3812Tone, AWriteIsHeardInTheNextSamples) {
  std::vector<int16_t> s(8);
  ym.Render(s.data(), s.size());
  EXPECT_EQ(Peak(s, 0, s.size()), 0);
  KeyOn();
  ym.Render(s.data(), s.size());
  // The phase starts at zero: the first sample is 0, the attack shows from the second.
  EXPECT_EQ(s[0], 0);
  EXPECT_NE(s[1], 0);
  EXPECT_GT(Peak(s, 0, s.size()), 500);
}

TEST_F(Ym3812Tone, KeyOffAllReleasesWhatSounds) {
  KeyOn();
  std::vector<int16_t> s(48000 / 10);
  ym.Render(s.data(), s.size());
  ASSERT_GT(Peak(s, s.size() - 100, s.size()), 3000);
  ym.KeyOffAll();
  ym.Render(s.data(), s.size());
  // Sounding on through the release's first samples, then the chip's floor.
  EXPECT_GT(Peak(s, 0, 20), 1000);
  EXPECT_LE(Peak(s, s.size() / 2, s.size()), 1);
}

TEST_F(Opl2WithDriver, DriverToneComesOutAt845Hz) {
  dos::program::fm_setup();
  dos::program::FM_PLAY_TONE(0, 850, 63);
  std::vector<int16_t> s(48000);
  chip.Render(s.data(), s.size());
  const std::vector<int16_t> settled(s.begin() + 4800, s.end());
  EXPECT_NEAR(MeasuredHz(settled, 48000), kToneHz, kTolerance);
  dos::program::FM_STOP_TONE(0);
  chip.Render(s.data(), 9600);
  EXPECT_LE(Peak(s, 4800, 9600), 1);
}

}  // namespace

namespace machine {
namespace {

// Leaving a silent chip's samples unrendered changes nothing in what it plays afterwards: the
// same writes at the same samples give the same output, sample for sample, as computing every
// one, and the silent stretches were indeed left out.
TEST(Opl2Silence, SkippedStretchesSoundAsRenderingThemWould) {
  struct Step {
    std::vector<std::pair<uint8_t, uint8_t>> writes;  // register, value
    std::size_t samples;                              // rendered after them
  };
  const std::vector<std::pair<uint8_t, uint8_t>> sine = {
      {0x01, 0x20}, {0x20, 0x00}, {0x23, 0x21}, {0x40, 0x3F}, {0x43, 0x00}, {0x60, 0x00},
      {0x63, 0xDF}, {0x80, 0x00}, {0x83, 0x0E}, {0xE0, 0x00}, {0xE3, 0x00}, {0xC0, 0x00}};
  std::vector<std::pair<uint8_t, uint8_t>> sine_with_lfo = sine;
  sine_with_lfo.insert(sine_with_lfo.end(), {{0xBD, 0xC0}, {0x23, 0xE1}});
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool skips;  // whether any stretch may be left out
  };
  const Case cases[] = {
      {"the transmit tone keyed on and off",
       {{{}, 5000},                                  // never keyed: silent from the start
        {sine, 3000},                                // a patch loaded, nothing keyed
        {{{0xA0, 0x2D}, {0xB0, 0x36}}, 4800},        // the transmit tone on
        {{{0xB0, 0x16}}, 30000},                     // off: it fades, then silence
        {{{0xB0, 0x36}}, 2400},                      // on again
        {{{0xB0, 0x16}}, 20000},
        {{{0xA0, 0x80}, {0x43, 0x08}, {0x23, 0x22}}, 7000},  // pitch and level set while silent
        {{{0xB0, 0x31}}, 2400},
        {{{0xB0, 0x11}}, 200},                       // off and at once on again
        {{{0xB0, 0x31}}, 2400},
        {{{0xB0, 0x11}}, 20000},
        // Keyed as the keyer keys, the key-off written again for every blank pixel.
        {{{0xB0, 0x31}}, 196}, {{{0xB0, 0x11}}, 196}, {{{0xB0, 0x11}}, 196},
        {{{0xB0, 0x11}}, 196}, {{{0xB0, 0x11}}, 196}, {{{0xB0, 0x31}}, 392}},
       true},
      {"tremolo and vibrato in use: every sample rendered",
       // Turned on before the first sample: their counters run from power-on.
       {{sine_with_lfo, 100},
        {{{0xA0, 0x2D}, {0xB0, 0x36}}, 4800},
        {{{0xB0, 0x16}}, 30000},
        {{{0xB0, 0x36}}, 4800}},
       false},
      {"feedback on a modulator left sounding behind the silent carrier",
       // The modulator holds its level after the key-off (release rate 0), its feedback
       // history changing all the while: the key-on starts it afresh.
       {{sine, 100},
        {{{0xC0, 0x0E}, {0x40, 0x10}, {0x60, 0xF0}, {0xA0, 0x2D}, {0xB0, 0x36}}, 4800},
        {{{0xB0, 0x16}}, 30000},
        {{{0xB0, 0x36}}, 4800}},
       true},
      {"a carrier with release rate 0 holds its note",
       {{sine, 100},
        {{{0x83, 0x00}, {0xA0, 0x2D}, {0xB0, 0x36}}, 4800},
        {{{0xB0, 0x16}}, 30000},
        {{{0xB0, 0x36}}, 4800}},
       false},
      {"a note fading silently at F-number 0, then given a pitch",
       // With no pitch the phase stays at zero and the output with it, while the envelope
       // falls for over a second (release rate 6): the note is heard when it gets a pitch.
       {{sine, 100},
        {{{0x83, 0x06}, {0xA0, 0x00}, {0xB0, 0x20}}, 4800},
        {{{0xB0, 0x00}}, 20000},
        {{{0xA0, 0x2D}, {0xB0, 0x16}}, 4800},  // back to an audible pitch, still fading
        {{{0xB0, 0x36}}, 4800}},
       false},
      {"an additive channel whose modulator fades at F-number 0",
       // The carrier dies at once (release rate 14); the modulator, heard itself, falls for
       // over a second in silence and is heard when the channel gets a pitch.
       {{sine, 100},
        {{{0xC0, 0x01}, {0x40, 0x00}, {0x60, 0xF0}, {0x80, 0x06}, {0xA0, 0x00}, {0xB0, 0x20}}, 4800},
        {{{0xB0, 0x00}}, 20000},
        {{{0xA0, 0x2D}, {0xB0, 0x16}}, 4800},
        {{{0xB0, 0x36}}, 4800}},
       false},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A note released from full level, then given a pitch and full volume again without a
  // key-on, at moments around the end of its release: it is heard until its envelope has
  // reached the end, never cut short by silence taken too early. Release rate 14 dies away in
  // 146 samples at block 0, rate 8 in 14750, rate 11 in 1837.
  for (const auto& [rate, dies] : {std::pair<uint8_t, std::size_t>{14, 146}, {11, 1837}, {8, 14750}}) {
    for (double at : {0.8, 0.95, 1.05, 1.3, 2.0}) {
      const auto wait = static_cast<std::size_t>(at * static_cast<double>(dies));
      all.push_back({"a full note revived around the end of its release",
                     {{sine, 100},
                      {{{0x83, rate}, {0x43, 0x00}, {0xA0, 0xFF}, {0xB0, 0x23}}, 4800},
                      {{{0xB0, 0x03}}, wait},
                      {{{0xA0, 0x2D}, {0xB0, 0x16}, {0x43, 0x00}, {0xE3, 0x01}}, 4800}},
                     false});
    }
  }
  for (const Case& c : all) {
    Opl2 skipping(48000);
    Opl2 computing(48000, Opl2::Silence::kRenderAll);
    PortBus bus_a;
    PortBus bus_b;
    bus_a.Map(Opl2::kBasePort, Opl2::kLastPort, &skipping);
    bus_b.Map(Opl2::kBasePort, Opl2::kLastPort, &computing);
    std::size_t total = 0;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      for (const auto& [reg, value] : c.steps[k].writes) {
        for (PortBus* bus : {&bus_a, &bus_b}) {
          bus->Write(Opl2::kBasePort, reg);
          bus->Write(Opl2::kLastPort, value);
        }
      }
      // In pieces of a timer tick's size, as the output stage renders.
      std::vector<int16_t> a(c.steps[k].samples), b(c.steps[k].samples);
      for (std::size_t at = 0; at < a.size(); at += 19) {
        const std::size_t n = std::min<std::size_t>(19, a.size() - at);
        skipping.Render(a.data() + at, n);
        computing.Render(b.data() + at, n);
      }
      std::size_t differ = 0;
      for (std::size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
      EXPECT_EQ(differ, 0u) << c.name << ", step " << k;
      total += a.size();
    }
    if (c.skips) {
      EXPECT_GT(skipping.skipped_samples(), total / 2) << c.name;
    }
    EXPECT_EQ(computing.skipped_samples(), 0u) << c.name;
  }
}

// The timers run on chip time through a skipped stretch as through rendered samples.
TEST(Opl2Silence, TimersRunThroughSkippedSilence) {
  for (Opl2::Silence silence : {Opl2::Silence::kSkip, Opl2::Silence::kRenderAll}) {
    Opl2 chip(48000, silence);
    PortBus bus;
    bus.Map(Opl2::kBasePort, Opl2::kLastPort, &chip);
    std::vector<int16_t> s(48000);
    chip.Render(s.data(), s.size());  // silent from power-on: skipped after 10 ms
    // Timer 1 from 0x00: 256 units of 80 us, 20.48 ms.
    for (const auto& [reg, value] : {std::pair<int, int>{0x02, 0x00}, {0x04, 0x21}}) {
      bus.Write(Opl2::kBasePort, static_cast<uint8_t>(reg));
      bus.Write(Opl2::kLastPort, static_cast<uint8_t>(value));
    }
    chip.Render(s.data(), 960);  // 20 ms
    EXPECT_EQ(bus.Read(Opl2::kBasePort) & 0x40, 0) << (silence == Opl2::Silence::kSkip);
    chip.Render(s.data(), 48);  // 1 ms more
    EXPECT_EQ(bus.Read(Opl2::kBasePort) & 0xC0, 0xC0) << (silence == Opl2::Silence::kSkip);
  }
}

}  // namespace
}  // namespace machine
