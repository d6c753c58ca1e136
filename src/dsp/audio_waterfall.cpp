/*
 * Turns a stream of samples into rows of decibel levels by frequency. Start sizes the buffers and
 * tables from the rate; Feed fills a ring of samples and, after each hop, has MakeRow window and
 * transform it and store one row in a second ring, from which Latest copies. The transform runs
 * outside the mutex, which is held just to store the row.
 */
#include "dsp/audio_waterfall.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace dsp {

namespace {

// In place, radix 2, `twiddles` the first half of the size's roots of unity.
void Transform(std::vector<std::complex<float>>& data, const std::vector<std::complex<float>>& twiddles) {
  // Puts the data in bit-reversed order first, j counting with its carry running downwards: for n
  // = 8, index 1 swaps with 4 and 3 with 6. The size must be a power of two.
  const std::size_t n = data.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    // Swapping only when i < j keeps a pair from being swapped back.
    if (i < j) std::swap(data[i], data[j]);
  }
  for (std::size_t length = 2; length <= n; length <<= 1) {
    // A shorter stage uses every stride-th root of the one full-size table.
    const std::size_t stride = n / length;
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<float> odd = data[start + k + length / 2] * twiddles[k * stride];
        data[start + k + length / 2] = data[start + k] - odd;
        data[start + k] += odd;
      }
    }
  }
}

}  // namespace

void AudioWaterfall::Start(double rate_hz) {
  // Written as a negated comparison so that NaN is refused too.
  if (!(rate_hz >= 1000) || !std::isfinite(rate_hz)) throw std::invalid_argument("a waterfall needs a rate of 1000 Hz or more");
  std::lock_guard<std::mutex> lock(mutex_);
  rate_hz_ = rate_hz;
  made_ = 0;
  input_at_ = 0;
  since_row_ = 0;
  // At 48000 Hz the target is 6000, so the size becomes 8192, the bins 5.86 Hz wide and the hop
  // 4800: successive rows share samples.
  size_ = 1;
  while (static_cast<double>(size_) < rate_hz / 8) size_ <<= 1;
  hop_ = static_cast<std::size_t>(std::lround(rate_hz / kRowsPerSecond));
  const double top = std::min(kTopHz, rate_hz / 2);
  // The 1 counts bin 0: at 48000 Hz, 4000 / 5.86 rounds down to 682, giving 683 bins.
  bins_ = static_cast<int>(std::floor(top / (rate_hz / static_cast<double>(size_)))) + 1;
  window_.resize(size_);
  double sum = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    window_[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size_)));
    sum += window_[i];
  }
  // A full-scale sine of amplitude 1 gives |X| = sum / 2 in its bin.
  window_power_ = sum * sum / 4;
  input_.assign(size_, 0.0f);
  work_.resize(size_);
  twiddles_.resize(size_ / 2);
  for (std::size_t k = 0; k < size_ / 2; ++k) {
    twiddles_[k] = std::polar(1.0f, static_cast<float>(-2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(size_)));
  }
  history_.assign(static_cast<std::size_t>(kHistoryRows) * static_cast<std::size_t>(bins_), kFloorDb);
}

double AudioWaterfall::rate_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rate_hz_;
}

double AudioWaterfall::bin_hz() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_ > 0 ? rate_hz_ / static_cast<double>(size_) : 0;
}

int AudioWaterfall::bins() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bins_;
}

// The work buffers are the feeding thread's own; Start and Feed come from the capture path,
// one after the other.
void AudioWaterfall::Feed(const float* samples, std::size_t count) {
  if (size_ == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    input_[input_at_] = samples[i];
    input_at_ = (input_at_ + 1) & (size_ - 1);  // size_ is a power of two
    if (++since_row_ >= hop_) {
      since_row_ = 0;
      MakeRow();
    }
  }
}

void AudioWaterfall::MakeRow() {
  // After Feed's advance input_at_ points at the oldest sample, so this unrolls the ring in time
  // order.
  for (std::size_t i = 0; i < size_; ++i) work_[i] = input_[(input_at_ + i) & (size_ - 1)] * window_[i];
  Transform(work_, twiddles_);
  // The levels are worked out before the lock: the readers never hold up the capture's thread
  // for more than a copy.
  levels_.resize(static_cast<std::size_t>(bins_));
  for (int b = 0; b < bins_; ++b) {
    // The 1e-30 keeps silence from reaching log10(0); it gives -300 dB, which the floor then
    // raises to -140.
    const double power = std::norm(work_[static_cast<std::size_t>(b)]) / window_power_;
    levels_[static_cast<std::size_t>(b)] = std::max(kFloorDb, static_cast<float>(10 * std::log10(power + 1e-30)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(levels_.begin(), levels_.end(),
            history_.begin() + static_cast<std::ptrdiff_t>(made_ % kHistoryRows) * bins_);
  ++made_;
}

uint64_t AudioWaterfall::rows_made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

AudioWaterfall::Rows AudioWaterfall::Latest(int rows) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Rows out;
  out.bins = bins_;
  out.bin_hz = size_ > 0 ? rate_hz_ / static_cast<double>(size_) : 0;
  out.newest = made_;
  out.rows = static_cast<int>(std::min<uint64_t>({static_cast<uint64_t>(std::max(rows, 0)), made_,
                                                  static_cast<uint64_t>(kHistoryRows)}));
  out.db.reserve(static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(bins_));
  for (int r = 0; r < out.rows; ++r) {
    // Row made_ - 1 is the newest: with 205 made, r = 0 reads slot 4 and r = 5 wraps to slot 99.
    const float* row = &history_[static_cast<std::size_t>((made_ - 1 - static_cast<uint64_t>(r)) % kHistoryRows) *
                                 static_cast<std::size_t>(bins_)];
    out.db.insert(out.db.end(), row, row + bins_);
  }
  return out;
}

}  // namespace dsp
