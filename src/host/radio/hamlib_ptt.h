// PTT through hamlib: what --com1 and --com2 name when the port's RTS keys a transmitter by
// CAT command (the radio's own serial protocol), through a rig-control daemon (rigctld) that
// other programs share, or by a GPIO pin of a CM108-family USB sound interface.
//
// The program still writes only the UART's modem control register; RigPtt is the SerialLines
// that follows its RTS bit. hamlib's calls can take as long as the radio or the daemon makes
// them (a timeout, a dead link), so none of them runs on the program's thread or the clock's:
// each rig has a worker thread of its own, Set() only records the wanted state and wakes it.
//
//   program thread       Set(rts): wanted = rts, one byte 'S' down the command pipe
//   signal handler       LowerAllRigs(): 'L' down every command pipe, waits for the acks
//        |                                (and for rigctld, sends "T 0" itself as well)
//        v
//   worker thread        poll(command pipe) -> rig_open / rig_set_ptt -> ack pipe
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "machine/uart.h"

struct s_rig;  // hamlib's RIG, seen only by hamlib_ptt.cpp

namespace host {

// What a --com1/--com2 argument says keys the port.
struct PttTarget {
  enum class Kind {
    kTty,      // a tty path: its RTS and DTR follow the register (TtyLines)
    kRigctld,  // rigctld[:HOST[:PORT]]: the daemon's T command, through hamlib's network rig
    kHamlib,   // hamlib:MODEL:DEVICE[:BAUD]: hamlib drives the radio itself, PTT by CAT
    kCm108,    // cm108:/dev/hidrawN[:GPIO]: hamlib's CM108 GPIO PTT
  };
  static constexpr int kRigctldPort = 4532;
  static constexpr int kCm108Gpio = 3;
  static constexpr int kCm108Gpios = 8;

  Kind kind = Kind::kTty;
  std::string path;                // the tty, the radio's serial device, the hidraw device
  std::string host = "localhost";  // rigctld's
  int port = kRigctldPort;         // rigctld's
  int model = 0;                   // hamlib's rig model, as `rigctl -l` numbers them
  int baud_rate = 0;               // 0: the model's own
  int gpio = kCm108Gpio;           // 1..8, as the CM108's data sheet numbers them

  // How messages name it: "rigctld at localhost:4532".
  std::string Describe() const;
};

// The forms, for the sentence that refuses a bad one.
extern const char kPttTargetForms[];
// What to do about a rigctld that refuses PTT ("invalid parameter").
extern const char kRigctldWithoutPtt[];

// What is wrong with a radio's or a CM108's device, without opening it (opening a tty raises
// its lines): "no such device /dev/ttyUSB0", "no permission to use /dev/hidraw0"; empty when
// it is there and may be opened for reading and writing. For a path with a '/' (a radio's
// DEVICE without one is a network rig's address).
std::string DeviceProblem(const std::string& path);

// Reads a --com1/--com2 argument; false when it is none of the forms, with what is wrong in
// `problem` (a sentence's end, after "--com1 TEXT: "): the field that is wrong and what it
// must be. Anything that does not start with "rigctld", "hamlib" or "cm108" and has a '/' or names
// a file that exists is a tty path; a word that is neither and is close to one of the schemes
// ("rigctl", "Hamlib:...") is said to be that scheme mistyped.
bool ParsePttTarget(const std::string& text, PttTarget* target, std::string* problem = nullptr);

// The rig models hamlib knows, in number order.
struct RigModel {
  int number = 0;
  std::string maker;
  std::string model;
};
std::vector<RigModel> RigModels();
bool KnownRigModel(int model);

// What one call to the rig came to.
struct RigStatus {
  enum class Kind { kOk, kNoAnswer, kFailed };
  Kind kind = Kind::kOk;
  std::string problem;  // for kFailed: what hamlib said, "invalid parameter"
  bool ok() const { return kind == Kind::kOk; }
};

// What the signal-time path needs to unkey a rigctld without the worker: the daemon's address
// as the worker's connection reached it and the command that unkeys.
struct DirectUnkey {
  sockaddr_storage address{};
  socklen_t length = 0;
  char command[24] = {};
};

// The rig a worker drives, one call at a time, always on the worker's thread. HamlibRig is
// the real one; tests drive the worker through a fake.
class PttRig {
 public:
  virtual ~PttRig() = default;
  virtual RigStatus Open() = 0;
  virtual RigStatus SetPtt(bool on) = 0;
  // Lets the rig go (after a failure too).
  virtual void Close() = 0;
  // Once open: how to unkey it from a signal handler, when the rig allows that.
  virtual bool Direct(DirectUnkey* /*direct*/) { return false; }
  // What the user can do about a failure of SetPtt, when something is known; empty if not.
  virtual std::string Hint(const RigStatus& /*failed*/) const { return {}; }
};

// A rig through hamlib, as a PttTarget other than a tty names it.
class HamlibRig : public PttRig {
 public:
  // rigctld is asked to answer within this, at the first asking. A radio on its own answers
  // within the model's timeout and retries, at most these.
  static constexpr std::chrono::milliseconds kRigctldTimeout{1000};
  static constexpr std::chrono::milliseconds kRadioTimeout{500};
  static constexpr int kRadioRetries = 1;

  explicit HamlibRig(PttTarget target);
  ~HamlibRig() override;
  HamlibRig(const HamlibRig&) = delete;
  HamlibRig& operator=(const HamlibRig&) = delete;

  RigStatus Open() override;
  RigStatus SetPtt(bool on) override;
  void Close() override;
  bool Direct(DirectUnkey* direct) override;
  std::string Hint(const RigStatus& failed) const override;

 private:
  RigStatus Status(int code);

  PttTarget target_;
  ::s_rig* rig_ = nullptr;
  bool unanswered_ = false;  // the last call timed out or lost the daemon
};

// A UART's RTS keying a rig's PTT. The rig is opened on the first Set that asserts RTS, not
// before (a run that never transmits talks to no radio), and PTT is set off at once, before
// it is set as asked. DTR has no meaning here. Every keying the program makes reaches the rig
// as an "on" and then an "off", however quickly it follows the last: one made and ended while
// the worker was in a call is made all the same.
//
// A failure (the rig cannot be opened, does not answer, answers an error, goes away) lets the
// rig go; the next keying opens it afresh. When it may have left the transmitter keyed while
// the program wants it unkeyed, the rig is opened afresh at once (for rigctld, a fresh
// connection) and set off, and that is tried again and again, each wait twice the last up to
// kRetryMost, until it is off or the program keys again. Warnings name the rig: one for each
// run of failures, saying whether the transmitter may still be keyed, and one when a rig that
// may have been left keyed is unkeyed after all. Destruction sets PTT off and lets the rig go,
// waiting at most kLowerBound for a rig that does not answer.
class RigPtt : public machine::SerialLines {
 public:
  using Warn = std::function<void(const std::string& message)>;
  // The failure that stands: its warning when one is said, empty once the rig answers again
  // (and at its first answer, for any notice put up about the rig before it was reached).
  using Standing = std::function<void(const std::string& notice)>;
  static constexpr std::chrono::milliseconds kLowerBound{1000};
  // The waits between tries to unkey a rig that failed while it may have been keyed: the
  // first try is at once, the second kRetryFirst later, and so on, doubling.
  static constexpr std::chrono::milliseconds kRetryFirst{250};
  static constexpr std::chrono::milliseconds kRetryMost{4000};

  // `port_name` ("COM1") is what a warning says will not be keyed; `description` names the
  // rig in warnings ("rigctld at localhost:4532"). Without `warn`, warnings go to standard
  // error as "feldhell: <message>". `standing`, when given, is told of each failure said and
  // of the rig answering again.
  RigPtt(std::unique_ptr<PttRig> rig, std::string description, std::string port_name, Warn warn = {},
         Standing standing = {});
  // The hamlib rig that `target` names.
  RigPtt(const PttTarget& target, std::string port_name, Warn warn = {}, Standing standing = {});
  ~RigPtt() override;
  RigPtt(const RigPtt&) = delete;
  RigPtt& operator=(const RigPtt&) = delete;

  // Never blocks: records the wanted state and wakes the worker.
  void Set(bool rts, bool dtr) override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Sets PTT off on every rig a RigPtt may have keyed, and waits until each is off, at most
// RigPtt::kLowerBound in all. Async-signal-safe (pipes, poll, sockets; no allocation, no
// lock): LowerAllLines calls it, from signal handlers, atexit and std::terminate too.
//
// Each rig's worker thread does the unkeying: it is the one thread that may call hamlib. For
// rigctld, a fresh connection sends "T 0" as well, so that the daemon unkeys even when the
// worker cannot: when it is stuck in a call, or when the crash being handled is its own. What
// no path covers: a radio on its own serial line or a CM108 whose worker has crashed or hangs
// (hamlib is not async-signal-safe, and the device is the worker's), and a process killed
// outright (SIGKILL), which runs no code at all; for those the transmitter stays keyed until
// the radio's own time-out.
void LowerAllRigs() noexcept;

// For a run that is cut short: the warning for each rig that may still be keyed (no answer
// that PTT is off since it was keyed), each said once in all. Not async-signal-safe.
std::vector<std::string> RigsThatMayBeKeyed();

// Puts every rig back as the program last set it, after LowerAllRigs (a stopped process that
// continues). Async-signal-safe; it only wakes the workers and does not wait.
void RestoreAllRigs() noexcept;

}  // namespace host
