// --rx-tone auto on recordings of our own transmission moved about the band, and the
// transmitter answering where the receiver was tuned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "dsp/tone_filters.h"
#include "e2e.h"
#include "own_transmission.h"

namespace {

using e2e::Dir;
namespace fs = std::filesystem;

// Own checks each recording against this rate, because the block length, the drift and the sample
// positions below are all worked out from it.
constexpr int kRate = 48000;
constexpr double kCardHz = 845;  // where the card's tone sounds in the recording

// `samples` at 48 kHz moved from the card's tone to `hz`, and `drift_hz_per_s` further up
// each second, retuned every 10 ms.
std::vector<float> Moved(const std::vector<float>& samples, double hz, double drift_hz_per_s = 0) {
  // The shifter takes a difference, not a target: 1500 Hz asks for +655 Hz and 700 Hz for -145 Hz.
  dsp::FrequencyShifter shifter(kRate, hz - kCardHz);
  std::vector<float> padded = samples;
  // The shifter's output lags its input by delay() samples. That many zeros at the end push the
  // last of the signal out, and the same number is cut from the front afterwards, so the result
  // keeps the input's length and timing.
  padded.resize(samples.size() + shifter.delay(), 0.0f);
  std::vector<float> out(padded.size());
  const std::size_t block = kRate / 100;
  for (std::size_t at = 0; at < padded.size(); at += block) {
    const std::size_t n = std::min(block, padded.size() - at);
    // The shift holds for a block of 480 samples and is worked out from the block's start. At 4 Hz
    // a second, the block at sample 96000 is moved 8 Hz further than the first.
    shifter.SetShift(hz - kCardHz + drift_hz_per_s * static_cast<double>(at) / kRate);
    shifter.Process(padded.data() + at, out.data() + at, n);
  }
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(shifter.delay()));
  return out;
}

// Light noise, the same every run.
void AddNoise(std::vector<float>& samples, float amplitude) {
  uint32_t state = 12345;
  for (float& s : samples) {
    // Unsigned arithmetic wraps at 32 bits by definition, so the sequence repeats exactly. The low
    // 8 bits, the least random of such a generator, are dropped. The 24 left, divided by 2^23 and
    // less 1, run from -1 to just under 1.
    state = state * 1664525u + 1013904223u;
    s += amplitude * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
  }
}

// The text read, its lines' times cut off and joined.
std::string TextRead(const fs::path& path) {
  std::string joined;
  for (const std::string& line : e2e::Lines(e2e::ReadFile(path))) {
    // Only the first space is a separator, so later ones stay as part of the text. A line with no
    // space adds nothing.
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) joined += line.substr(space + 1);
  }
  return joined;
}

// The characters one text differs from another by, in parts of the other's length.
double ErrorRate(const std::string& read, const std::string& sent) {
  // Edit distance in a single row: after pass i, row[j] is the fewest insertions, deletions and
  // substitutions between the first i characters sent and the first j read. `diagonal` keeps the
  // previous pass's row[j - 1], which has been overwritten by then.
  std::vector<std::size_t> row(read.size() + 1);
  for (std::size_t j = 0; j <= read.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= sent.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= read.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (sent[i - 1] == read[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  // "CO" read for "CQ" sent is one substitution in two characters, 0.5. A reading much longer than
  // the text can give more than 1, and an empty text divides by 1.
  return static_cast<double>(row[read.size()]) / static_cast<double>(std::max<std::size_t>(sent.size(), 1));
}

// Each test records the program's own transmission with Own, shapes it with Moved and AddNoise,
// writes it to `dir` and runs the program on it. GoogleTest builds a new fixture for each test, so
// no recording or reading passes from one to another.
class AutoTune : public ::testing::Test {
 protected:
  void SetUp() override { e2e::WriteFile(dir / "CALLSIGN.TXT", "X1ABC\nNONE\n"); }

  std::vector<float> Own(const std::string& text, double lead_s, double tail_s) {
    std::string error;
    // EXPECT and not ASSERT, since GoogleTest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(e2e::RecordOwnTransmission(dir, text, false, lead_s, tail_s, dir / "own.wav", &error)) << error;
    int rate = 0;
    std::vector<float> samples = e2e::ReadMonoWav(dir / "own.wav", &rate);
    EXPECT_EQ(rate, kRate);
    return samples;
  }

  // Receives `name`.wav with --rx-tone `tone`; the text read, and what was said.
  std::string Receive(const std::string& name, const std::string& tone, std::string* said = nullptr) {
    // The tone is part of the output's name, so readings of one recording at two tones stay apart:
    // above1500.txt and aboveauto.txt.
    const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", name + ".wav", "--rx-tone", tone,
                                         "--text-out", name + tone + ".txt"});
    EXPECT_EQ(r.code, 0) << name << " " << tone << ": " << r.err;
    if (said != nullptr) *said = r.err;
    return TextRead(dir / (name + tone + ".txt"));
  }

  Dir dir;
};

const std::string kCall = "CQ CQ DE X1ABC X1ABC PSE K";

TEST_F(AutoTune, ReadsAStationAnywhereInTheBandAsItsExactToneDoesAndTakesTheStrongerOfTwo) {
  const std::vector<float> own = Own(kCall, 1.0, 1.0);
  struct Case {
    const char* name;
    double strong_hz;
    double weak_hz;  // 0: none
  } cases[] = {
      {"at1500", 1500, 0}, {"at2200", 2200, 0}, {"at700", 700, 0},
      {"above", 1500, 2300}, {"below", 2200, 1400},
  };
  for (const Case& c : cases) {
    std::vector<float> sound = Moved(own, c.strong_hz);
    if (c.weak_hz > 0) {
      // The other station's text begins half a second later, at half the level.
      const std::vector<float> other = Moved(own, c.weak_hz);
      const std::size_t late = kRate / 2;
      sound.resize(std::max(sound.size(), other.size() + late), 0.0f);
      // 0.3 against 0.6 is the half level. Together they reach 0.9 for full-scale inputs, which
      // leaves room for the noise.
      for (std::size_t n = 0; n < other.size(); ++n) sound[n + late] = sound[n + late] * 0.6f + 0.3f * other[n];
    }
    AddNoise(sound, 0.02f);
    e2e::WriteMonoWav(dir / (std::string(c.name) + ".wav"), sound, kRate);
    const std::string exact = Receive(c.name, std::to_string(static_cast<int>(c.strong_hz)));
    std::string said;
    const std::string found = Receive(c.name, "auto", &said);
    // Checked as well as the equality below, which two empty readings would also meet.
    EXPECT_NE(exact.find("X1ABC"), std::string::npos) << c.name << ": " << exact;
    EXPECT_EQ(found, exact) << c.name;
    EXPECT_NE(said.find("receiving a station at " + std::to_string(static_cast<int>(c.strong_hz)) + " Hz"),
              std::string::npos)
        << c.name << ": " << said;
  }
}

TEST_F(AutoTune, FollowsAStationDriftingUpThreeHundredHertzOverItsLongTransmission) {
  std::string text;
  while (text.size() < 140) text += "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 ";
  // The sentence is 55 characters, so the loop stops at 165 and the cut leaves exactly 140.
  text.resize(140);
  const std::vector<float> own = Own(text, 1.0, 1.0);
  const double seconds = static_cast<double>(own.size()) / kRate;
  ASSERT_GT(seconds, 70);
  std::vector<float> steady = Moved(own, 1200);
  // Spread over the recording's whole length, the drift ends close to 1500 Hz.
  std::vector<float> drifting = Moved(own, 1200, 300 / seconds);
  AddNoise(steady, 0.02f);
  AddNoise(drifting, 0.02f);
  e2e::WriteMonoWav(dir / "steady.wav", steady, kRate);
  e2e::WriteMonoWav(dir / "drifting.wav", drifting, kRate);
  const double exact = ErrorRate(Receive("steady", "1200"), text);
  const double followed = ErrorRate(Receive("drifting", "auto"), text);
  const double fixed = ErrorRate(Receive("drifting", "1200"), text);
  std::cout << "error rate over " << seconds << " s: undrifted at its tone " << exact * 100 << "%, drifting with auto "
            << followed * 100 << "%, drifting at the starting tone " << fixed * 100 << "%" << std::endl;
  // If the steady reading has 1% errors, the followed one may have up to 3%; the fixed one must
  // then have over 20 points more than the followed.
  EXPECT_LE(followed, exact + 0.02);
  EXPECT_GT(fixed, followed + 0.2) << "a drift the receiver's band cannot follow without the finder";
}

TEST_F(AutoTune, SaysWhenThereIsNothingToTune) {
  std::vector<float> noise(static_cast<std::size_t>(12 * kRate), 0.0f);
  AddNoise(noise, 0.2f);
  std::vector<float> carrier(static_cast<std::size_t>(12 * kRate));
  for (std::size_t n = 0; n < carrier.size(); ++n) carrier[n] = 0.4f * std::sin(2 * M_PI * 1300 * n / kRate);
  AddNoise(carrier, 0.02f);
  e2e::WriteMonoWav(dir / "noise.wav", noise, kRate);
  e2e::WriteMonoWav(dir / "carrier.wav", carrier, kRate);
  struct Case {
    std::vector<std::string> args;
    const char* said;
  } cases[] = {
      {{"--audio-in", "noise.wav"}, "no Feld-Hell station heard"},
      {{"--audio-in", "carrier.wav"}, "no Feld-Hell station heard"},
      {{"--audio-in", "demo", "--duration", "2"}, "'demo' is neither: nothing to tune"},
      {{"--audio-in", "silence", "--duration", "2"}, "'silence' is neither: nothing to tune"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--rx-tone", "auto"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = e2e::Run(dir, args);
    EXPECT_EQ(r.code, 0) << c.args[1] << ": " << r.err;
    const std::size_t at = r.err.find(c.said);
    EXPECT_NE(at, std::string::npos) << c.args[1] << ": " << r.err;
    // When the message is missing, `at` + 1 wraps to 0 and the search finds nothing again, so only
    // the check above fails.
    EXPECT_EQ(r.err.find(c.said, at + 1), std::string::npos) << c.args[1] << ": said once";
    EXPECT_EQ(r.err.find("receiving a station"), std::string::npos) << c.args[1] << ": " << r.err;
  }
  // Finding no station still exits with 0, but a malformed tone is a usage error and exits with 2.
  const e2e::Result bad = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "noise.wav", "--rx-tone", "automatic"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("--rx-tone takes auto or a frequency in Hz"), std::string::npos) << bad.err;
}

TEST_F(AutoTune, TheTransmitterAnswersWhereTheStationWasFoundUnlessTxToneIsGiven) {
  const std::vector<float> own = Own(kCall, 1.0, 12.0);
  std::vector<float> sound = Moved(own, 1500);
  AddNoise(sound, 0.02f);
  e2e::WriteMonoWav(dir / "call.wav", sound, kRate);
  // Two tune-ups after the call: each transmission takes the tone as it begins.
  e2e::WriteFile(dir / "answer.keys", "@9 F10 F3 @11 Esc @11.2 Esc @12 F10 F3 @14 Esc @14.2 Esc\n");
  struct Case {
    std::vector<std::string> args;
    double tone_hz;
  } cases[] = {
      {{"--rx-tone", "auto"}, 1500},
      {{"--rx-tone", "auto", "--tx-tone", "1000"}, 1000},
      {{"--rx-tone", "1500"}, kCardHz},  // a tone given is not a station found: the card's own
      {{}, kCardHz},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--headless", "--fast", "--audio-in", "call.wav", "--keys", "answer.keys",
                                     "--audio-out", "answer.wav"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const e2e::Result r = e2e::Run(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    int rate = 0;
    const std::vector<float> out = e2e::ReadMonoWav(dir / "answer.wav", &rate);
    std::vector<int16_t> samples(out.size());
    for (std::size_t n = 0; n < out.size(); ++n) samples[n] = static_cast<int16_t>(std::lround(out[n] * 32767));
    // Each window is one second inside a tune-up, half a second after its keys and before its Esc:
    // 9.5 to 10.5 s, then 12.5 to 13.5 s. The second shows that the tone holds for a later
    // transmission too.
    for (double from : {9.5, 12.5}) {
      const auto at = static_cast<std::size_t>(from * kRate);
      ASSERT_LT(at + kRate, samples.size());
      // The level comes first because a frequency measured on silence would mean nothing.
      ASSERT_GT(e2e::Rms(samples, at, at + kRate), 100) << "the tune-up sounds at " << from << " s";
      const double hz = e2e::MeasuredHz(samples, at, at + kRate);
      EXPECT_NEAR(hz, c.tone_hz, 3) << from << " s, " << r.err;
      std::cout << "the tune-up at " << from << " s sounds at " << hz << " Hz (" << c.tone_hz << " Hz asked)" << std::endl;
    }
  }
}

}  // namespace
