// The tones where the operator wants them, the whole program headless on virtual time: the
// transmitted tone moved (--tx-tone) and its keying softened (--tx-shape) with every edge on
// its sample, a station at another pitch received (--rx-tone), a recording from a card whose
// clock drifted straightened (--rx-ppm), and the output heard by default in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

using e2e::Dir;

constexpr int kRate = 48000;
constexpr double kTwoPi = 2 * std::numbers::pi;
// The card's tone: block 5, F-number 557 of a chip at 3579545 / 72 Hz.
constexpr double kChipToneHz = 845.0832;
// A pixel lasts 10 ticks of 487 timer clocks.
constexpr double kPixelSeconds = 10 * 487.0 / 1193181.0;

// Where the envelope crosses `level` (interpolated, in samples), up and down in turn.
std::vector<double> Edges(const std::vector<double>& envelope, double level, std::size_t from, std::size_t to) {
  std::vector<double> edges;
  for (std::size_t n = from + 1; n < to && n < envelope.size(); ++n) {
    const bool up = envelope[n - 1] < level && envelope[n] >= level;
    const bool down = envelope[n - 1] >= level && envelope[n] < level;
    if (up || down) edges.push_back(static_cast<double>(n - 1) + (level - envelope[n - 1]) / (envelope[n] - envelope[n - 1]));
  }
  return edges;
}

// The largest distance between the edges of two runs, which must be as many.
double LargestShift(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 1e9;
  double largest = 0;
  for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

void Fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -kTwoPi / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

// The envelope of a signal: the magnitude of its analytic signal (its spectrum with the
// negative frequencies taken out), smoothed over half a millisecond. An edge's middle stays
// where it was, and it is the same at any pitch: moving a signal in frequency leaves it as it was.
std::vector<double> Envelope(const std::vector<float>& s) {
  std::size_t n = 1;
  while (n < s.size()) n <<= 1;
  std::vector<std::complex<double>> a(n, 0.0);
  std::copy(s.begin(), s.end(), a.begin());
  Fft(a);
  for (std::size_t k = 1; k < n / 2; ++k) a[k] *= 2;
  for (std::size_t k = n / 2 + 1; k < n; ++k) a[k] = 0;
  // The inverse transform, by the forward one of the conjugates.
  for (auto& v : a) v = std::conj(v);
  Fft(a);
  std::vector<double> magnitude(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) magnitude[i] = std::abs(a[i]) / static_cast<double>(n);
  constexpr int kHalf = 12;
  std::vector<double> hann(2 * kHalf + 1);
  double sum = 0;
  for (int k = 0; k <= 2 * kHalf; ++k) sum += hann[static_cast<std::size_t>(k)] = 0.5 - 0.5 * std::cos(kTwoPi * (k + 1) / (2 * kHalf + 2));
  std::vector<double> envelope(s.size(), 0.0);
  for (std::size_t i = kHalf; i + kHalf < s.size(); ++i) {
    double acc = 0;
    for (int k = -kHalf; k <= kHalf; ++k) acc += hann[static_cast<std::size_t>(k + kHalf)] * magnitude[i + static_cast<std::size_t>(k)];
    envelope[i] = acc / sum;
  }
  return envelope;
}

// The width of the band in which the signal's spectrum (Welch: Hann windows of 8192 samples,
// half overlapping, their power averaged) stays within 40 dB of its peak: from the lowest to
// the highest frequency that reaches it.
double WidthAt40Db(const std::vector<float>& s, std::size_t from, std::size_t to) {
  constexpr std::size_t kSegment = 8192;
  std::vector<double> power(kSegment / 2, 0.0);
  for (std::size_t at = from; at + kSegment <= to; at += kSegment / 2) {
    std::vector<std::complex<double>> segment(kSegment);
    for (std::size_t k = 0; k < kSegment; ++k)
      segment[k] = s[at + k] * (0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(k) / kSegment));
    Fft(segment);
    for (std::size_t k = 0; k < kSegment / 2; ++k) power[k] += std::norm(segment[k]);
  }
  const double peak = *std::max_element(power.begin(), power.end());
  std::size_t low = power.size();
  std::size_t high = 0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    if (power[k] >= peak * 1e-4) {
      low = std::min(low, k);
      high = k;
    }
  }
  return static_cast<double>(high - low) * kRate / static_cast<double>(kSegment);
}

class Tones : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n"); }

  // A transmission to a WAV: `keys` as the key script, `options` added.
  std::vector<float> Transmit(const std::string& keys, const std::vector<std::string>& options,
                              const std::string& name, bool default_shape = false) {
    e2e::WriteFile(dir / (name + ".keys"), keys);
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "silence", "--keys",
                                     name + ".keys", "--audio-out", name + ".wav"};
    args.insert(args.end(), options.begin(), options.end());
    // The card's own keying unless a test asks for edges: what the tones are measured against.
    if (std::find(options.begin(), options.end(), "--tx-shape") == options.end() && !default_shape) {
      args.insert(args.end(), {"--tx-shape", "0"});
    }
    const e2e::Result r = e2e::Run(dir, args);
    EXPECT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    int rate = 0;
    std::vector<float> samples = e2e::ReadMonoWav(dir / (name + ".wav"), &rate);
    EXPECT_EQ(rate, kRate) << name;
    return samples;
  }

  Dir dir;
};

// Text from 0.5 s to 6 s, then the tune-up's steady tone from 6.5 s to 8.5 s.
const char* const kTextThenTuneUp = "@0.5 F10 \"HELL DE TEST1\" @6 Esc @6.5 F10 F3 @8.5 Esc @8.7 Esc @9 Esc\n";
constexpr double kTextFrom = 0.5;
constexpr double kTextTo = 6.0;
constexpr double kTuneFrom = 6.7;
constexpr double kTuneTo = 8.3;

std::size_t At(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

TEST_F(Tones, TxToneMovesTheToneAndKeepsEveryEdgeOnItsSample) {
  const std::vector<float> card = Transmit(kTextThenTuneUp, {}, "card");
  ASSERT_GT(card.size(), At(kTuneTo));
  const std::vector<double> card_envelope = Envelope(card);
  const double level = card_envelope[At((kTuneFrom + kTuneTo) / 2)];
  ASSERT_GT(level, 0.005) << "the tune-up sounds";
  const std::vector<double> card_edges = Edges(card_envelope, level / 2, At(kTextFrom), At(kTextTo));
  ASSERT_GT(card_edges.size(), 60u) << "the text's pixels";

  std::vector<int16_t> card_steady(card.size());
  for (std::size_t n = 0; n < card.size(); ++n) card_steady[n] = static_cast<int16_t>(std::lround(card[n] * 32768));
  EXPECT_NEAR(e2e::MeasuredHz(card_steady, At(kTuneFrom), At(kTuneTo)), kChipToneHz, 0.5);

  for (double tone : {985.0, 1500.0, 3000.0, 300.0}) {
    const std::string name = "tone" + std::to_string(static_cast<int>(tone));
    const std::vector<float> moved = Transmit(kTextThenTuneUp, {"--tx-tone", std::to_string(tone)}, name);
    EXPECT_EQ(moved.size(), card.size()) << tone << ": as long as the card's own";
    std::vector<int16_t> steady(moved.size());
    for (std::size_t n = 0; n < moved.size(); ++n) steady[n] = static_cast<int16_t>(std::lround(moved[n] * 32768));
    EXPECT_NEAR(e2e::MeasuredHz(steady, At(kTuneFrom), At(kTuneTo)), tone, 0.5) << tone;
    const std::vector<double> envelope = Envelope(moved);
    EXPECT_NEAR(envelope[At((kTuneFrom + kTuneTo) / 2)], level, 0.01 * level) << tone << ": the level is kept";
    // Far down, the keying's lower sidebands reach below 0 Hz, where no envelope tells them from
    // the tone (a tone keyed there has them too): its edges are not measured so.
    if (tone < kChipToneHz) continue;
    const std::vector<double> edges = Edges(envelope, level / 2, At(kTextFrom), At(kTextTo));
    ASSERT_EQ(edges.size(), card_edges.size()) << tone;
    EXPECT_LT(LargestShift(edges, card_edges), 0.5) << tone << ": every key-on and key-off on its sample";
  }
}

TEST_F(Tones, TxShapeNarrowsTheSignalAndKeepsTheEdgesMiddles) {
  // Text all the way: the spectrum of the keying.
  const std::string keys = "@0.5 F10 \"CQ CQ DE TEST1 TEST1 RYRYRY 0123456789\" @21 Esc @21.5 Esc\n";
  const std::vector<float> hard = Transmit(keys, {}, "hard");
  const std::vector<float> soft = Transmit(keys, {"--tx-shape", "2"}, "soft");
  ASSERT_EQ(soft.size(), hard.size());
  ASSERT_GT(hard.size(), At(21));
  const double hard_width = WidthAt40Db(hard, At(1), At(20));
  const double soft_width = WidthAt40Db(soft, At(1), At(20));
  EXPECT_GT(hard_width, 1800) << "the card keys hard";
  EXPECT_LT(soft_width, 1100) << "2 ms raised-cosine edges";
  RecordProperty("hard_width_hz", std::to_string(hard_width));
  RecordProperty("soft_width_hz", std::to_string(soft_width));

  const std::vector<double> hard_envelope = Envelope(hard);
  const std::vector<double> soft_envelope = Envelope(soft);
  const double level = *std::max_element(hard_envelope.begin(), hard_envelope.end());
  const std::vector<double> hard_edges = Edges(hard_envelope, level / 2, At(0.5), At(20));
  const std::vector<double> soft_edges = Edges(soft_envelope, level / 2, At(0.5), At(20));
  ASSERT_GT(hard_edges.size(), 200u);
  EXPECT_LT(LargestShift(soft_edges, hard_edges), 2.0) << "each edge's middle where the card keys";

  RecordProperty("edge_shift_samples", std::to_string(LargestShift(soft_edges, hard_edges)));
  // Both at once: shaped at the card's tone, then moved.
  const std::vector<float> both = Transmit(keys, {"--tx-shape", "2", "--tx-tone", "1500"}, "both");
  EXPECT_LT(WidthAt40Db(both, At(1), At(20)), 1100);
  const std::vector<double> both_edges = Edges(Envelope(both), level / 2, At(0.5), At(20));
  EXPECT_LT(LargestShift(both_edges, hard_edges), 2.0);
}

TEST_F(Tones, TheDefaultIsTwoMillisecondEdgesAndTheOptionsNeedAnOutput) {
  const std::vector<float> plain = Transmit(kTextThenTuneUp, {}, "plain", true);
  const std::vector<float> two = Transmit(kTextThenTuneUp, {"--tx-shape", "2"}, "two");
  const std::vector<float> card = Transmit(kTextThenTuneUp, {"--tx-shape", "0"}, "card");
  EXPECT_EQ(plain, two) << "unless given, the edges are 2 ms long";
  EXPECT_NE(plain, card) << "--tx-shape 0 is the card's own keying";
  e2e::WriteFile(dir / "t.keys", kTextThenTuneUp);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string notice;
  };
  const Case cases[] = {
      {"--tx-tone without an output", {"--tx-tone", "985"}, "feldhell: --tx-tone changes the card's output, and --audio-out is none\n"},
      {"--tx-shape without an output", {"--tx-shape", "2"}, "feldhell: --tx-shape changes the card's output, and --audio-out is none\n"},
      {"--rx-tone on the demo", {"--rx-tone", "1500", "--audio-in", "demo", "--duration", "1"},
       "feldhell: --rx-tone moves the sound of a capture device or a recording; 'demo' is neither\n"},
      {"--rx-ppm on silence", {"--rx-ppm", "100", "--audio-in", "silence", "--duration", "1"},
       "feldhell: --rx-ppm corrects the clock of a capture device or a recording; 'silence' is neither\n"},
      {"--rx-ppm auto on the demo", {"--rx-ppm", "auto", "--audio-in", "demo", "--duration", "1"},
       "feldhell: --rx-ppm auto follows the clock of the station in a capture device or a recording; 'demo' is "
       "neither, so nothing is corrected\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--keys", "t.keys"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = e2e::Run(dir, args);
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_EQ(r.err, c.notice) << c.name;
  }
}

// A Feld-Hell recording of `text` keyed on `hz`, at `rate` Hz (16-bit), made by a card whose
// clock runs `ppm` fast: it holds that many more samples a second than its header says. The
// edges rise and fall over half a millisecond; 0.5 s of quiet before and after.
void WriteRecording(const e2e::fs::path& path, const std::string& text, double hz, int rate, double ppm = 0) {
  const std::vector<int> pixels = e2e::TextPixels(text);
  const double true_rate = rate * (1 + ppm / 1e6);
  const double lead = 0.5;
  const std::size_t length = static_cast<std::size_t>((2 * lead + static_cast<double>(pixels.size()) * kPixelSeconds) * true_rate);
  std::vector<float> samples(length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = static_cast<double>(i) / true_rate - lead;
    // The keying, with edges a quarter of a millisecond either side of each pixel's bounds.
    const double pixel = t / kPixelSeconds;
    double gain = 0;
    const auto on = [&](long p) { return p >= 0 && p < static_cast<long>(pixels.size()) && pixels[static_cast<std::size_t>(p)] != 0; };
    const long p = static_cast<long>(std::floor(pixel));
    const double into = (pixel - static_cast<double>(p)) * kPixelSeconds;
    constexpr double kEdge = 0.00025;
    if (on(p)) gain = 1;
    if (into < kEdge && on(p) != on(p - 1)) gain = 0.5 + (on(p) ? 0.5 : -0.5) * (into / kEdge);
    if (kPixelSeconds - into < kEdge && on(p) != on(p + 1)) gain = 0.5 + (on(p) ? 0.5 : -0.5) * ((kPixelSeconds - into) / kEdge);
    samples[i] = static_cast<float>(0.5 * gain * std::sin(kTwoPi * hz * t));
  }
  e2e::WriteMonoWav(path, samples, rate);
}

// The receive screen's Hell band, the first of its two copies (rows 301..314 of columns
// 1..628), as far as it has been painted: 1 where a pixel is dark (a received pixel), 0
// where it is light. The columns not painted yet are black; the painted ones have a light
// pixel at least where no tone was.
std::vector<int> Band(const e2e::fs::path& screenshot) {
  const e2e::Png png = e2e::ReadPng(screenshot);
  std::vector<int> band;
  if (png.width != 640) return band;
  int painted = 0;
  for (int x = 1; x <= 628; ++x) {
    for (int y = 301; y <= 314; ++y) {
      if (png.at(x, y) != 0) painted = x;
    }
  }
  for (int x = 1; x <= painted; ++x) {
    for (int y = 301; y <= 314; ++y) band.push_back(png.at(x, y) <= 7 ? 1 : 0);
  }
  return band;
}

// Of the pixels dark in either band, the share dark in both.
double GlyphAgreement(std::vector<int> a, std::vector<int> b) {
  const std::size_t length = std::max(a.size(), b.size());
  a.resize(length, 0);
  b.resize(length, 0);
  int either = 0;
  int both = 0;
  for (std::size_t i = 0; i < length; ++i) {
    either += a[i] | b[i];
    both += a[i] & b[i];
  }
  return either == 0 ? 0 : static_cast<double>(both) / either;
}

int DarkPixels(const std::vector<int>& band) { return static_cast<int>(std::count(band.begin(), band.end(), 1)); }

class Receiving : public Tones {
 protected:
  // Decodes a recording to a screenshot; returns its Hell band.
  std::vector<int> Receive(const std::string& wav, const std::vector<std::string>& options, e2e::Result* result = nullptr) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", wav, "--screenshot", wav + ".png"};
    args.insert(args.end(), options.begin(), options.end());
    const e2e::Result r = e2e::Run(dir, args);
    if (result != nullptr) *result = r;
    EXPECT_EQ(r.code, 0) << wav << ": " << r.err;
    return Band(dir / (wav + ".png"));
  }
};

const std::string kText = "CQ CQ DE TEST1 TEST1 K";

TEST_F(Receiving, AStationAt1500HzWithRxToneReadsAsOneInThePassBand) {
  WriteRecording(dir / "985.wav", kText, 985, kRate);
  WriteRecording(dir / "1500.wav", kText, 1500, kRate);
  const std::vector<int> in_band = Receive("985.wav", {});
  ASSERT_GT(DarkPixels(in_band), 300) << "the text is on the screen";
  e2e::Result r;
  const std::vector<int> moved = Receive("1500.wav", {"--rx-tone", "1500"}, &r);
  EXPECT_EQ(r.err, "");
  EXPECT_GE(GlyphAgreement(moved, in_band), 0.95);
  RecordProperty("agreement", std::to_string(GlyphAgreement(moved, in_band)));
  // Without it, the station is outside the pass band.
  const std::vector<int> outside = Receive("1500.wav", {});
  EXPECT_LT(DarkPixels(outside), DarkPixels(in_band) / 10);
  // Nor does the shift leave a station where it was in the band: the one at 985 Hz is moved
  // out of it by the shift that brings 1500 Hz in.
  const std::vector<int> moved_out = Receive("985.wav", {"--rx-tone", "1500"});
  EXPECT_LT(DarkPixels(moved_out), DarkPixels(in_band) / 10);
}

TEST_F(Receiving, AtTheTickRateOnlyAStationTheFileCanHoldIsMoved) {
  // A 2450 Hz 8-bit recording, used byte for byte without the option.
  const std::vector<int> pixels = e2e::TextPixels(kText);
  std::vector<uint8_t> bytes(static_cast<std::size_t>(e2e::kTickRate), 128);
  for (int p : pixels) {
    for (int k = 0; k < 10; ++k) {
      const double t = static_cast<double>(bytes.size()) / e2e::kTickRate;
      bytes.push_back(static_cast<uint8_t>(std::lround(128 + (p ? 60 : 0) * std::sin(kTwoPi * 1050 * t))));
    }
  }
  bytes.insert(bytes.end(), static_cast<std::size_t>(e2e::kTickRate), 128);
  e2e::WriteWav8(dir / "tick.wav", bytes);
  e2e::Result r;
  // 1050 Hz lies at the band's edge: moved to its middle it reads better than where it was.
  const std::vector<int> moved = Receive("tick.wav", {"--rx-tone", "1050"}, &r);
  EXPECT_EQ(r.err, "");
  EXPECT_GT(DarkPixels(moved), 300);
  for (const char* tone : {"1500", "1113"}) {
    const e2e::Result refused = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "tick.wav", "--rx-tone", tone});
    EXPECT_EQ(refused.code, 2) << tone;
    EXPECT_EQ(refused.err, std::string("feldhell: tick.wav: at 2450 Hz it holds tones up to 1113 Hz, so no station at ") +
                               tone + " Hz can be moved into the receiver's band (--rx-tone)\n")
        << tone;
  }
}

TEST_F(Receiving, RxPpmStraightensARecordingFromACardWhoseClockRanFast) {
  // Long enough for the slant to show: about 30 s of text.
  const std::string text = kText + " " + kText + " " + kText;
  WriteRecording(dir / "true.wav", text, 985, kRate);
  WriteRecording(dir / "fast.wav", text, 985, kRate, 300);
  const std::vector<int> upright = Receive("true.wav", {});
  ASSERT_GT(DarkPixels(upright), 900);
  e2e::Result r;
  const std::vector<int> corrected = Receive("fast.wav", {"--rx-ppm", "300"}, &r);
  EXPECT_EQ(r.err, "") << "a recording's clock is corrected without a notice";
  const std::vector<int> slanted = Receive("fast.wav", {});
  const double straightened = GlyphAgreement(corrected, upright);
  const double left = GlyphAgreement(slanted, upright);
  RecordProperty("corrected", std::to_string(straightened));
  RecordProperty("uncorrected", std::to_string(left));
  EXPECT_GE(straightened, 0.95);
  EXPECT_LT(left, straightened - 0.1) << "without the correction the text slants";
  // The same clock error the other way is corrected the same way.
  WriteRecording(dir / "slow.wav", text, 985, kRate, -300);
  EXPECT_GE(GlyphAgreement(Receive("slow.wav", {"--rx-ppm", "-300"}), upright), 0.95);
}

// SDL's "disk" driver stands in for the sound card: what it plays goes to a file.
TEST(DefaultOutput, RealTimeRunsPlayOnThePlaybackDeviceVirtualTimeOnNone) {
  Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "TEST1\nNONE\n");
  // The tune-up's steady tone for a second.
  e2e::WriteFile(dir / "t.keys", "@0.3 F10 F3 @1.3 Esc @1.5 Esc @1.7 Esc\n");
  const std::vector<std::string> disk = {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=played.raw"};
  struct Case {
    const char* name;
    bool window;
    std::vector<std::string> args;
    bool played;
  };
  const Case cases[] = {
      {"real time", false, {}, true},
      {"real time, in a window", true, {}, true},
      {"virtual time", false, {"--fast"}, false},
      {"virtual time, in a window", true, {"--fast"}, false},
      {"real time, no output asked for", false, {"--audio-out", "none"}, false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    e2e::fs::remove(dir / "played.raw", ignored);
    std::vector<std::string> args = {"--audio-in", "silence", "--keys", "t.keys"};
    if (!c.window) args.push_back("--headless");
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = disk;
    // SDL's off-screen window needs no display.
    if (c.window) env.insert(env.end(), {"SDL_VIDEODRIVER=offscreen", "DISPLAY", "WAYLAND_DISPLAY"});
    const e2e::Result r = e2e::Run(dir, args, env);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(e2e::fs::exists(dir / "played.raw"), c.played) << c.name;
    if (!c.played) continue;
    // 16-bit samples at 48 kHz, as the device was opened.
    const std::string raw = e2e::ReadFile(dir / "played.raw");
    std::vector<int16_t> played(raw.size() / 2);
    std::memcpy(played.data(), raw.data(), played.size() * 2);
    std::size_t first = 0;
    while (first < played.size() && played[first] == 0) ++first;
    ASSERT_LT(first + kRate / 2, played.size()) << c.name << ": the tone was played";
    // In pieces of 40 ms: a program starved of the CPU (a loaded machine) may let the tune-up's
    // tone break for a moment, and the middle piece is a whole one.
    std::vector<double> pieces;
    for (std::size_t at = first + kRate / 10; at + kRate / 25 <= first + kRate / 2; at += kRate / 25)
      pieces.push_back(e2e::MeasuredHz(played, at, at + kRate / 25));
    std::nth_element(pieces.begin(), pieces.begin() + pieces.size() / 2, pieces.end());
    EXPECT_NEAR(pieces[pieces.size() / 2], kChipToneHz, 0.5) << c.name;
  }
}

}  // namespace
