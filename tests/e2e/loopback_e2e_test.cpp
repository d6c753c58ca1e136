// What the transmitter sends, moved into the receiver's pass band, is read back by the
// receiver: the glyphs of the font stand in its Hell band.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e.h"
#include "program/tx/font.h"

namespace {

using e2e::Dir;

TEST(Loopback, TheReceiverReadsWhatTheTransmitterSent) {
  Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "G4XYZ\nNONE\n");
  const std::string text = "HELL 73";
  e2e::WriteFile(dir / "tx.keys", "@0.5 F10 @0.6 \"" + text + "\" @6 Esc @6.5 Esc");
  auto tx = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "tx.keys",
                           "--audio-out", "tx.wav"});
  ASSERT_EQ(tx.code, 0) << tx.err;

  int rate = 0;
  std::vector<float> sent = e2e::ReadMonoWav(dir / "tx.wav", &rate);
  ASSERT_EQ(rate, 48000);
  ASSERT_GT(sent.size(), 48000u * 6);

  // Move the 845 Hz keyed tone to 985 Hz: its envelope, over 1 ms, onto a new carrier.
  const int window = rate / 1000;
  float peak = 0;
  std::vector<float> envelope = e2e::Envelope(sent, window, &peak);
  ASSERT_GT(peak, 0.0f) << "the transmitter sent nothing";
  std::vector<float> shifted(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    float on = envelope[i] > 0.5f * peak ? 0.5f : 0.0f;
    shifted[i] = on * static_cast<float>(std::sin(2 * M_PI * 985.0 * i / rate));
  }
  e2e::WriteMonoWav(dir / "rx.wav", shifted, rate);

  auto rx = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "rx.wav", "--screenshot",
                           "rx.png"});
  ASSERT_EQ(rx.code, 0) << rx.err;
  e2e::Png png = e2e::ReadPng(dir / "rx.png");
  ASSERT_EQ(png.width, 640);

  // The band read back as a pixel stream, columns from the left, each bottom-up; dark is on.
  std::vector<int> received;
  for (int x = 1; x <= 628; ++x) {
    for (int y = 314; y >= 301; --y) received.push_back(png.at(x, y) <= 7 ? 1 : 0);
  }
  // The text sits somewhere after the idle spaces: find where it fits best. The pass band
  // softens every edge by about a pixel, so only pixels whose neighbours in the stream are the
  // same as they are count.
  std::vector<int> expected = e2e::TextPixels(text);
  std::vector<std::size_t> core;
  for (std::size_t i = 1; i + 1 < expected.size(); ++i) {
    if (expected[i - 1] == expected[i] && expected[i + 1] == expected[i]) core.push_back(i);
  }
  int best = 0;
  std::size_t best_at = 0;
  for (std::size_t at = 0; at + expected.size() <= received.size(); ++at) {
    int agree = 0;
    for (std::size_t i : core) agree += received[at + i] == expected[i];
    if (agree > best) {
      best = agree;
      best_at = at;
    }
  }
  double agreement = static_cast<double>(best) / core.size();
  EXPECT_GT(agreement, 0.97) << "best fit at pixel " << best_at;
  int on = 0;
  for (int p : expected) on += p;
  EXPECT_GT(on, 100) << "the text has strokes to read";
}

}  // namespace
