// --rx-tone auto: finds the strongest Feld-Hell station in the band the capture holds, tunes
// the receiver to it and follows its drift. Fed the capture's own sound (before any shift) on
// the capture's thread, so that a run on virtual time finds the same station at the same
// sample every time.
//
// What it looks at: the sound's power spectrum in frames of 25 to 50 ms (2048 samples at
// 48 kHz: bins of 20 to 40 Hz), the last few seconds of them. A station is a band about 80 Hz
// wide whose power, frame by frame, stands well above the noise floor in its loud frames and
// falls most of the way back to it in its quiet ones: a tone keyed on and off at the Hell
// rate, column by column and between the characters. A steady carrier never falls back; noise
// never stands out. Its tone is the middle of its band's power within 60 Hz (a keyed tone's
// spectrum is symmetric about it), between the bins.
//
// A recording is heard ahead of the receiver (host::FileInput), so that the tone is in place
// from the station's first column; a capture device's first second or so is received before
// the station is found.
//
// What it does:
// - until it has found one, twice a second it takes the strongest station of the last 3 s;
//   after 10 s without one it says once that it found none, and goes on looking;
// - locked on, it follows that station's tone from its last 1.5 s, and its drift (up to 12 Hz
//   a second) from the slope of the tones of the last 4 s, and never goes to another while it
//   is heard, however strong the other;
// - when the station falls silent it stays where it was: the same station coming back is
//   heard at once. Only after 8 s without it does it take the strongest other station, when
//   there is one (and says so);
// - a click (Tuning::By::kClick) ends its work for good: the Tuning refuses its calls after
//   that, and it stops computing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dsp/tuning.h"

namespace dsp {

class StationFinder {
 public:
  using Say = std::function<void(const std::string& message)>;

  // The band looked in (and what Tuning takes at the capture's rate).
  static constexpr double kLowestHz = 300;
  static constexpr double kHighestHz = 3000;
  static constexpr double kDecisionsPerSecond = 2;
  static constexpr double kSearchSeconds = 3;
  static constexpr double kTrackSeconds = 1.5;
  // Without a station for this long from the start: said once.
  static constexpr double kNoStationSeconds = 10;
  // The station locked on silent this long: another may be taken.
  static constexpr double kSwitchSeconds = 8;

  // `say` is told, once each, that no station was found, and each station it tunes to.
  StationFinder(std::shared_ptr<Tuning> tuning, Say say);

  // When the capture's rate is known (before the first Feed). A rate whose band holds no
  // station (Tuning's bounds) leaves it with nothing to do: it says so once.
  void Start(double rate_hz);
  // The capture's sound at that rate.
  void Feed(const float* samples, std::size_t count);
  // The end of the input: says that no station was found, if it never found one and has not
  // said so yet.
  void Finish();

  // The station it is locked on (none before it found one).
  std::optional<double> station_hz() const { return locked_ ? std::optional<double>(station_hz_) : std::nullopt; }
  double frame_seconds() const { return rate_hz_ > 0 ? static_cast<double>(size_) / rate_hz_ : 0; }

 private:
  struct Candidate {
    double hz = 0;
    double power = 0;  // the band's mean power above the floor
  };
  void Frame();
  void Decide();
  // The strongest keyed stations of the last `frames` frames, strongest first, those within
  // `near_hz` of `around_hz` only when `around_hz` is given.
  std::vector<Candidate> Stations(int frames, std::optional<double> around_hz, double near_hz);
  // Whether the band at `bin` over the last `frames` frames is a keyed station, and its power.
  bool Keyed(int bin, int frames, double floor, double* power) const;
  // The middle of the band's power around `hz` in the mean spectrum of the last frames.
  double Centre(const std::vector<double>& mean, double floor, double hz) const;
  std::vector<double> Mean(int frames) const;
  static double Floor(std::vector<double> mean, int first, int last);
  void Tune(double hz);
  // Takes note of the tone heard now; the drift it and those before show, in Hz a second.
  double Drift(double heard_hz);

  std::shared_ptr<Tuning> tuning_;
  Say say_;
  double rate_hz_ = 0;
  std::size_t size_ = 0;     // samples a frame, a power of two
  double bin_hz_ = 0;
  int first_bin_ = 0;        // the stations' band
  int last_bin_ = 0;
  int half_bins_ = 1;        // a station's band either side of its bin
  int bins_ = 0;             // bins kept of each frame: 0 .. last_bin_ + half_bins_ + 1
  std::vector<float> window_;
  std::vector<float> input_;
  std::size_t input_at_ = 0;
  std::vector<float> re_;
  std::vector<float> im_;
  std::vector<float> cos_;
  std::vector<float> sin_;
  std::vector<uint32_t> reversed_;
  int frames_kept_ = 0;      // the ring's size: kSearchSeconds of frames
  std::vector<float> power_; // frames_kept_ frames of bins_, a ring
  int newest_ = -1;
  uint64_t frames_ = 0;
  int frames_per_decision_ = 1;
  bool stopped_ = false;     // a click took over, or the band holds nothing
  bool locked_ = false;
  double station_hz_ = 0;        // where it tuned the receiver
  double heard_hz_ = 0;          // the station's tone in the frames last looked at
  std::vector<std::pair<double, double>> history_;  // (seconds, heard_hz_) of the last decisions
  uint64_t silent_since_ = 0;  // frames_ when the station locked on was last heard
  bool said_none_ = false;
};

}  // namespace dsp
