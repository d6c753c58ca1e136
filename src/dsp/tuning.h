// Where the receiver listens and where the transmitter sends, shared by the hosts: the capture
// paths move the station listened to into the receiver's pass band, the window and the
// terminal retune it (a click, the wheel, keys), the station finder follows a station
// (--rx-tone auto), and the playback path sends where the station was heard. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace dsp {

class Tuning {
 public:
  // Who set the tone listened to last.
  enum class By { kNone, kCommandLine, kClick, kAuto };

  // `pass_band_hz`: the middle of the receiver's pass band, where a station is heard without
  // a shift. `listen_hz`: --rx-tone's tone (none: no shift). `send_hz`: --tx-tone's tone
  // (none: the card's own tone until a station is tuned). `automatic`: --rx-tone auto.
  Tuning(double pass_band_hz, std::optional<double> listen_hz = std::nullopt,
         std::optional<double> send_hz = std::nullopt, bool automatic = false);

  double pass_band_hz() const { return pass_band_hz_; }

  // The capture's rate, once the capture path knows it (0: nothing can be retuned, as for the
  // demo, which comes at the receiver's own rate). Bounds what Listen takes.
  void SetCaptureRate(double rate_hz);
  double capture_rate_hz() const;
  // The lowest and highest station tone the capture can move into the pass band.
  double lowest_hz() const;
  double highest_hz() const;

  // The station's tone the receiver listens to: --rx-tone's, a click's, the finder's; the
  // pass band's middle while nothing moved it.
  double listen_hz() const;
  // Whether the capture must shift at all (a tone was given or tuned).
  bool shifted() const;
  By listen_by() const;
  // Moves the receiver to a station at `hz`. A click (or wheel, drag, key) stops the automatic
  // finder for good; the finder's own calls are ignored after that. Refused, with one
  // sentence in `why`, for a tone the capture cannot move into the pass band (and before the
  // capture's rate is known).
  bool Listen(double hz, By by, std::string* why = nullptr);
  // --rx-tone auto, and no click since.
  bool automatic() const;

  // Where the transmitter sends: --tx-tone's tone; else, once a click or the finder tuned the
  // receiver, the tone listened to; else none (the card's own tone).
  std::optional<double> send_hz() const;

  // Counts the changes of listen_hz and send_hz, for those who poll.
  uint64_t changes() const;

 private:
  bool FitsLocked(double hz) const;

  const double pass_band_hz_;
  const std::optional<double> fixed_send_hz_;
  mutable std::mutex mutex_;
  double capture_rate_hz_ = 0;
  double listen_hz_;
  bool shifted_;
  By by_;
  bool automatic_;
  bool answer_ = false;  // a click or the finder tuned: send where we listen
  uint64_t changes_ = 0;
};

}  // namespace dsp
