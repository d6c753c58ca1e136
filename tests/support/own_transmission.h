// A recording of the program's own transmission, for the runs that receive it: the text typed
// on the transmit screen of a headless run on virtual time, the card's output taken from its
// WAV file.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "e2e.h"

namespace e2e {

// How long the keyer takes for a character at most, in seconds: the widest glyph's 9 columns
// of 14 pixels at 245 a second (twice that at slow speed).
constexpr double kLongestCharSeconds = 9 * 14 / 245.0;

// Sends `text` (at slow speed when asked: F2 on the receive screen before F10) and writes the
// card's output to `out` as a 48 kHz recording: its peak raised to half of full scale (the
// card's start-up volumes leave it far below), `lead_s` seconds of silence before the first
// sample and `tail_s` after the last. The tone is the card's 845 Hz: receive it with
// --rx-tone 845. False, with what went wrong in `error`, when the transmission failed.
inline bool RecordOwnTransmission(const Dir& dir, const std::string& text, bool slow, double lead_s, double tail_s,
                                  const fs::path& out, std::string* error) {
  const double sending_s = static_cast<double>(text.size()) * kLongestCharSeconds * (slow ? 2 : 1);
  const double esc_at = 0.6 + sending_s + 0.5;
  WriteFile(dir / ".send.keys", std::string("@0.3 ") + (slow ? "F2 " : "") + "F10 @0.5 \"" + text + "\" @" +
                                    std::to_string(esc_at) + " Esc @" + std::to_string(esc_at + 0.5) + " Esc\n");
  WriteFile(dir / "CALLSIGN.TXT", "X1ABC\nNONE\n");
  const Result sent = Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", ".send.keys",
                                "--audio-out", ".sent.wav"});
  if (sent.code != 0) {
    *error = "the transmission ended with " + std::to_string(sent.code) + ": " + sent.err;
    return false;
  }
  int rate = 0;
  const std::vector<float> samples = ReadMonoWav(dir / ".sent.wav", &rate);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  if (rate != 48000 || peak == 0) {
    *error = "the transmission's WAV holds no tone";
    return false;
  }
  std::vector<float> recording(static_cast<std::size_t>(lead_s * rate), 0.0f);
  for (float s : samples) recording.push_back(s * 0.5f / peak);
  recording.resize(recording.size() + static_cast<std::size_t>(tail_s * rate), 0.0f);
  WriteMonoWav(out, recording, rate);
  fs::remove(dir / ".send.keys");
  fs::remove(dir / ".sent.wav");
  return true;
}

// Our own station calling at `tone_hz` (--tx-tone), for the runs that tune to it: `text` typed
// from 0.5 s on, 2.5 characters a second (words_sent.h tells when each word begins), for 32 s;
// the card's output raised to a level the receiver shows at start-up, written to `out` at the
// card's rate, which `rate` is given. False, with what went wrong in `error`, when the
// transmission failed.
inline bool RecordStationAt(const Dir& dir, const std::string& text, int tone_hz, const fs::path& out, int* rate,
                            std::string* error) {
  WriteFile(dir / ".station.keys", "@0.5 F10 \"" + text + "\" @31 Esc @31.5 Esc\n");
  const Result sent = Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", ".station.keys",
                                "--audio-out", ".station.wav", "--tx-tone", std::to_string(tone_hz), "--duration", "32"});
  std::vector<float> samples = sent.code == 0 ? ReadMonoWav(dir / ".station.wav", rate) : std::vector<float>{};
  fs::remove(dir / ".station.keys");
  fs::remove(dir / ".station.wav");
  if (samples.empty()) {
    *error = "the transmission ended with " + std::to_string(sent.code) + " and no tone: " + sent.err;
    return false;
  }
  for (float& sample : samples) sample *= 16;
  WriteMonoWav(out, samples, *rate);
  return true;
}

}  // namespace e2e
