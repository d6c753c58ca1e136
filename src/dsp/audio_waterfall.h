// The waterfall's rows: the captured sound's power by frequency at the capture's own rate, before
// any shift, a row every tenth of a second, the last few seconds kept. Fed on the capture's
// thread, read by the window and the terminal; any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace dsp {

class AudioWaterfall {
 public:
  static constexpr int kRowsPerSecond = 10;
  static constexpr int kHistoryRows = 100;  // 10 s
  // The rows stop here, or at half the rate below it.
  static constexpr double kTopHz = 4000;
  // A row's level when nothing has come (and the floor of any row).
  static constexpr float kFloorDb = -140;

  // Made before the capture's rate is known (the window and the terminal hold it from the
  // start); rows come once the capture path has started it.
  AudioWaterfall() = default;
  explicit AudioWaterfall(double rate_hz) { Start(rate_hz); }

  // By the capture path when its rate is known, at least 1000 Hz (else std::invalid_argument).
  // Bins about 6 Hz wide (a transform of the power of two at or above an eighth of the rate),
  // the Hann window. A second start begins again at the new rate.
  void Start(double rate_hz);
  // On the capture's thread; nothing before Start.
  void Feed(const float* samples, std::size_t count);

  // 0 before Start.
  double rate_hz() const;
  double bin_hz() const;
  // Bins 0 up to the last at or below kTopHz and half the rate.
  int bins() const;
  // Rows made so far.
  uint64_t rows_made() const;

  // The newest `rows` rows (fewer when fewer were made), newest first: rows * bins levels in
  // dB of full scale (a full-scale sine gives about 0 dB in its bin).
  struct Rows {
    int rows = 0;
    int bins = 0;
    double bin_hz = 0;
    uint64_t newest = 0;  // rows_made() when taken
    std::vector<float> db;
  };
  Rows Latest(int rows) const;

 private:
  void MakeRow();

  std::size_t size_ = 0;
  std::size_t hop_ = 0;
  int bins_ = 0;
  std::vector<float> window_;
  std::vector<float> input_;  // the last size_ samples, a ring
  std::size_t input_at_ = 0;
  std::size_t since_row_ = 0;
  std::vector<std::complex<float>> work_;
  std::vector<float> levels_;  // the row being made
  std::vector<std::complex<float>> twiddles_;
  double window_power_ = 1;

  mutable std::mutex mutex_;  // guards what follows
  double rate_hz_ = 0;
  std::vector<float> history_;  // kHistoryRows rows of bins_, a ring
  uint64_t made_ = 0;
};

}  // namespace dsp
