// The sound path's tone filters: the frequency shifter (--tx-tone, --rx-tone), the keying
// shaper (--tx-shape), and the output stage's sink behind them, which keeps a file's samples
// where the stage rendered them.
#include "dsp/tone_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "entry/program_view.h"
#include "machine/clock/clock.h"

namespace machine {

using dsp::FilteredSink;
using dsp::FrequencyShifter;
using dsp::KeyingShaper;
using dsp::TransmitFilter;
namespace {

// The program's tones: the card's, where it sounds on the chip, and the middle of the
// receiver's pass band.
const double kChipToneHz = entry::ViewOfProgram().chip_tone_hz;
const double kPassBandCentreHz = entry::ViewOfProgram().pass_band.centre_hz(kTickRateHz);

constexpr double kTwoPi = 2 * std::numbers::pi;

// A tone of amplitude 0.5, on from sample `on` to sample `off` (exclusive); `phase` in radians.
std::vector<float> KeyedTone(double rate_hz, double hz, std::size_t length, std::size_t on, std::size_t off,
                             double phase = 0) {
  std::vector<float> s(length, 0.0f);
  for (std::size_t n = on; n < off && n < length; ++n)
    s[n] = static_cast<float>(0.5 * std::cos(kTwoPi * hz * static_cast<double>(n) / rate_hz + phase));
  return s;
}

// The best fit of a tone at `hz` to s[from, to): its amplitude, and what is left of s beside it
// relative to the tone (in dB).
struct Fit {
  double amplitude = 0;
  double rest_db = 0;
};
Fit FitTone(const std::vector<float>& s, std::size_t from, std::size_t to, double hz, double rate_hz) {
  double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double c = std::cos(kTwoPi * hz * static_cast<double>(n) / rate_hz);
    const double q = std::sin(kTwoPi * hz * static_cast<double>(n) / rate_hz);
    cc += c * c;
    ss += q * q;
    cs += c * q;
    xc += s[n] * c;
    xs += s[n] * q;
  }
  const double det = cc * ss - cs * cs;
  const double a = (xc * ss - xs * cs) / det;
  const double b = (xs * cc - xc * cs) / det;
  double rest = 0;
  double tone = 0;
  for (std::size_t n = from; n < to; ++n) {
    const double fitted = a * std::cos(kTwoPi * hz * static_cast<double>(n) / rate_hz) +
                          b * std::sin(kTwoPi * hz * static_cast<double>(n) / rate_hz);
    rest += (s[n] - fitted) * (s[n] - fitted);
    tone += fitted * fitted;
  }
  return {std::hypot(a, b), 10 * std::log10(rest / tone)};
}

std::vector<float> Shift(dsp::FrequencyShifter& shifter, const std::vector<float>& in, std::size_t piece) {
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    shifter.Process(in.data() + at, out.data() + at, n);
  }
  return out;
}

std::vector<float> Shape(dsp::KeyingShaper& shaper, const std::vector<float>& in, std::size_t piece) {
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size(); at += piece) {
    const std::size_t n = std::min(piece, in.size() - at);
    shaper.Process(in.data() + at, out.data() + at, n);
  }
  return out;
}

TEST(FrequencyShifter, TheQuadratureIsExactBetweenTheEdgesAtEveryRate) {
  for (double rate : {2450.0, 8000.0, 44100.0, 48000.0, 96000.0}) {
    const dsp::FrequencyShifter shifter(rate, 100);
    const double edge = dsp::FrequencyShifter::EdgeHz(rate);
    double worst = 0;
    for (double hz = edge; hz <= rate / 2 - edge; hz += edge / 8)
      worst = std::max(worst, std::fabs(shifter.HilbertGain(hz) - 1));
    // An error e in the quadrature leaves a mirror image e / 2 of the tone.
    EXPECT_LT(20 * std::log10(worst / 2), -dsp::FrequencyShifter::kImageDb) << rate;
  }
  EXPECT_DOUBLE_EQ(dsp::FrequencyShifter::EdgeHz(48000), 240);
  EXPECT_DOUBLE_EQ(dsp::FrequencyShifter::EdgeHz(96000), 250);
  EXPECT_DOUBLE_EQ(dsp::FrequencyShifter::EdgeHz(2450), 12.25);
}

TEST(FrequencyShifter, MovesAToneAndLeavesNothingElse) {
  struct Case {
    const char* name;
    double rate_hz;
    double from_hz;
    double to_hz;
  };
  const Case cases[] = {
      {"the card's tone up to 985 Hz", 48000, kChipToneHz, 985},
      {"the card's tone down to 300 Hz", 48000, kChipToneHz, 300},
      {"the card's tone up to 3000 Hz", 48000, kChipToneHz, 3000},
      {"a station at 1500 Hz into the pass band", 48000, 1500, kPassBandCentreHz},
      {"a station at 2900 Hz at 44.1 kHz", 44100, 2900, kPassBandCentreHz},
      {"a station at 1100 Hz at the tick rate's 2450 Hz", 2450, 1100, kPassBandCentreHz},
      {"a station at 400 Hz at 8 kHz", 8000, 400, kPassBandCentreHz},
  };
  for (const Case& c : cases) {
    dsp::FrequencyShifter shifter(c.rate_hz, c.to_hz - c.from_hz);
    const std::size_t length = static_cast<std::size_t>(c.rate_hz);  // a second
    const std::vector<float> out = Shift(shifter, KeyedTone(c.rate_hz, c.from_hz, length, 0, length), 1000);
    // Clear of the filter's start and of the tone's end.
    const Fit fit = FitTone(out, 2 * shifter.delay(), length - 2 * shifter.delay(), c.to_hz, c.rate_hz);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.001) << c.name;
    EXPECT_LT(fit.rest_db, -60) << c.name << ": the mirror image, the old tone and the oscillator's error";
  }
}

TEST(FrequencyShifter, WithoutAShiftItIsADelayOfItsHalfLength) {
  for (double rate : {2450.0, 48000.0, 192000.0}) {
    dsp::FrequencyShifter shifter(rate, 0);
    const std::size_t length = 4 * shifter.delay() + 100;
    std::vector<float> in(length);
    for (std::size_t n = 0; n < length; ++n) in[n] = static_cast<float>(std::sin(0.37 * static_cast<double>(n * n % 101)));
    const std::vector<float> out = Shift(shifter, in, 77);
    for (std::size_t n = 0; n < length; ++n) {
      const float expected = n >= shifter.delay() ? in[n - shifter.delay()] : 0.0f;
      ASSERT_EQ(out[n], expected) << rate << " Hz, sample " << n;
    }
    // The same length up to 50 kHz (3.9 ms at 48 kHz); above, where the edge stays at 250 Hz,
    // the same time.
    EXPECT_NEAR(static_cast<double>(shifter.delay()), 189 * std::max(1.0, rate / 50000), 4) << rate;
  }
}

TEST(FrequencyShifter, ThereAndBackGivesTheKeyedToneAgain) {
  // Soft-edged keying, so that nothing of it lies near 0 Hz where the shift is not exact.
  constexpr double kRate = 48000;
  std::vector<float> keyed = KeyedTone(kRate, 1200, 24000, 0, 24000);
  for (std::size_t n = 0; n < keyed.size(); ++n) {
    const double t = static_cast<double>(n) / kRate;
    keyed[n] *= static_cast<float>(0.5 - 0.5 * std::cos(kTwoPi * 20 * t));
  }
  dsp::FrequencyShifter down(kRate, -700);
  FrequencyShifter up(kRate, 700);
  const std::vector<float> back = Shift(up, Shift(down, keyed, 512), 333);
  const std::size_t delay = down.delay() + up.delay();
  // Each shifter's oscillator starts with its own first output sample: the second one's is the
  // first's delay later, which turns the tone by 700 Hz times that.
  const double turn = kTwoPi * 700 * static_cast<double>(up.delay()) / kRate;
  double error = 0;
  double signal = 0;
  for (std::size_t n = delay + 1000; n < keyed.size(); ++n) {
    const std::size_t k = n - delay;
    const double t = static_cast<double>(k) / kRate;
    const double expected = 0.5 * (0.5 - 0.5 * std::cos(kTwoPi * 20 * t)) * std::cos(kTwoPi * 1200 * t + turn);
    error += (back[n] - expected) * (back[n] - expected);
    signal += expected * expected;
  }
  EXPECT_LT(10 * std::log10(error / signal), -55);
}

TEST(FrequencyShifter, TheSamePiecesOrNoneGiveTheSameSamples) {
  dsp::FrequencyShifter whole(48000, 140);
  const std::vector<float> in = KeyedTone(48000, 845, 30000, 1000, 20000);
  const std::vector<float> expected = Shift(whole, in, in.size());
  for (std::size_t piece : {1u, 7u, 256u, 257u, 4096u}) {
    FrequencyShifter pieces(48000, 140);
    EXPECT_EQ(Shift(pieces, in, piece), expected) << piece;
  }
}

TEST(FrequencyShifter, SilenceStaysSilentBeforeAndAfterSound) {
  dsp::FrequencyShifter shifter(48000, 500);
  const std::vector<float> out = Shift(shifter, KeyedTone(48000, 845, 20000, 5000, 6000), 1024);
  // Each output sample comes from the 2 delay() + 1 input samples up to its own.
  for (std::size_t n = 0; n < 5000; ++n) ASSERT_EQ(out[n], 0.0f) << n;
  for (std::size_t n = 6000 + 2 * shifter.delay(); n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;
  EXPECT_NE(out[5500 + shifter.delay()], 0.0f);
}

TEST(FrequencyShifter, FitsWhatTheRateCanHold) {
  struct Case {
    double rate_hz;
    double from_hz;
    double to_hz;
    bool fits;
  };
  const Case cases[] = {
      {48000, 1500, kPassBandCentreHz, true},   {48000, 300, kPassBandCentreHz, true},
      {48000, 239, kPassBandCentreHz, false},
      {48000, 3000, kPassBandCentreHz, true},   {8000, 3000, kPassBandCentreHz, true},
      {2450, 1000, kPassBandCentreHz, true},    {2450, 1112, kPassBandCentreHz, true},
      {2450, 1113, kPassBandCentreHz, false},   {2450, 1500, kPassBandCentreHz, false},
      {2000, 500, kPassBandCentreHz, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dsp::FrequencyShifter::Fits(c.rate_hz, c.from_hz, c.to_hz), c.fits) << c.rate_hz << " " << c.from_hz;
  // Half the tick rate, less the edge and the band kept about the station.
  EXPECT_NEAR(dsp::FrequencyShifter::HighestHz(1193181.0 / 487), 1225.03 - 12.25 - 100, 0.01);
}

TEST(PassBand, ItsMiddleIsBin103OfTheReceiversTransform) {
  EXPECT_NEAR(kPassBandCentreHz, 985.76, 0.01);
  EXPECT_NEAR(kChipToneHz, 845.08, 0.01);
}

// The envelope of a keyed tone through the shaper: the tone keyed as a cosine and as a sine,
// each shaped, are the two halves of one complex tone.
std::vector<double> ShapedEnvelope(double edge_ms, std::size_t length, std::size_t on, std::size_t off,
                                   std::size_t* delay) {
  dsp::KeyingShaper cosine(48000, kChipToneHz, edge_ms);
  KeyingShaper sine(48000, kChipToneHz, edge_ms);
  const std::vector<float> c = Shape(cosine, KeyedTone(48000, kChipToneHz, length, on, off), 100);
  const std::vector<float> s = Shape(sine, KeyedTone(48000, kChipToneHz, length, on, off, -kTwoPi / 4), 100);
  std::vector<double> envelope(length);
  for (std::size_t n = 0; n < length; ++n) envelope[n] = std::hypot(c[n], s[n]) / 0.5;
  *delay = cosine.delay();
  return envelope;
}

// Where an edge of `envelope` crosses `level` (interpolated), searching from `from`.
double Crossing(const std::vector<double>& envelope, std::size_t from, double level, bool rising) {
  for (std::size_t n = from + 1; n < envelope.size(); ++n) {
    const bool crossed = rising ? envelope[n - 1] < level && envelope[n] >= level
                                : envelope[n - 1] > level && envelope[n] <= level;
    if (crossed) return static_cast<double>(n - 1) + (level - envelope[n - 1]) / (envelope[n] - envelope[n - 1]);
  }
  return -1;
}

TEST(KeyingShaper, EdgesAreCentredOnTheKeyingInstantsAndLastTheirLength) {
  for (double edge_ms : {1.0, 2.0, 5.0, 8.0}) {
    constexpr std::size_t kOn = 2000;
    constexpr std::size_t kOff = 3000;
    std::size_t delay = 0;
    const std::vector<double> envelope = ShapedEnvelope(edge_ms, 5000, kOn, kOff, &delay);
    EXPECT_EQ(delay, static_cast<std::size_t>(24 * edge_ms) - 1 + dsp::FrequencyShifter(48000, 0).delay()) << edge_ms;
    // The tone goes on between samples kOn - 1 and kOn, and off between kOff - 1 and kOff.
    const double on = Crossing(envelope, 0, 0.5, true) - static_cast<double>(delay);
    const double off = Crossing(envelope, kOn + delay, 0.5, false) - static_cast<double>(delay);
    EXPECT_NEAR(on, kOn - 0.5, 0.3) << edge_ms;
    EXPECT_NEAR(off, kOff - 0.5, 0.3) << edge_ms;
    // Nothing of the tone half an edge before its instant, all of it half an edge after (but
    // for the ripple of the next test).
    const double edge = 48 * edge_ms;
    EXPECT_LT(envelope[static_cast<std::size_t>(kOn + delay - edge / 2 - 1)], 0.05) << edge_ms;
    EXPECT_NEAR(envelope[static_cast<std::size_t>(kOn + delay + edge / 2 + 1)], 1.0, 0.05) << edge_ms;
    EXPECT_NEAR(envelope[(kOn + kOff) / 2 + delay], 1.0, 0.01) << edge_ms << ": the tone's level is kept";
  }
}

TEST(KeyingShaper, AHardKeyedToneComesOutRaisedCosineKeyedWhateverItsPhase) {
  // The ideal: the keying convolved with the half-sine window, on the tone with its phase. The
  // hard-keyed tone's own mirror image below 0 Hz, which no filter tells from the tone, leaves
  // a ripple that falls as the edge grows longer: at most 0.2 / edge_ms of the tone.
  constexpr std::size_t kOn = 2000;
  constexpr std::size_t kOff = 3000;
  const double kW0 = kTwoPi * kChipToneHz / 48000;
  for (double edge_ms : {1.0, 2.0, 3.0, 5.0, 8.0}) {
    const std::size_t length = static_cast<std::size_t>(std::lround(48 * edge_ms)) - 1;
    std::vector<double> running(length + 1, 0.0);  // the window's running sum, to 1
    for (std::size_t k = 0; k < length; ++k)
      running[k + 1] = running[k] + std::sin(std::numbers::pi * static_cast<double>(k + 1) / static_cast<double>(length + 1));
    for (double& r : running) r /= running.back();
    double worst = 0;
    for (double phase = 0; phase < kTwoPi; phase += 0.4) {
      dsp::KeyingShaper shaper(48000, kChipToneHz, edge_ms);
      const std::vector<float> out = Shape(shaper, KeyedTone(48000, kChipToneHz, 6000, kOn, kOff, phase), 100);
      for (std::size_t n = kOn - length; n < kOff + length; ++n) {
        // The part of the window, centred on n, that lies over the keyed samples.
        const auto covered = [&](std::size_t edge) {
          const long first = static_cast<long>(edge) - static_cast<long>(n) + static_cast<long>((length - 1) / 2);
          return running[static_cast<std::size_t>(std::clamp<long>(static_cast<long>(length) - first, 0, static_cast<long>(length)))];
        };
        const double envelope = covered(kOn) - covered(kOff);
        const double ideal = 0.5 * envelope * std::cos(kW0 * static_cast<double>(n) + phase);
        worst = std::max(worst, std::fabs(out[n + shaper.delay()] - ideal) / 0.5);
      }
    }
    EXPECT_LT(worst, 0.2 / edge_ms) << edge_ms;
  }
}

TEST(KeyingShaper, ItsTapsAreSymmetricAndItsGainAtTheToneIsOne) {
  const dsp::KeyingShaper shaper(48000, kChipToneHz, 3);
  const std::vector<float>& taps = shaper.taps();
  ASSERT_EQ(taps.size(), 2 * shaper.delay() + 1);
  double in_phase = 0;
  double quadrature = 0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    EXPECT_NEAR(taps[k], taps[taps.size() - 1 - k], 1e-7) << k;
    const double t = static_cast<double>(k) - static_cast<double>(shaper.delay());
    in_phase += taps[k] * std::cos(kTwoPi * kChipToneHz / 48000 * t);
    quadrature += taps[k] * std::sin(kTwoPi * kChipToneHz / 48000 * t);
  }
  EXPECT_NEAR(in_phase, 1, 1e-3);
  EXPECT_NEAR(quadrature, 0, 1e-6);
}

TEST(KeyingShaper, TheSamePiecesOrNoneGiveTheSameSamples) {
  const std::vector<float> in = KeyedTone(48000, kChipToneHz, 20000, 3000, 9000);
  dsp::KeyingShaper whole(48000, kChipToneHz, 2);
  const std::vector<float> expected = Shape(whole, in, in.size());
  for (std::size_t piece : {1u, 95u, 96u, 4096u}) {
    KeyingShaper pieces(48000, kChipToneHz, 2);
    EXPECT_EQ(Shape(pieces, in, piece), expected) << piece;
  }
  EXPECT_EQ(expected[2999], 0.0f) << "silence until the tone comes in";
  EXPECT_EQ(expected[9000 + 2 * whole.delay()], 0.0f) << "and again once it has gone through";
}

// Keeps what it is given.
class Recorder : public AudioSink {
 public:
  explicit Recorder(std::vector<int16_t>* samples, bool* closed) : samples_(samples), closed_(closed) {}
  void Write(const int16_t* samples, std::size_t count) override { samples_->insert(samples_->end(), samples, samples + count); }
  void Close() override { *closed_ = true; }
  bool eager() const override { return true; }

 private:
  std::vector<int16_t>* samples_;
  bool* closed_;
};

TEST(FilteredSink, AFileGetsEverySampleWhereTheStageRenderedItADeviceGetsThemLater) {
  // No shift at all: what comes out is what went in, moved by the filter's delay or not.
  std::vector<int16_t> in(20000);
  for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<int16_t>((n * 7919) % 20001) - 10000;
  for (bool compensate : {true, false}) {
    std::vector<int16_t> out;
    bool closed = false;
    auto filter = std::make_unique<dsp::TransmitFilter>(0, kChipToneHz, kChipToneHz);
    const std::size_t delay = filter->delay();
    dsp::FilteredSink sink(std::make_unique<Recorder>(&out, &closed), std::move(filter), compensate);
    EXPECT_TRUE(sink.eager());
    for (std::size_t at = 0; at < in.size(); at += 333) sink.Write(in.data() + at, std::min<std::size_t>(333, in.size() - at));
    EXPECT_FALSE(closed);
    sink.Close();
    EXPECT_TRUE(closed) << compensate;
    ASSERT_GT(delay, 0u);
    std::vector<int16_t> expected = in;
    // A device hears it all the delay later, the filter's tail at the end.
    if (!compensate) expected.insert(expected.begin(), delay, 0);
    EXPECT_EQ(out, expected) << (compensate ? "a file" : "a device");
  }
}

TEST(FilteredSink, AShapedToneTheEndCutsEndsWithItsEdge) {
  // The card's tone keyed until `before_end` samples before the sink closes: the output's last
  // millisecond is silent whatever that is; a tone gone through the filter long before the end
  // adds nothing.
  struct Case {
    std::size_t before_end;
    bool longer;
  };
  for (const Case c : {Case{0, true}, Case{10, true}, Case{47, true}, Case{60, true}, Case{4800, false}}) {
    const std::vector<float> tone = KeyedTone(48000, kChipToneHz, 20000, 3000, 20000 - c.before_end);
    std::vector<int16_t> in(tone.size());
    for (std::size_t n = 0; n < in.size(); ++n) in[n] = static_cast<int16_t>(std::lround(tone[n] * 16000));
    std::vector<int16_t> out;
    bool closed = false;
    dsp::FilteredSink sink(std::make_unique<Recorder>(&out, &closed),
                           std::make_unique<dsp::TransmitFilter>(2, std::nullopt, kChipToneHz), true);
    sink.Write(in.data(), in.size());
    sink.Close();
    ASSERT_GE(out.size(), in.size()) << c.before_end;
    EXPECT_EQ(out.size() > in.size(), c.longer) << c.before_end;
    int peak = 0, tail = 0;
    for (std::size_t n = 0; n < out.size(); ++n) {
      peak = std::max(peak, std::abs(static_cast<int>(out[n])));
      if (n + 48 >= out.size()) tail = std::max(tail, std::abs(static_cast<int>(out[n])));
    }
    EXPECT_GT(peak, 7000) << c.before_end;
    EXPECT_LE(tail, peak / 100) << c.before_end;
  }
}

TEST(TransmitFilter, TheDelayIsTheShapersAndTheShiftersTogether) {
  const dsp::TransmitFilter shaped(2, std::nullopt, kChipToneHz);
  const dsp::TransmitFilter shifted(0, 985, kChipToneHz);
  const dsp::TransmitFilter both(2, 985, kChipToneHz);
  EXPECT_EQ(shaped.delay(), 47u + dsp::FrequencyShifter(48000, 0).delay());
  EXPECT_EQ(both.delay(), shaped.delay() + shifted.delay());
  EXPECT_EQ(dsp::TransmitFilter(0, std::nullopt, kChipToneHz).delay(), 0u);
}

}  // namespace
}  // namespace machine
