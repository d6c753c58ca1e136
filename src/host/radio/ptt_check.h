// A look, as the run starts, at what --com1 or --com2 names: whether the rig-control daemon
// answers and has a PTT to key, whether the radio's or the CM108's device, or the tty, is
// there. What it finds is said then, not at the first keying. Nothing is keyed and no device
// is opened (a tty raises its lines when it is opened): the daemon is only asked for its PTT,
// the devices are only looked at.
//
// What refuses the run is decided before, by the command line: a malformed target, a model
// hamlib does not know. What is found here only warns, since it may well be put right before
// the first transmission: a daemon not yet started, a radio not yet plugged in.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/radio/hamlib_ptt.h"

namespace host {

// What is wrong with `target`, the port `port_name` ("COM1") keys, as one sentence ("PTT: ..."
// without the program's name); empty when nothing is. A daemon is given `timeout` to answer,
// its name's look-up aside.
std::string CheckPttTarget(const PttTarget& target, const std::string& port_name, std::chrono::milliseconds timeout);

// CheckPttTarget on a thread of its own, so that the run starts at once; `say` is called on
// that thread with what it found (not when nothing is wrong).
class PttCheck {
 public:
  using Say = std::function<void(const std::string& problem)>;
  static constexpr std::chrono::milliseconds kTimeout{1000};

  PttCheck(PttTarget target, std::string port_name, Say say);
  // Waits for the check at most kTimeout; one still looking a host name up is left to it.
  ~PttCheck();
  PttCheck(const PttCheck&) = delete;
  PttCheck& operator=(const PttCheck&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace host
