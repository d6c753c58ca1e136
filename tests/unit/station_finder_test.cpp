// --rx-tone auto's station finder on stations of our own making: Feld-Hell keyed at 245 pixels
// a second, beside carriers, noise, other stations, drifting, stopping.
#include "dsp/station_finder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/tuning.h"

namespace dsp {
namespace {

constexpr double kRate = 8000;
constexpr double kPassBandHz = 986;
constexpr double kForever = std::numeric_limits<double>::infinity();

uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

// What the band holds: keyed stations, carriers, noise.
struct Station {
  double hz = 0;
  double amplitude = 0;
  uint32_t seed = 1;
  double from_s = 0;
  double to_s = kForever;
  double drift_hz_per_s = 0;
};
struct Band {
  std::vector<Station> stations;
  double carrier_hz = 0;  // 0: none
  double carrier_amplitude = 0;
  double noise = 0.05;
};

// `seconds` of the band. A station's text: characters of 7 columns of 14 pixels, 5 of them
// inked at random and 2 blank, a blank character every 5; 1 ms edges.
std::vector<float> Make(const Band& band, double seconds) {
  const auto length = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(length, 0.0f);
  for (const Station& s : band.stations) {
    uint32_t state = s.seed;
    double phase = 0;
    double envelope = 0;
    bool on = false;
    long pixel = -1;
    for (std::size_t n = 0; n < length; ++n) {
      const double t = static_cast<double>(n) / kRate;
      const long now = static_cast<long>(t * 245);
      if (now != pixel) {
        pixel = now;
        const long column = pixel / 14;
        const long character = column / 7;
        on = character % 6 != 5 && column % 7 < 5 && Next(state) % 5 < 2;
      }
      const bool sounding = on && t >= s.from_s && t < s.to_s;
      envelope += ((sounding ? 1.0 : 0.0) - envelope) * (1.0 / (0.001 * kRate));
      phase += 2 * std::numbers::pi * (s.hz + s.drift_hz_per_s * t) / kRate;
      out[n] += static_cast<float>(s.amplitude * envelope * std::sin(phase));
    }
  }
  uint32_t noise = 99;
  for (std::size_t n = 0; n < length; ++n) {
    if (band.carrier_hz > 0)
      out[n] += static_cast<float>(band.carrier_amplitude *
                                   std::sin(2 * std::numbers::pi * band.carrier_hz * static_cast<double>(n) / kRate));
    out[n] += static_cast<float>(band.noise * (static_cast<double>(Next(noise)) / 8388608.0 - 1.0));
  }
  return out;
}

// Feeds the finder the band in blocks of 10 ms, and notes where the receiver listens at each
// of `at_s`.
struct Heard {
  std::vector<double> listen_hz;
  std::vector<std::string> said;
  bool shifted = false;
};
Heard Listen(const std::vector<float>& sound, const std::vector<double>& at_s, bool finish = false,
             double click_at_s = -1, double click_hz = 0) {
  auto tuning = std::make_shared<Tuning>(kPassBandHz, std::nullopt, std::nullopt, true);
  tuning->SetCaptureRate(kRate);
  Heard heard;
  StationFinder finder(tuning, [&heard](const std::string& message) { heard.said.push_back(message); });
  finder.Start(kRate);
  const auto block = static_cast<std::size_t>(kRate / 100);
  std::size_t next = 0;
  for (std::size_t at = 0; at < sound.size(); at += block) {
    const double t = static_cast<double>(at) / kRate;
    if (click_at_s >= 0 && t >= click_at_s && t < click_at_s + 0.01) tuning->Listen(click_hz, Tuning::By::kClick);
    while (next < at_s.size() && t >= at_s[next]) {
      heard.listen_hz.push_back(tuning->listen_hz());
      ++next;
    }
    finder.Feed(sound.data() + at, std::min(block, sound.size() - at));
  }
  while (next++ < at_s.size()) heard.listen_hz.push_back(tuning->listen_hz());
  if (finish) finder.Finish();
  heard.shifted = tuning->shifted();
  return heard;
}

std::string Said(const Heard& heard) {
  std::string all;
  for (const std::string& s : heard.said) all += s + "\n";
  return all;
}

TEST(StationFinder, TakesTheStrongestKeyedStationAndNeitherACarrierNorTheWeakerOne) {
  struct Case {
    const char* name;
    Band band;
    double expect_hz;
  } cases[] = {
      {"alone", {{{1500, 0.3}}}, 1500},
      {"high in the band", {{{2700, 0.3}}}, 2700},
      {"the stronger below", {{{1200, 0.3, 1}, {2000, 0.15, 2}}}, 1200},
      {"the stronger above", {{{1200, 0.15, 1}, {2000, 0.3, 2}}}, 2000},
      {"beside a louder carrier", {{{1700, 0.2}}, 1000, 0.5}, 1700},
      {"in heavy noise", {{{900, 0.3}}, 0, 0, 0.3}, 900},
  };
  for (const Case& c : cases) {
    const Heard heard = Listen(Make(c.band, 6), {3, 6});
    for (double hz : heard.listen_hz) EXPECT_NEAR(hz, c.expect_hz, 3) << c.name << "\n" << Said(heard);
    ASSERT_EQ(heard.said.size(), 1u) << c.name << "\n" << Said(heard);
    const std::string receiving = "--rx-tone auto: receiving a station at ";
    ASSERT_EQ(heard.said[0].rfind(receiving, 0), 0u) << heard.said[0];
    EXPECT_NEAR(std::stod(heard.said[0].substr(receiving.size())), c.expect_hz, 3) << heard.said[0];
  }
}

TEST(StationFinder, StaysAtThePassBandWhenThereIsNoStationAndSaysSoOnce) {
  struct Case {
    const char* name;
    Band band;
  } cases[] = {
      {"noise", {{}, 0, 0, 0.2}},
      {"a carrier", {{}, 1300, 0.5}},
      {"silence", {{}, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const Heard heard = Listen(Make(c.band, 25), {5, 25}, true);
    EXPECT_FALSE(heard.shifted) << c.name;
    for (double hz : heard.listen_hz) EXPECT_EQ(hz, kPassBandHz) << c.name;
    ASSERT_EQ(heard.said.size(), 1u) << c.name << "\n" << Said(heard);
    EXPECT_NE(heard.said[0].find("no Feld-Hell station heard in 10 s: listening at 986 Hz"), std::string::npos)
        << heard.said[0];
  }
  // A recording shorter than that: said at its end.
  const Heard short_one = Listen(Make({{}, 0, 0, 0.2}, 4), {}, true);
  ASSERT_EQ(short_one.said.size(), 1u) << Said(short_one);
  EXPECT_EQ(short_one.said[0], "--rx-tone auto: no Feld-Hell station heard in the input");
}

TEST(StationFinder, FollowsADriftAndKeepsToItsStationAgainstAnEqualOne) {
  struct Case {
    const char* name;
    Band band;
    // The station's tone at 10 s and 20 s, and how far from it the receiver may be then.
    double at10_hz;
    double within10_hz;
    double at20_hz;
    double within20_hz;
  } cases[] = {
      {"drifting up 10 Hz/s", {{{1000, 0.3, 1, 0, kForever, 10}}}, 1100, 6, 1200, 6},
      {"drifting down 5 Hz/s", {{{2000, 0.3, 1, 0, kForever, -5}}}, 1950, 4, 1900, 4},
      // Either may be taken; once taken it is kept.
      {"two of equal strength", {{{1200, 0.2, 1}, {2000, 0.2, 2}}}, 0, 3, 0, 3},
      // A louder station drifting past pulls at the tone while its keying's sidebands reach
      // over (hard keying: a few hundred Hz), and does not take the receiver with it.
      {"a louder one drifting past", {{{1500, 0.2, 1}, {1100, 0.25, 2, 3, kForever, 40}}}, 1500, 40, 1500, 3},
  };
  for (const Case& c : cases) {
    const Heard heard = Listen(Make(c.band, 20), {3, 10, 15, 19.99});
    if (c.at10_hz == 0) {
      const double first = heard.listen_hz[0];
      EXPECT_TRUE(std::fabs(first - 1200) < 3 || std::fabs(first - 2000) < 3) << c.name << ": " << first;
      for (double hz : heard.listen_hz) EXPECT_NEAR(hz, first, c.within10_hz) << c.name;
      continue;
    }
    EXPECT_NEAR(heard.listen_hz[1], c.at10_hz, c.within10_hz) << c.name;
    EXPECT_NEAR(heard.listen_hz[3], c.at20_hz, c.within20_hz) << c.name;
    EXPECT_EQ(heard.said.size(), 1u) << c.name << "\n" << Said(heard);
  }
}

TEST(StationFinder, WaitsForItsStationToComeBackBeforeTakingAnother) {
  // The first station calls until 6 s; the other begins at 7 s: the receiver stays on the first
  // for 8 s of its silence, then goes over and says so.
  const Band band{{{1200, 0.3, 1, 0, 6}, {1800, 0.2, 2, 7}}};
  const Heard heard = Listen(Make(band, 20), {5, 9, 13, 19.9});
  EXPECT_NEAR(heard.listen_hz[0], 1200, 3);
  EXPECT_NEAR(heard.listen_hz[1], 1200, 3) << "waited";
  EXPECT_NEAR(heard.listen_hz[2], 1200, 3) << "waited";
  EXPECT_NEAR(heard.listen_hz[3], 1800, 3) << Said(heard);
  ASSERT_EQ(heard.said.size(), 2u) << Said(heard);
  EXPECT_EQ(heard.said[1], "--rx-tone auto: the station at 1200 Hz has gone silent: receiving one at 1800 Hz");
  // The same station back after a pause is simply heard again.
  const Band pause{{{1200, 0.3, 1, 0, 6}, {1200, 0.3, 3, 10}}};
  const Heard back = Listen(Make(pause, 20), {19.9});
  EXPECT_NEAR(back.listen_hz[0], 1200, 3);
  EXPECT_EQ(back.said.size(), 1u) << Said(back);
}

TEST(StationFinder, ACaptureOpenedAgainKeepsItsStation) {
  // A device that went away and came back: the finder starts again on its sound, and stays on
  // the station it had while that is silent, for the same 8 s.
  auto tuning = std::make_shared<Tuning>(kPassBandHz, std::nullopt, std::nullopt, true);
  tuning->SetCaptureRate(kRate);
  StationFinder finder(tuning, nullptr);
  finder.Start(kRate);
  const std::vector<float> first = Make({{{1200, 0.3}}}, 4);
  finder.Feed(first.data(), first.size());
  ASSERT_NEAR(tuning->listen_hz(), 1200, 3);
  finder.Start(kRate);
  const std::vector<float> other = Make({{{2000, 0.3, 2, 0.5}}}, 5);
  finder.Feed(other.data(), other.size());
  EXPECT_NEAR(tuning->listen_hz(), 1200, 3) << "not 8 s of silence yet";
  const std::vector<float> more = Make({{{2000, 0.3, 2}}}, 6);
  finder.Feed(more.data(), more.size());
  EXPECT_NEAR(tuning->listen_hz(), 2000, 3);
}

TEST(StationFinder, AClickTakesOverForGood) {
  const Band band{{{1500, 0.3}}};
  const Heard heard = Listen(Make(band, 12), {2, 6, 11.9}, false, 4, 2500);
  EXPECT_NEAR(heard.listen_hz[0], 1500, 3);
  EXPECT_EQ(heard.listen_hz[1], 2500);
  EXPECT_EQ(heard.listen_hz[2], 2500);
}

TEST(StationFinder, LooksOnlyWhereTheCaptureCanTune) {
  // At 2450 Hz (a recording at the tick rate) tones up to 1113 Hz can be moved: a station
  // above is not taken, one below is.
  struct Case {
    double hz;
    bool found;
  } cases[] = {{1000, true}, {1180, false}};
  for (const Case& c : cases) {
    constexpr double kTickRate = 2450;
    auto tuning = std::make_shared<Tuning>(kPassBandHz, std::nullopt, std::nullopt, true);
    tuning->SetCaptureRate(kTickRate);
    std::vector<std::string> said;
    StationFinder finder(tuning, [&said](const std::string& m) { said.push_back(m); });
    finder.Start(kTickRate);
    std::vector<float> sound(static_cast<std::size_t>(6 * kTickRate));
    uint32_t state = 5;
    for (std::size_t n = 0; n < sound.size(); ++n) {
      const long pixel = static_cast<long>(static_cast<double>(n) / kTickRate * 245);
      if (pixel % 14 == 0 && n % 10 == 0) Next(state);
      const bool on = (pixel / 14) % 7 < 5 && (state >> (pixel % 14)) & 1;
      sound[n] = on ? static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * c.hz * static_cast<double>(n) / kTickRate))
                    : 0.0f;
    }
    finder.Feed(sound.data(), sound.size());
    EXPECT_EQ(tuning->shifted(), c.found) << c.hz;
    if (c.found) {
      EXPECT_NEAR(tuning->listen_hz(), c.hz, 4);
    }
  }
  // A capture too slow for any station.
  auto tuning = std::make_shared<Tuning>(kPassBandHz, std::nullopt, std::nullopt, true);
  std::vector<std::string> said;
  StationFinder finder(tuning, [&said](const std::string& m) { said.push_back(m); });
  finder.Start(600);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0], "--rx-tone auto: a capture at 600 Hz holds no band to look for a station in");
}

}  // namespace
}  // namespace dsp
