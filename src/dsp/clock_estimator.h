// --rx-ppm auto: the sending station's clock against ours, found from the band itself, and the
// resampler at the tick rate that follows it.
//
// A Feld-Hell station keys its tone on a grid of pixels, 10 ticks each, so the edges of the
// received tone's envelope fall on that grid. The estimator takes the envelope of the station
// in the middle of the receiver's pass band, marks its edges, and measures, a fifth of a second
// at a time, the phase of their 245 Hz pixel clock against the receiver's own. A clock error
// turns that phase steadily; the turn between blocks 1, 6 and 36 blocks apart (each finer,
// each taken where the coarser leaves no doubt) gives the error, averaged over the last 15 s
// and weighted by how strong the edges were. The correction the resampler already applies is
// taken out of each block's phase first, so the estimate is of the station's clock and does
// not chase its own correction.
//
// Noise has no pixel clock. A block counts only when its edges hold a pixel clock as noise's
// rarely do; a lag only when its blocks' phases agree; a correction is made only when two
// lags agree, a second in a row, while most blocks count: a station too weak to be sure of
// is left as it is rather than corrected wrongly. While nothing is heard the sums stand
// still, so a station that stops leaves the last estimate as it was.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsp/fir.h"

namespace dsp {

// What the run shows of --rx-ppm auto: the correction applied and whether it has settled.
// Written on the capture's (or the recording's) thread, read by any thread.
class ClockEstimate {
 public:
  struct State {
    bool following = false;  // --rx-ppm auto, with an input whose clock it follows
    bool locked = false;     // a station's pixel clock is heard now
    bool settled = false;    // the estimate has settled (and stays so once it has)
    double ppm = 0;          // the correction applied, as --rx-ppm would take it
  };

  ClockEstimate() = default;

  State state() const;
  double ppm() const { return state().ppm; }
  bool settled() const { return state().settled; }
  // Counts the changes of the state's flags and of its ppm by a whole part per million.
  uint64_t changes() const;
  // A few words for a title or a status line: "" when not following; "clock: listening"
  // before a station's clock is heard, "clock +1006 ppm" while it settles, "clock +1006 ppm,
  // settled" once it has.
  std::string Label() const;

  // Called once each time the estimate settles at a value more than kNewValuePpm from the one
  // last told (the first time included), on the thread that feeds it. Before the run starts.
  static constexpr double kNewValuePpm = 50;
  void OnSettled(std::function<void(double ppm)> said);

  // By the follower.
  void Follow();
  void Update(double ppm, bool locked, bool settled);

 private:
  mutable std::mutex mutex_;
  State state_;
  uint64_t changes_ = 0;
  long whole_ppm_ = 0;  // the ppm last counted as a change
  bool told_ = false;
  double told_ppm_ = 0;
  std::function<void(double)> said_;
};

// The estimator alone: tick-rate samples in (as the receiver takes them, the station in the
// middle of its pass band), the correction they ask for out. Deterministic.
class ClockEstimator {
 public:
  static constexpr int kTicksPerPixel = 10;
  static constexpr int kBlockTicks = 490;  // 49 pixels: a fifth of a second
  static constexpr int kLags[] = {1, 6, 36};
  static constexpr double kMemorySeconds = 15;
  // The agreement of the blocks' phases (|sum| / sum of magnitudes) a lag needs to be used.
  static constexpr double kCoherence = 0.5;
  // Settled: the finest lag in use for this long, and the correction at its estimate.
  static constexpr double kSettleSeconds = 14;
  static constexpr double kSettledWithinPpm = 30;
  // How fast the correction moves towards the estimate: no faster than this a block.
  static constexpr double kStepPpm = 100;
  static constexpr double kMaxPpm = 10000;

  // `tick_rate_hz`: the samples' rate; `pass_band_hz`: where the station sounds in them.
  ClockEstimator(double tick_rate_hz, double pass_band_hz);

  // Takes `count` samples made with the correction applied() (SetApplied moves it).
  void Feed(const float* samples, std::size_t count);
  // The correction the samples fed from now on are made with.
  void SetApplied(double ppm) { applied_ppm_ = ppm; }
  // Begins at a correction already found (a capture device reopened): applied and aimed at.
  void StartAt(double ppm) { applied_ppm_ = target_ppm_ = ppm; }
  double applied() const { return applied_ppm_; }

  // The correction the band asks for (0 until a station's clock was heard; the last estimate
  // once it is no longer heard), and what applied() should move to next: target() approached
  // by at most kStepPpm a block, while a station is heard.
  double target() const { return target_ppm_; }
  double NextApplied() const;
  bool locked() const { return locked_; }
  bool settled() const { return settled_; }
  // The finest lag whose estimate is used now (0: none).
  int lag() const { return lag_; }
  // Blocks measured so far.
  uint64_t blocks() const { return blocks_; }

 private:
  void EndBlock();

  double phase_step_;  // the station's tone, cycles a sample
  Fir lowpass_i_;
  Fir lowpass_q_;
  std::vector<float> envelope_;  // a ring of the last few envelope samples
  std::size_t envelope_at_ = 0;
  double mix_phase_ = 0;
  uint64_t fed_ = 0;
  int in_block_ = 0;
  std::complex<double> block_sum_{};
  std::complex<double> pixel_clock_[kTicksPerPixel];
  double correction_cycles_ = 0;  // the applied correction's turn of the pixel clock so far
  double applied_ppm_ = 0;
  double forget_;
  double settle_blocks_;

  std::vector<std::complex<double>> history_;  // the last blocks, compensated; a ring
  uint64_t blocks_ = 0;
  std::complex<double> sums_[std::size(kLags)]{};
  double weights_[std::size(kLags)]{};
  double products_[std::size(kLags)]{};
  double block_edges_ = 0;
  double heard_share_ = 0;
  int heard_blocks_ = 0;

  double target_ppm_ = 0;
  bool locked_ = false;
  bool settled_ = false;
  int lag_ = 0;
  int fine_blocks_ = 0;  // blocks in a row with the finest lag in use
};

// A resampler at the tick rate whose ratio changes from one output sample to the next: each
// output is the input interpolated at a point `step` input samples on from the last one's, by
// a Kaiser-windowed sinc of kTaps taps (its phases tabled, kPhases of them, and interpolated
// between). Flat to 0.45 of the rate (1103 Hz at the tick rate), images 70 dB down: the
// receiver's pass band (909 to 1062 Hz) passes untouched. The output is the input's own time
// (no delay in the sound; kTaps / 2 samples held until what follows them comes).
class VariableResampler {
 public:
  static constexpr int kTaps = 48;
  static constexpr int kPhases = 256;
  static constexpr double kStopDb = 70;

  VariableResampler();
  // Input samples an output sample goes on by (1: as it is).
  void SetStep(double step) { step_ = step; }
  double step() const { return step_; }
  // Appends the outputs that `count` more input samples allow to `out`.
  void Process(const float* in, std::size_t count, std::vector<float>& out);
  // One output at most (the next), when the input allows it; for a caller that acts between
  // outputs. Input is taken with Push.
  void Push(const float* in, std::size_t count);
  bool Next(float* out);
  // The outputs still to come from the input taken so far, were it to end here.
  std::size_t still_to_come() const;

 private:
  std::vector<float> table_;  // (kPhases + 1) phases of kTaps taps
  std::vector<float> input_;  // from the first sample the next output needs
  double at_ = 0;             // the next output's place in input_
  double step_ = 1;
};

// --rx-ppm auto's resampler: the tick samples the capture or the recording made at its
// nominal rate, brought to the station's clock. `ppm` of correction takes the input as if
// made at (1 + ppm / 1e6) times its rate, as --rx-ppm does; the estimator watches the output
// and the ratio follows it block by block, at most kStepPpm a block, so the band bends but
// never breaks. It begins at the correction `estimate` holds (0 when new: a capture device
// reopened goes on from where it was).
class ClockFollower {
 public:
  ClockFollower(double tick_rate_hz, double pass_band_hz, std::shared_ptr<ClockEstimate> estimate);

  // Appends the tick samples that `count` more input samples make to `out`.
  void Process(const float* in, std::size_t count, std::vector<float>& out);
  // At the input's end: what is still held, brought out.
  void Flush(std::vector<float>& out);
  const ClockEstimator& estimator() const { return estimator_; }

 private:
  void Apply(double ppm);

  VariableResampler resampler_;
  ClockEstimator estimator_;
  std::shared_ptr<ClockEstimate> estimate_;
};

}  // namespace dsp
