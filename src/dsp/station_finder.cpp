#include "dsp/station_finder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <utility>

#include "dsp/tone_filters.h"

namespace dsp {

namespace {

// A frame is the power of two of samples at or below this long.
constexpr double kFrameSeconds = 0.05;
// A station's band either side of its tone, and the band its tone is taken from.
constexpr double kHalfBandHz = 40;
constexpr double kCentreHalfHz = 60;
constexpr double kCentreMinBins = 1.5;
// Its loud frames (the 90th percentile) stand this far above the noise floor's power in the
// same band...
constexpr double kLoudOverFloor = 4;
// ...and its quiet ones (the 25th) fall back below this much of the way from there.
constexpr double kQuietFraction = 0.5;
// A tracked station moves at most this much between two decisions, and is looked for this far
// from where it was.
constexpr double kMaxStepHz = 6;
constexpr double kTrackNearHz = 30;
// Stations at least this far apart are told apart (a keyed tone's sidebands reach beyond the
// band taken for its power).
constexpr double kApartHz = 100;
constexpr int kMaxPeaks = 6;
// The drift is the slope of the tones heard over the last few decisions, taken when it is
// more than a small one (whose lag does not matter).
constexpr std::size_t kDriftDecisions = 8;
constexpr double kLeastDriftHzPerS = 1;
constexpr double kMostDriftHzPerS = 30;
constexpr double kDriftSureness = 3;  // standard errors
constexpr double kMinSearchSeconds = 1;

}  // namespace

StationFinder::StationFinder(std::shared_ptr<Tuning> tuning, Say say)
    : tuning_(std::move(tuning)), say_(std::move(say)) {}

void StationFinder::Start(double rate_hz) {
  rate_hz_ = rate_hz;
  const double lowest = std::max(kLowestHz, FrequencyShifter::EdgeHz(rate_hz));
  const double highest = std::min(kHighestHz, FrequencyShifter::HighestHz(rate_hz));
  size_ = 32;
  while (static_cast<double>(size_ * 2) <= rate_hz * kFrameSeconds) size_ *= 2;
  bin_hz_ = rate_hz / static_cast<double>(size_);
  half_bins_ = std::max(1, static_cast<int>(std::lround(kHalfBandHz / bin_hz_)));
  first_bin_ = static_cast<int>(std::ceil(lowest / bin_hz_));
  last_bin_ = static_cast<int>(std::floor(highest / bin_hz_));
  if (!(highest > lowest) || last_bin_ - first_bin_ < 2 * half_bins_) {
    stopped_ = true;
    char text[160];
    std::snprintf(text, sizeof text, "--rx-tone auto: a capture at %.0f Hz holds no band to look for a station in",
                  rate_hz);
    if (say_) say_(text);
    return;
  }
  const int centre_bins = static_cast<int>(std::ceil(kCentreHalfHz / bin_hz_)) + 2;
  bins_ = std::min(static_cast<int>(size_ / 2), last_bin_ + std::max(half_bins_, centre_bins) + 1);
  window_.resize(size_);
  for (std::size_t i = 0; i < size_; ++i)
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (static_cast<double>(i) + 0.5) /
                                                         static_cast<double>(size_)));
  input_.assign(size_, 0.0f);
  input_at_ = 0;
  re_.resize(size_);
  im_.resize(size_);
  cos_.resize(size_ / 2);
  sin_.resize(size_ / 2);
  for (std::size_t k = 0; k < size_ / 2; ++k) {
    const double a = -2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size_);
    cos_[k] = static_cast<float>(std::cos(a));
    sin_[k] = static_cast<float>(std::sin(a));
  }
  reversed_.resize(size_);
  int bits = 0;
  while ((std::size_t{1} << bits) < size_) ++bits;
  for (std::size_t i = 0; i < size_; ++i) {
    uint32_t r = 0;
    for (int b = 0; b < bits; ++b)
      if ((i >> b) & 1) r |= 1u << (bits - 1 - b);
    reversed_[i] = r;
  }
  const double frames_per_second = rate_hz / static_cast<double>(size_);
  frames_kept_ = static_cast<int>(std::ceil(kSearchSeconds * frames_per_second));
  frames_per_decision_ = std::max(1, static_cast<int>(std::lround(frames_per_second / kDecisionsPerSecond)));
  power_.assign(static_cast<std::size_t>(frames_kept_) * static_cast<std::size_t>(bins_), 0.0f);
  newest_ = -1;
  frames_ = 0;
  // A capture opened again (a device that came back) begins its frames afresh; the station
  // locked on is kept, heard from now.
  silent_since_ = 0;
  history_.clear();
}

void StationFinder::Feed(const float* samples, std::size_t count) {
  if (stopped_ || size_ == 0 || input_.empty()) return;
  // A click has taken over: nothing more to do, ever.
  if (!tuning_->automatic()) {
    stopped_ = true;
    return;
  }
  while (count > 0) {
    const std::size_t n = std::min(count, size_ - input_at_);
    std::copy(samples, samples + n, input_.begin() + static_cast<std::ptrdiff_t>(input_at_));
    input_at_ += n;
    samples += n;
    count -= n;
    if (input_at_ == size_) {
      input_at_ = 0;
      Frame();
      if (stopped_) return;
    }
  }
}

void StationFinder::Frame() {
  // The windowed frame, in bit-reversed order, through a radix-2 transform.
  for (std::size_t i = 0; i < size_; ++i) {
    re_[reversed_[i]] = input_[i] * window_[i];
    im_[reversed_[i]] = 0;
  }
  for (std::size_t length = 2; length <= size_; length <<= 1) {
    const std::size_t half = length / 2;
    const std::size_t stride = size_ / length;
    for (std::size_t start = 0; start < size_; start += length) {
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t a = start + k;
        const std::size_t b = a + half;
        const float c = cos_[k * stride];
        const float s = sin_[k * stride];
        const float tr = re_[b] * c - im_[b] * s;
        const float ti = re_[b] * s + im_[b] * c;
        re_[b] = re_[a] - tr;
        im_[b] = im_[a] - ti;
        re_[a] += tr;
        im_[a] += ti;
      }
    }
  }
  newest_ = (newest_ + 1) % frames_kept_;
  float* row = &power_[static_cast<std::size_t>(newest_) * static_cast<std::size_t>(bins_)];
  for (int k = 0; k < bins_; ++k) row[k] = re_[k] * re_[k] + im_[k] * im_[k];
  ++frames_;
  if (frames_ % static_cast<uint64_t>(frames_per_decision_) == 0) Decide();
}

std::vector<double> StationFinder::Mean(int frames) const {
  std::vector<double> mean(static_cast<std::size_t>(bins_), 0.0);
  for (int f = 0; f < frames; ++f) {
    const int at = (newest_ - f + frames_kept_) % frames_kept_;
    const float* row = &power_[static_cast<std::size_t>(at) * static_cast<std::size_t>(bins_)];
    for (int k = 0; k < bins_; ++k) mean[static_cast<std::size_t>(k)] += row[k];
  }
  for (double& m : mean) m /= frames;
  return mean;
}

double StationFinder::Floor(std::vector<double> mean, int first, int last) {
  auto begin = mean.begin() + first;
  auto end = mean.begin() + last + 1;
  auto middle = begin + (end - begin) / 2;
  std::nth_element(begin, middle, end);
  return *middle;
}

bool StationFinder::Keyed(int bin, int frames, double floor, double* power) const {
  std::vector<double> band(static_cast<std::size_t>(frames));
  double sum = 0;
  for (int f = 0; f < frames; ++f) {
    const int at = (newest_ - f + frames_kept_) % frames_kept_;
    const float* row = &power_[static_cast<std::size_t>(at) * static_cast<std::size_t>(bins_)];
    double e = 0;
    for (int j = bin - half_bins_; j <= bin + half_bins_; ++j) e += row[j];
    band[static_cast<std::size_t>(f)] = e;
    sum += e;
  }
  const double noise = floor * (2 * half_bins_ + 1);
  std::sort(band.begin(), band.end());
  const double quiet = band[static_cast<std::size_t>(frames / 4)];
  const double loud = band[static_cast<std::size_t>(frames * 9 / 10)];
  *power = sum / frames - noise;
  return loud > kLoudOverFloor * noise && loud > 1e-12 && quiet - noise < kQuietFraction * (loud - noise);
}

double StationFinder::Centre(const std::vector<double>& mean, double floor, double hz) const {
  const double reach = std::max(kCentreMinBins, kCentreHalfHz / bin_hz_);
  double c = hz / bin_hz_;
  for (int pass = 0; pass < 6; ++pass) {
    double sum = 0;
    double moment = 0;
    const int from = std::max(0, static_cast<int>(std::floor(c - reach - 1)));
    const int to = std::min(bins_ - 1, static_cast<int>(std::ceil(c + reach + 1)));
    // What lies under the station's band evenly (the noise, the skirt of a neighbour) is taken
    // off with the floor: the lowest bin around it.
    double base = mean[static_cast<std::size_t>(from)];
    for (int j = from; j <= to; ++j) base = std::min(base, mean[static_cast<std::size_t>(j)]);
    base = std::max(base, floor);
    for (int j = from; j <= to; ++j) {
      const double weight = std::clamp(reach + 0.5 - std::fabs(j - c), 0.0, 1.0);
      const double p = std::max(mean[static_cast<std::size_t>(j)] - base, 0.0) * weight;
      sum += p;
      moment += p * j;
    }
    if (!(sum > 0)) break;
    c = moment / sum;
  }
  return c * bin_hz_;
}

std::vector<StationFinder::Candidate> StationFinder::Stations(int frames, std::optional<double> around_hz,
                                                              double near_hz) {
  const std::vector<double> mean = Mean(frames);
  const double floor = Floor(mean, first_bin_, last_bin_);
  int from = first_bin_ + half_bins_;
  int to = last_bin_ - half_bins_;
  if (around_hz) {
    from = std::max(from, static_cast<int>(std::floor((*around_hz - near_hz) / bin_hz_)));
    to = std::min(to, static_cast<int>(std::ceil((*around_hz + near_hz) / bin_hz_)));
  }
  std::vector<double> band;
  for (int k = from; k <= to; ++k) {
    double e = 0;
    for (int j = k - half_bins_; j <= k + half_bins_; ++j) e += mean[static_cast<std::size_t>(j)];
    band.push_back(e);
  }
  std::vector<Candidate> found;
  std::vector<bool> taken(band.size(), false);
  const int apart = static_cast<int>(std::ceil(kApartHz / bin_hz_));
  for (int peak = 0; peak < kMaxPeaks; ++peak) {
    int best = -1;
    for (std::size_t i = 0; i < band.size(); ++i)
      if (!taken[i] && (best < 0 || band[i] > band[static_cast<std::size_t>(best)])) best = static_cast<int>(i);
    if (best < 0) break;
    for (int i = std::max(0, best - apart); i <= std::min(static_cast<int>(band.size()) - 1, best + apart); ++i)
      taken[static_cast<std::size_t>(i)] = true;
    double power = 0;
    if (!Keyed(from + best, frames, floor, &power)) continue;
    const double hz = Centre(mean, floor, (from + best) * bin_hz_);
    found.push_back({hz, power});
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.power > b.power; });
  return found;
}

double StationFinder::Drift(double heard_hz) {
  const double now = static_cast<double>(frames_) * frame_seconds();
  history_.push_back({now, heard_hz});
  if (history_.size() > kDriftDecisions) history_.erase(history_.begin());
  if (history_.size() < kDriftDecisions) return 0;
  double t_mean = 0;
  double hz_mean = 0;
  for (const auto& [t, hz] : history_) {
    t_mean += t;
    hz_mean += hz;
  }
  t_mean /= static_cast<double>(history_.size());
  hz_mean /= static_cast<double>(history_.size());
  double moment = 0;
  double spread = 0;
  for (const auto& [t, hz] : history_) {
    moment += (t - t_mean) * (hz - hz_mean);
    spread += (t - t_mean) * (t - t_mean);
  }
  const double slope = spread > 0 ? moment / spread : 0;
  // Taken only when the tones lie along it: the scatter of a steady station's tones makes no
  // drift.
  double scatter = 0;
  for (const auto& [t, hz] : history_) {
    const double off = hz - hz_mean - slope * (t - t_mean);
    scatter += off * off;
  }
  const double error = spread > 0 ? std::sqrt(scatter / static_cast<double>(history_.size() - 2) / spread) : 0;
  if (std::fabs(slope) < kLeastDriftHzPerS || std::fabs(slope) < kDriftSureness * error) return 0;
  return std::clamp(slope, -kMostDriftHzPerS, kMostDriftHzPerS);
}

void StationFinder::Tune(double hz) {
  if (!tuning_->Listen(hz, Tuning::By::kAuto) && !tuning_->automatic()) stopped_ = true;
}

void StationFinder::Decide() {
  const double frame_s = frame_seconds();
  const int search = static_cast<int>(std::min<uint64_t>(frames_, static_cast<uint64_t>(frames_kept_)));
  const int track = std::min(search, std::max(4, static_cast<int>(std::lround(kTrackSeconds / frame_s))));
  char text[200];
  if (!locked_) {
    if (static_cast<double>(search) * frame_s < kMinSearchSeconds) return;
    const std::vector<Candidate> found = Stations(search, std::nullopt, 0);
    if (!found.empty()) {
      locked_ = true;
      station_hz_ = found.front().hz;
      heard_hz_ = station_hz_;
      history_.clear();
      silent_since_ = frames_;
      Tune(station_hz_);
      std::snprintf(text, sizeof text, "--rx-tone auto: receiving a station at %.0f Hz", station_hz_);
      if (say_ && !stopped_) say_(text);
    } else if (!said_none_ && static_cast<double>(frames_) * frame_s >= kNoStationSeconds) {
      said_none_ = true;
      std::snprintf(text, sizeof text,
                    "--rx-tone auto: no Feld-Hell station heard in %.0f s: listening at %.0f Hz until one is",
                    kNoStationSeconds, tuning_->listen_hz());
      if (say_) say_(text);
    }
    return;
  }
  const std::vector<Candidate> near = Stations(track, heard_hz_, kTrackNearHz);
  if (!near.empty()) {
    // The tone heard is that of the middle of the frames looked at: a drift, seen from one
    // decision to the next, has taken the station on by now.
    const double heard = std::clamp(near.front().hz, heard_hz_ - kMaxStepHz, heard_hz_ + kMaxStepHz);
    heard_hz_ = heard;
    station_hz_ = heard + Drift(heard) * static_cast<double>(track) * frame_s / 2;
    silent_since_ = frames_;
    Tune(station_hz_);
    return;
  }
  if (static_cast<double>(frames_ - silent_since_) * frame_s < kSwitchSeconds) return;
  const std::vector<Candidate> found = Stations(search, std::nullopt, 0);
  if (found.empty()) return;
  const double was = station_hz_;
  station_hz_ = found.front().hz;
  heard_hz_ = station_hz_;
  history_.clear();
  silent_since_ = frames_;
  Tune(station_hz_);
  std::snprintf(text, sizeof text, "--rx-tone auto: the station at %.0f Hz has gone silent: receiving one at %.0f Hz",
                was, station_hz_);
  if (say_ && !stopped_) say_(text);
}

void StationFinder::Finish() {
  if (locked_ || said_none_ || stopped_ || size_ == 0) return;
  said_none_ = true;
  if (say_) say_("--rx-tone auto: no Feld-Hell station heard in the input");
}

}  // namespace dsp
