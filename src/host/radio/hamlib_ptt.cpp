#include "host/radio/hamlib_ptt.h"

#include <fcntl.h>
#include <netdb.h>
#include <hamlib/rig.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "host/radio/signals.h"
#include "machine/command_line.h"
#include "report/report.h"

namespace host {

const char kRigctldWithoutPtt[] =
    "rigctld keys PTT only when started with the radio's model, -m (--list-rigs lists the numbers), "
    "or for its dummy rig with -m 1 -P RIG";

const char kPttTargetForms[] =
    "a tty path, rigctld[:HOST[:PORT]], hamlib:MODEL:DEVICE[:BAUD] or cm108:/dev/hidrawN[:GPIO]";

namespace {

// ---- The forms ------------------------------------------------------------------------------

// Decimal digits only, within [low, high].
bool ParseNumber(std::string_view text, int low, int high, int* value) {
  if (text.empty() || text.size() > 9) return false;
  int number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < low || number > high) return false;
  *value = number;
  return true;
}

std::vector<std::string_view> SplitColons(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    text.remove_prefix(colon + 1);
  }
}

// "rigctld", "rigctld:HOST", "rigctld:HOST:PORT", "rigctld::PORT"; an IPv6 HOST in brackets.
bool ParseRigctld(std::string_view rest, PttTarget* target, std::string* problem) {
  static constexpr char kForm[] = " (rigctld[:HOST[:PORT]], an IPv6 address in brackets: rigctld:[::1]:4532)";
  auto fail = [problem](std::string text) {
    if (problem) *problem = std::move(text) + kForm;
    return false;
  };
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("the host's ']' is missing");
    if (close == 1) return fail("the host between '[' and ']' is empty");
    host = rest.substr(0, close + 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("a ':' must follow the host's ']'");
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    const std::vector<std::string_view> fields = SplitColons(rest);
    if (fields.size() > 2) return fail("there is more after the port (an IPv6 address goes in brackets)");
    host = fields[0];
    if (fields.size() == 2) {
      port = fields[1];
      has_port = true;
    }
  }
  if (!host.empty()) target->host = std::string(host);
  if (has_port && !port.empty() && !ParseNumber(port, 1, 65535, &target->port))
    return fail("the port must be a number from 1 to 65535, not '" + std::string(port) + "'");
  return true;
}

// ---- hamlib ---------------------------------------------------------------------------------

// hamlib talks on standard error at its warning level; its failures reach the user through
// our own warnings instead.
void QuietHamlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    rig_set_debug(RIG_DEBUG_NONE);
    rig_load_all_backends();
  });
}

// hamlib's own error strings carry its debug trace along: these are the short forms.
std::string Problem(int code) {
  switch (code) {
    case RIG_EINVAL: return "invalid parameter";
    case RIG_ECONF: return "invalid configuration";
    case RIG_ENOMEM: return "out of memory";
    case RIG_ENIMPL: return "not implemented";
    case RIG_EIO: return "I/O error";
    case RIG_EPROTO: return "protocol error";
    case RIG_ERJCTED: return "command rejected";
    case RIG_ENAVAIL: return "not available";
    case RIG_ENTARGET: return "VFO not targetable";
    case RIG_BUSERROR: return "bus error";
    case RIG_BUSBUSY: return "bus busy";
    case RIG_EVFO: return "invalid VFO";
    case RIG_EPOWER: return "the rig is not powered on";
    default: return "hamlib error " + std::to_string(code);
  }
}

RigStatus StatusOf(int code) {
  code = std::abs(code);
  if (code == RIG_OK) return {};
  if (code == RIG_ETIMEOUT) return {RigStatus::Kind::kNoAnswer, {}};
  return {RigStatus::Kind::kFailed, Problem(code)};
}

bool SetConf(RIG* rig, const char* name, const std::string& value) {
  const token_t token = rig_token_lookup(rig, name);
  return token != RIG_CONF_END && rig_set_conf(rig, token, value.c_str()) == RIG_OK;
}

// ---- The rigs a signal handler can reach -----------------------------------------------------

// The bytes down a worker's command pipe, and up its ack pipe.
constexpr char kWake = 'S';     // Set() changed the wanted state
constexpr char kLower = 'L';    // LowerAllRigs: PTT off now
constexpr char kRestore = 'R';  // RestoreAllRigs: PTT as the program last set it
constexpr char kQuit = 'Q';     // the RigPtt is going
constexpr char kOff = 'A';      // ack: PTT is off
constexpr char kCannot = 'F';   // ack: the worker could not make sure of it

// One RigPtt, as the signal-time path sees it: a fixed table of atomics that a handler can
// walk at any moment without a lock. A free slot's command_fd is -1.
struct RigSlot {
  std::atomic<bool> taken{false};
  std::atomic<int> command_fd{-1};  // write end of the worker's command pipe
  std::atomic<int> ack_fd{-1};      // read end of its ack pipe
  std::atomic<pid_t> worker{0};     // the worker's thread id
  std::atomic<bool> maybe_keyed{false};
  std::atomic<bool> direct_ready{false};
  DirectUnkey direct;               // written before direct_ready is set
  // Not unkeyed within the bound the last time: later calls do not wait for it again.
  std::atomic<bool> unanswered{false};
  // The signal-time path has had the rig's own answer that PTT is off since the program last
  // keyed it: nothing more need be waited for, whatever the worker is stuck in.
  std::atomic<bool> off_confirmed{false};
};

constexpr int kMaxRigs = 8;
RigSlot rig_slots[kMaxRigs];

int Register(int command_fd, int ack_fd) {
  for (int i = 0; i < kMaxRigs; ++i) {
    bool free = false;
    if (!rig_slots[i].taken.compare_exchange_strong(free, true)) continue;
    RigSlot& slot = rig_slots[i];
    slot.worker = 0;
    slot.maybe_keyed = false;
    slot.direct_ready = false;
    slot.unanswered = false;
    slot.off_confirmed = false;
    slot.ack_fd = ack_fd;
    slot.command_fd = command_fd;
    return i;
  }
  return -1;
}

void Unregister(int index) {
  RigSlot& slot = rig_slots[index];
  slot.command_fd = -1;
  slot.ack_fd = -1;
  slot.direct_ready = false;
  slot.maybe_keyed = false;
  slot.taken = false;
}

pid_t CurrentThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void WriteByte(int fd, char byte) {
  // A full pipe already holds a byte the reader has yet to see: nothing is lost by dropping it.
  ssize_t wrote = write(fd, &byte, 1);
  (void)wrote;
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

// ---- PttTarget ----------------------------------------------------------------------------------

std::string PttTarget::Describe() const {
  switch (kind) {
    case Kind::kTty:
      return path;
    case Kind::kRigctld:
      return "rigctld at " + host + ":" + std::to_string(port);
    case Kind::kHamlib:
      return "hamlib rig " + std::to_string(model) + " on " + path;
    case Kind::kCm108:
      return "GPIO" + std::to_string(gpio) + " of the CM108 at " + path;
  }
  return path;
}

namespace {

constexpr const char* kSchemes[] = {"rigctld", "hamlib", "cm108"};


// The scheme a mistyped word was meant to be, or nullptr.
const char* NearScheme(std::string_view word) {
  for (const char* scheme : kSchemes) {
    if (machine::EditDistance(word, scheme) <= 2) return scheme;
  }
  return nullptr;
}

bool Fail(std::string* problem, std::string text) {
  if (problem) *problem = std::move(text);
  return false;
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '\'';
  quoted += text;
  quoted += '\'';
  return quoted;
}

bool ParseHamlib(std::string_view rest, PttTarget* parsed, std::string* problem) {
  const std::vector<std::string_view> fields = SplitColons(rest);
  if (rest.empty()) return Fail(problem, "hamlib needs the radio's model and device: hamlib:MODEL:DEVICE[:BAUD], "
                                         "as hamlib:3073:/dev/ttyUSB0 (--list-rigs lists the models)");
  if (!ParseNumber(fields[0], 1, 999999, &parsed->model))
    return Fail(problem, "the model must be hamlib's number for the radio, not " + Quoted(fields[0]) +
                             " (--list-rigs lists them)");
  if (fields.size() < 2 || fields[1].empty())
    return Fail(problem, "the radio's device is missing (hamlib:MODEL:DEVICE[:BAUD], as hamlib:" +
                             std::string(fields[0]) + ":/dev/ttyUSB0)");
  if (fields.size() > 3)
    return Fail(problem, "hamlib takes MODEL:DEVICE[:BAUD], and " + Quoted(rest) + " has more after the baud rate");
  parsed->path = std::string(fields[1]);
  if (fields.size() == 3 && !ParseNumber(fields[2], 1, 99999999, &parsed->baud_rate))
    return Fail(problem, "the baud rate must be a number of bits a second, not " + Quoted(fields[2]) +
                             " (hamlib:MODEL:DEVICE[:BAUD])");
  return true;
}

bool ParseCm108(std::string_view rest, PttTarget* parsed, std::string* problem) {
  const std::vector<std::string_view> fields = SplitColons(rest);
  if (fields[0].empty())
    return Fail(problem, "the CM108's hidraw device is missing (cm108:/dev/hidrawN[:GPIO], as cm108:/dev/hidraw0)");
  if (fields.size() > 2)
    return Fail(problem, "cm108 takes /dev/hidrawN[:GPIO], and " + Quoted(rest) + " has more after the GPIO");
  parsed->path = std::string(fields[0]);
  if (fields.size() == 2 && !ParseNumber(fields[1], 1, PttTarget::kCm108Gpios, &parsed->gpio))
    return Fail(problem, "the GPIO must be 1 to " + std::to_string(PttTarget::kCm108Gpios) + ", not " +
                             Quoted(fields[1]));
  return true;
}

// A word that is none of the forms: a file, a tty path, or a mistyped scheme ("rigctl",
// "hamlb:3073:/dev/ttyUSB0": a word before any ':' without a '/').
bool ParseTty(const std::string& text, PttTarget* parsed, std::string* problem) {
  if (text.empty()) return Fail(problem, std::string("takes ") + kPttTargetForms);
  std::error_code error;
  const bool path = text.find('/') != std::string::npos;
  if (std::filesystem::exists(text, error)) {
    parsed->path = text;
    return true;
  }
  const std::size_t colon = text.find(':');
  const std::string_view word = std::string_view(text).substr(0, colon);
  const char* scheme = NearScheme(word);
  if (scheme && word.find('/') == std::string_view::npos && (colon != std::string::npos || !path)) {
    const std::string meant = std::string(scheme) + (colon == std::string::npos ? "" : text.substr(colon));
    return Fail(problem, "no tty path (that has a '/') and no file: did you mean " + meant + "?");
  }
  if (path) {
    parsed->path = text;
    return true;
  }
  const std::string sentence = "no tty path (that has a '/') and no file";
  if (std::filesystem::exists("/dev/" + text, error)) return Fail(problem, sentence + ": did you mean /dev/" + text + "?");
  return Fail(problem, sentence + "; --com1 and --com2 take " + kPttTargetForms);
}

}  // namespace

bool ParsePttTarget(const std::string& text, PttTarget* target, std::string* problem) {
  const std::string_view view(text);
  auto scheme = [&](std::string_view name, std::string_view* rest) {
    if (view == name) {
      *rest = {};
      return true;
    }
    if (view.size() > name.size() && view.substr(0, name.size()) == name && view[name.size()] == ':') {
      *rest = view.substr(name.size() + 1);
      return true;
    }
    return false;
  };
  PttTarget parsed;
  std::string_view rest;
  if (scheme("rigctld", &rest)) {
    parsed.kind = PttTarget::Kind::kRigctld;
    if (!ParseRigctld(rest, &parsed, problem)) return false;
  } else if (scheme("hamlib", &rest)) {
    parsed.kind = PttTarget::Kind::kHamlib;
    if (!ParseHamlib(rest, &parsed, problem)) return false;
  } else if (scheme("cm108", &rest)) {
    parsed.kind = PttTarget::Kind::kCm108;
    if (!ParseCm108(rest, &parsed, problem)) return false;
  } else if (!ParseTty(text, &parsed, problem)) {
    return false;
  }
  *target = std::move(parsed);
  return true;
}

std::vector<RigModel> RigModels() {
  QuietHamlib();
  std::vector<RigModel> models;
  rig_list_foreach(
      [](const rig_caps* caps, rig_ptr_t data) {
        auto* list = static_cast<std::vector<RigModel>*>(data);
        list->push_back({static_cast<int>(caps->rig_model), caps->mfg_name ? caps->mfg_name : "",
                         caps->model_name ? caps->model_name : ""});
        return 1;  // go on
      },
      &models);
  std::sort(models.begin(), models.end(), [](const RigModel& a, const RigModel& b) { return a.number < b.number; });
  return models;
}

bool KnownRigModel(int model) {
  QuietHamlib();
  return rig_get_caps(static_cast<rig_model_t>(model)) != nullptr;
}

// ---- HamlibRig --------------------------------------------------------------------------------

HamlibRig::HamlibRig(PttTarget target) : target_(std::move(target)) {}

HamlibRig::~HamlibRig() { Close(); }

namespace {

// hamlib calls a host name that does not resolve "invalid configuration": it is looked up here
// first, so that the warning can say what is wrong.
RigStatus LookUpDaemon(const PttTarget& target) {
  std::string host = target.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = getaddrinfo(host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (found) freeaddrinfo(found);
  if (code == 0) return {};
  if (code == EAI_AGAIN) return {RigStatus::Kind::kFailed, "the host name cannot be looked up now"};
  return {RigStatus::Kind::kFailed, "the host name does not resolve"};
}

}  // namespace

std::string DeviceProblem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "no such device " + path;
    return "cannot reach " + path + ": " + std::strerror(errno);
  }
  if (S_ISDIR(info.st_mode)) return path + " is a directory, not a device";
  if (::access(path.c_str(), R_OK | W_OK) != 0) return "no permission to use " + path;
  return {};
}

RigStatus HamlibRig::Open() {
  QuietHamlib();
  // hamlib calls a device that is missing an I/O error: it is looked at here first. (A DEVICE
  // without a '/' is no file: a network rig's address.)
  if ((target_.kind == PttTarget::Kind::kHamlib || target_.kind == PttTarget::Kind::kCm108) &&
      target_.path.find('/') != std::string::npos) {
    const std::string problem = DeviceProblem(target_.path);
    if (!problem.empty()) return {RigStatus::Kind::kFailed, problem};
  }
  if (target_.kind == PttTarget::Kind::kRigctld) {
    const RigStatus looked_up = LookUpDaemon(target_);
    if (!looked_up.ok()) return looked_up;
  }
  rig_model_t model = static_cast<rig_model_t>(target_.model);
  if (target_.kind == PttTarget::Kind::kRigctld) model = RIG_MODEL_NETRIGCTL;
  // A CM108 keys no radio of its own: the dummy rig carries its PTT port.
  if (target_.kind == PttTarget::Kind::kCm108) model = RIG_MODEL_DUMMY;
  rig_ = rig_init(model);
  if (!rig_) return {RigStatus::Kind::kFailed, "hamlib knows no rig model " + std::to_string(model)};
  bool configured = true;
  switch (target_.kind) {
    case PttTarget::Kind::kRigctld:
      // Its default (10 s, 5 retries) would let a daemon that has stopped answering hold a
      // drop of PTT for a minute.
      configured = SetConf(rig_, "rig_pathname", target_.host + ":" + std::to_string(target_.port)) &&
                   SetConf(rig_, "timeout", std::to_string(kRigctldTimeout.count())) &&
                   SetConf(rig_, "retry", "0");
      break;
    case PttTarget::Kind::kHamlib: {
      // Some models wait seconds and try again several times before they call a radio
      // silent: a port with no radio behind it would be found out long after the keying.
      const int timeout = std::min<int>(rig_->state.rigport.timeout, static_cast<int>(kRadioTimeout.count()));
      const int retry = std::min<int>(rig_->state.rigport.retry, kRadioRetries);
      configured = SetConf(rig_, "rig_pathname", target_.path) &&
                   (target_.baud_rate == 0 || SetConf(rig_, "serial_speed", std::to_string(target_.baud_rate))) &&
                   SetConf(rig_, "timeout", std::to_string(std::max(timeout, 1))) &&
                   SetConf(rig_, "retry", std::to_string(std::max(retry, 0)));
      break;
    }
    case PttTarget::Kind::kCm108:
      configured = SetConf(rig_, "ptt_type", "CM108") && SetConf(rig_, "ptt_pathname", target_.path) &&
                   SetConf(rig_, "ptt_bitnum", std::to_string(target_.gpio - 1));
      break;
    case PttTarget::Kind::kTty:
      configured = false;
      break;
  }
  if (!configured) {
    rig_cleanup(rig_);
    rig_ = nullptr;
    return {RigStatus::Kind::kFailed, "hamlib does not take its settings"};
  }
  const int code = rig_open(rig_);
  if (code != RIG_OK) {
    rig_cleanup(rig_);
    rig_ = nullptr;
    return Status(code);
  }
  // hamlib 4.5 puts the PTT port's bit back to its default (GPIO3) while opening; the bit it
  // keys is the one the port holds when PTT is set.
  if (target_.kind == PttTarget::Kind::kCm108) rig_->state.pttport.parm.cm108.ptt_bitnum = target_.gpio - 1;
  return {};
}

RigStatus HamlibRig::SetPtt(bool on) {
  if (!rig_) return {RigStatus::Kind::kFailed, "not open"};
  return Status(rig_set_ptt(rig_, RIG_VFO_CURR, on ? RIG_PTT_ON : RIG_PTT_OFF));
}

// A daemon whose rig has no PTT (its dummy rig, unless told -P RIG) refuses every T as an
// invalid parameter.
std::string HamlibRig::Hint(const RigStatus& failed) const {
  if (target_.kind == PttTarget::Kind::kRigctld && failed.kind == RigStatus::Kind::kFailed &&
      failed.problem == Problem(RIG_EINVAL))
    return kRigctldWithoutPtt;
  return {};
}

RigStatus HamlibRig::Status(int code) {
  RigStatus status = StatusOf(code);
  // For the daemon, an I/O error is a connection refused or broken: nobody answers there.
  if (target_.kind == PttTarget::Kind::kRigctld && std::abs(code) == RIG_EIO) status = {RigStatus::Kind::kNoAnswer, {}};
  unanswered_ = status.kind == RigStatus::Kind::kNoAnswer;
  return status;
}

void HamlibRig::Close() {
  if (!rig_) return;
  // Closing says goodbye to the daemon, which would wait out another timeout on one that has
  // stopped answering; a connection shut down first fails at once.
  if (unanswered_ && target_.kind == PttTarget::Kind::kRigctld && rig_->state.rigport.fd >= 0)
    shutdown(rig_->state.rigport.fd, SHUT_RDWR);
  rig_close(rig_);
  rig_cleanup(rig_);
  rig_ = nullptr;
}

bool HamlibRig::Direct(DirectUnkey* direct) {
  if (!rig_ || target_.kind != PttTarget::Kind::kRigctld) return false;
  // The address the worker's own connection reached: no name to look up in a signal handler.
  direct->length = sizeof direct->address;
  if (getpeername(rig_->state.rigport.fd, reinterpret_cast<sockaddr*>(&direct->address), &direct->length) != 0)
    return false;
  // A daemon started with --vfo wants the VFO before the value.
  const char* command = rig_->state.vfo_opt ? "T currVFO 0\n" : "T 0\n";
  std::snprintf(direct->command, sizeof direct->command, "%s", command);
  return true;
}

// ---- RigPtt -----------------------------------------------------------------------------------

// What the RigPtt and its worker share; the last of the two to let go of it frees the slot and
// closes the pipes, so that a worker left behind in a call that does not return still has
// them.
struct RigPtt::Shared {
  ~Shared() {
    if (slot >= 0) Unregister(slot);
    for (int fd : {command[0], command[1], ack[0], ack[1]})
      if (fd >= 0) close(fd);
  }

  // What the program last set, as one word that is read whole: bit 0 is RTS, the bits above
  // count its rises. Two sets the worker sees as one still show the keying between them.
  static bool Wanted(uint64_t state) { return (state & 1) != 0; }
  static uint64_t Keyings(uint64_t state) { return state >> 1; }

  // A warning; one of a failure stands (Standing) until the rig next answers.
  void Say(const std::string& message, bool failure) {
    warn(message);
    if (failure && standing) {
      standing_shown = true;
      standing(message);
    }
  }
  // A call the rig answered: a failure's standing notice (or the first time, any notice the
  // run put up about this rig before it was reached) is taken down.
  void Answered() {
    const bool shown = standing_shown.exchange(false);
    const bool first = !answered.exchange(true);
    if (standing && (shown || first)) standing("");
  }

  std::unique_ptr<PttRig> rig;
  std::string description;
  std::string port_name;
  Warn warn;
  Standing standing;
  std::atomic<bool> standing_shown{false};
  std::atomic<bool> answered{false};
  int slot = -1;
  int command[2] = {-1, -1};  // Set() and the signal-time path write, the worker reads
  int ack[2] = {-1, -1};      // the worker writes, LowerAllRigs reads
  std::atomic<uint64_t> state{0};
  std::atomic<bool> wake_sent{false};
  std::atomic<bool> quit{false};
  // A warning that the transmitter may still be keyed stands (no unkeying since).
  std::atomic<bool> said_keyed{false};
  std::atomic<bool> said_no_slot{false};
  // A failure was said and no call has succeeded since.
  std::atomic<bool> failing{false};
  // The worker is opening the rig and setting it off.
  std::atomic<bool> opening{false};
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
};

namespace {

// The worker: the one thread that calls the rig.
class Worker {
 public:
  explicit Worker(RigPtt::Shared& shared) : s_(shared), slot_(rig_slots[shared.slot]) {}

  void Run() {
    // The signals meant for the process are taken elsewhere: a handler that ran here would
    // wait for this very thread to unkey. Only what the worker itself causes (a fault, an
    // abort) stays, with a stack of its own for the handler; a write to a daemon that has gone
    // away is an error return, not SIGPIPE.
    sigset_t others;
    sigfillset(&others);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&others, own);
    pthread_sigmask(SIG_BLOCK, &others, nullptr);
    GuardThisThread();
    slot_.worker = CurrentThread();

    while (!s_.quit) {
      pollfd command{s_.command[0], POLLIN, 0};
      if (poll(&command, 1, RetryWanted() ? static_cast<int>(std::max<int64_t>(0, retry_at_ - NowMs())) : -1) < 0 &&
          errno != EINTR)
        break;
      char bytes[64];
      ssize_t got = 0;
      while ((got = read(s_.command[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (bytes[i] == kLower) Lower();
          if (bytes[i] == kRestore) Apply();
        }
      }
      // Only once the pipe is empty: a wake-up byte sent before this has been read, and a Set
      // from here on sends a new one. (Cleared before reading, a Set's byte could be read in
      // the same pass and leave the flag up with nothing in the pipe: its next Set would never
      // wake us.) A Set that finds the flag still up is seen by the check below.
      s_.wake_sent = false;
      if (s_.quit) break;
      if (s_.state != applied_) {
        Apply();
      } else if (RetryWanted() && NowMs() >= retry_at_) {
        Unkey();
      }
    }
    // The end: the keyings the rig has yet to see, then unkeyed if it can be, and let go.
    if (s_.state != applied_) Apply();
    if (keyed_ || slot_.maybe_keyed) Unkey();
    if (open_) s_.rig->Close();
    open_ = false;
    slot_.direct_ready = false;
    slot_.maybe_keyed = false;
    std::lock_guard<std::mutex> lock(s_.mutex);
    s_.finished = true;
    s_.done.notify_all();
  }

 private:
  // PTT off at once; what the program set before stays undone until it sets something new.
  void Lower() {
    applied_ = s_.state;
    lowered_ = true;
    if (keyed_ || slot_.maybe_keyed) Unkey();
    WriteByte(s_.ack[1], (keyed_ || slot_.maybe_keyed) ? kCannot : kOff);
  }

  // Puts PTT as the program last set it, with every keying it made since the last look.
  void Apply() {
    lowered_ = false;
    const uint64_t state = s_.state;
    uint64_t keyings = RigPtt::Shared::Keyings(state) - RigPtt::Shared::Keyings(applied_);
    applied_ = state;
    const bool want = RigPtt::Shared::Wanted(state);
    if (keyings == 0 && !want) {
      if (keyed_ || slot_.maybe_keyed) Unkey();
      return;
    }
    if (!open_ && !OpenUnkeyed()) return;
    // A keying that began and ended while the worker was busy is still an "on" then an "off";
    // one that began while the rig was keyed follows an "off".
    for (uint64_t i = 0; i < keyings; ++i) {
      if (keyed_ && !Put(false)) return;
      if (!Put(true)) return;
    }
    if (want != keyed_) Put(want);
  }

  // The rig off, when it is or may be keyed; when that fails, or a failure has let it go,
  // opened afresh and set off.
  void Unkey() {
    if (open_ && Put(false)) return;
    if (!open_) OpenUnkeyed();
  }

  // Opens the rig and sets it off: opening never keys, whatever the rig was left at. False
  // when it failed (and was let go).
  bool OpenUnkeyed() {
    s_.opening = true;
    const RigStatus opened = s_.rig->Open();
    if (!opened.ok()) {
      s_.opening = false;
      Failed(opened, true);
      return false;
    }
    open_ = true;
    DirectUnkey direct;
    if (s_.rig->Direct(&direct)) {
      slot_.direct = direct;
      slot_.direct_ready = true;
    }
    const bool unkeyed = Put(false);
    s_.opening = false;
    return unkeyed;
  }

  // One PTT call. False on failure (and the rig is let go).
  bool Put(bool on) {
    if (on) {
      slot_.off_confirmed = false;
      slot_.maybe_keyed = true;
    }
    const RigStatus status = s_.rig->SetPtt(on);
    if (!status.ok()) {
      Failed(status, false);
      return false;
    }
    keyed_ = on;
    s_.failing = false;
    retry_wait_ms_ = 0;
    if (!on) {
      slot_.maybe_keyed = false;
      slot_.unanswered = false;
      if (s_.said_keyed.exchange(false))
        s_.Say("PTT: " + s_.description + " answers again: the transmitter is unkeyed", false);
    }
    s_.Answered();
    return true;
  }

  // A call failed: the rig is let go. While the transmitter may still be keyed against the
  // program's wish, a fresh try is due at once; only when that fails too is it said.
  void Failed(const RigStatus& status, bool opening) {
    if (open_) s_.rig->Close();
    open_ = false;
    keyed_ = false;
    // The daemon's address stays within reach of the signal-time path: a fresh connection
    // there is what unkeys a rig whose worker is stuck.
    const std::string what = status.kind == RigStatus::Kind::kNoAnswer
                                 ? "PTT: " + s_.description + " does not answer"
                             : opening ? "PTT: cannot open " + s_.description + " (" + status.problem + ")"
                                       : "PTT: " + s_.description + " failed (" + status.problem + ")";
    const std::string advice = opening ? std::string() : s_.rig->Hint(status);
    const std::string hint = advice.empty() ? std::string() : "; " + advice;
    if (!slot_.maybe_keyed) {
      if (!s_.failing.exchange(true)) s_.Say(what + WillNotBeKeyed() + hint, true);
      return;
    }
    const bool first = retry_wait_ms_ == 0;
    retry_at_ = NowMs() + retry_wait_ms_;
    retry_wait_ms_ = first ? RigPtt::kRetryFirst.count()
                           : std::min<int64_t>(2 * retry_wait_ms_, RigPtt::kRetryMost.count());
    s_.failing = true;
    if (first && WantedOff()) return;
    if (!s_.said_keyed.exchange(true)) s_.Say(what + ": the transmitter may still be keyed" + hint, true);
  }

  // The program wants the rig off, or it has been lowered since the program last set it.
  bool WantedOff() const { return lowered_ || !RigPtt::Shared::Wanted(s_.state); }

  // The rig may have been left keyed and is wanted off.
  bool RetryWanted() const { return !keyed_ && slot_.maybe_keyed && WantedOff() && retry_wait_ms_ != 0; }

  std::string WillNotBeKeyed() const { return ": the transmitter will not be keyed by " + s_.port_name; }

  RigPtt::Shared& s_;
  RigSlot& slot_;
  bool open_ = false;
  bool keyed_ = false;     // as last set successfully
  bool lowered_ = false;   // by LowerAllRigs, since the program last set it
  uint64_t applied_ = 0;   // the state last acted on
  int64_t retry_at_ = 0;   // NowMs() of the next try to unkey, while one is wanted
  int64_t retry_wait_ms_ = 0;  // the wait after that one; 0: no failure since the last success
};

}  // namespace

namespace {

// Every rig of the process, for what a run cut short must still say.
std::mutex rigs_mutex;
std::vector<std::weak_ptr<RigPtt::Shared>> rigs;

}  // namespace

std::vector<std::string> RigsThatMayBeKeyed() {
  std::vector<std::string> sentences;
  std::lock_guard<std::mutex> lock(rigs_mutex);
  for (const std::weak_ptr<RigPtt::Shared>& weak : rigs) {
    const std::shared_ptr<RigPtt::Shared> s = weak.lock();
    if (!s || s->slot < 0) continue;
    const RigSlot& slot = rig_slots[s->slot];
    if (!slot.maybe_keyed || slot.off_confirmed || s->said_keyed.exchange(true)) continue;
    sentences.push_back("PTT: " + s->description + " does not answer: the transmitter may still be keyed");
  }
  return sentences;
}

RigPtt::RigPtt(std::unique_ptr<PttRig> rig, std::string description, std::string port_name, Warn warn,
               Standing standing)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.standing = std::move(standing);
  s.rig = std::move(rig);
  s.description = std::move(description);
  s.port_name = std::move(port_name);
  s.warn = warn ? std::move(warn)
                : Warn([](const std::string& m) { report::Say(m); });
  if (pipe2(s.command, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(s.ack, O_CLOEXEC | O_NONBLOCK) != 0) return;
  s.slot = Register(s.command[1], s.ack[0]);
  if (s.slot < 0) return;
  {
    std::lock_guard<std::mutex> lock(rigs_mutex);
    std::erase_if(rigs, [](const std::weak_ptr<Shared>& weak) { return weak.expired(); });
    rigs.push_back(shared_);
  }
  worker_ = std::thread([shared = shared_] { Worker(*shared).Run(); });
}

RigPtt::RigPtt(const PttTarget& target, std::string port_name, Warn warn, Standing standing)
    : RigPtt(std::make_unique<HamlibRig>(target), target.Describe(), std::move(port_name), std::move(warn),
             std::move(standing)) {}

RigPtt::~RigPtt() {
  Shared& s = *shared_;
  if (!worker_.joinable()) return;
  s.quit = true;
  WriteByte(s.command[1], kQuit);
  const RigSlot& slot = rig_slots[s.slot];
  // A rig the signal-time path has heard say that PTT is off is not waited for: its worker
  // may be stuck in a call on the connection that failed.
  const auto settled = [&s, &slot] { return s.finished || slot.off_confirmed; };
  constexpr std::chrono::milliseconds kLook{20};
  bool finished = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    for (auto waited = std::chrono::milliseconds{0}; waited < kLowerBound && !settled(); waited += kLook) {
      s.done.wait_for(lock, kLook, [&s] { return s.finished; });
    }
    finished = s.finished;
  }
  if (finished) {
    worker_.join();
    return;
  }
  // The rig does not answer: the worker is left to its call, with the shared state it needs.
  // The slot stays registered, so that the signal-time path can still reach the rig.
  if (slot.off_confirmed) {
    if (s.said_keyed.exchange(false))
      s.Say("PTT: " + s.description + " answers again: the transmitter is unkeyed", false);
    s.Answered();
    worker_.detach();
    return;
  }
  if (slot.maybe_keyed) {
    if (!s.said_keyed.exchange(true))
      s.Say("PTT: " + s.description + " does not answer: the transmitter may still be keyed", true);
  } else if (s.opening && !s.failing.exchange(true)) {
    s.Say("PTT: " + s.description + " does not answer: the transmitter will not be keyed by " + s.port_name, true);
  }
  worker_.detach();
}

void RigPtt::Set(bool rts, bool /*dtr*/) {
  Shared& s = *shared_;
  if (s.slot < 0) {
    if (rts && !s.said_no_slot.exchange(true))
      s.Say("PTT: cannot watch " + s.description + " as well as the other ports" +
                ": the transmitter will not be keyed by " + s.port_name,
            true);
    return;
  }
  uint64_t old = s.state.load();
  uint64_t next = 0;
  do {
    if (!rts) {
      next = old & ~uint64_t{1};
    } else {
      next = Shared::Wanted(old) ? old : ((Shared::Keyings(old) + 1) << 1) | 1;
    }
  } while (!s.state.compare_exchange_weak(old, next));
  if (next == old) return;
  if (!s.wake_sent.exchange(true)) WriteByte(s.command[1], kWake);
}

// ---- The signal-time path ---------------------------------------------------------------------

namespace {

// One rig LowerAllRigs waits for: its worker's ack, and for rigctld its own connection.
struct Pending {
  RigSlot* slot = nullptr;
  int ack = -1;
  int socket = -1;
  bool sent = false;
  bool done = false;
  const DirectUnkey* direct = nullptr;
  char reply[16] = {};
  std::size_t replied = 0;
};

// A non-blocking connection to the daemon; `connected` says whether it was made at once.
int StartDirect(const DirectUnkey& direct, bool* connected) {
  const int fd = socket(direct.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  *connected = connect(fd, reinterpret_cast<const sockaddr*>(&direct.address), direct.length) == 0;
  if (!*connected && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// For a rig that did not answer last time: the command goes out if the connection is made at
// once (as it is on this machine), and nobody waits for the answer.
void SendWithoutWaiting(const DirectUnkey& direct) {
  bool connected = false;
  const int fd = StartDirect(direct, &connected);
  if (fd < 0) return;
  if (connected) {
    ssize_t sent = send(fd, direct.command, std::strlen(direct.command), MSG_NOSIGNAL);
    (void)sent;
  }
  close(fd);
}

void DropSocket(Pending& p) {
  if (p.socket >= 0) close(p.socket);
  p.socket = -1;
}

// The connection is ready for the command, or the daemon has answered it.
void OnSocket(Pending& p, short events) {
  if (!p.sent) {
    int error = 0;
    socklen_t length = sizeof error;
    if ((events & (POLLERR | POLLHUP)) || getsockopt(p.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      DropSocket(p);
      return;
    }
    const std::size_t size = std::strlen(p.direct->command);
    if (send(p.socket, p.direct->command, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      DropSocket(p);
      return;
    }
    p.sent = true;
    return;
  }
  const ssize_t got = recv(p.socket, p.reply + p.replied, sizeof p.reply - 1 - p.replied, 0);
  if (got <= 0) {
    DropSocket(p);
    return;
  }
  p.replied += static_cast<std::size_t>(got);
  if (!std::memchr(p.reply, '\n', p.replied) && p.replied < sizeof p.reply - 1) return;
  p.done = std::strncmp(p.reply, "RPRT 0\n", 7) == 0;
  if (p.done) p.slot->off_confirmed = true;
  DropSocket(p);
}

}  // namespace

void LowerAllRigs() noexcept {
  const int saved_errno = errno;
  Pending pending[kMaxRigs];
  int count = 0;
  const pid_t self = CurrentThread();
  for (RigSlot& slot : rig_slots) {
    const int command = slot.command_fd.load();
    if (command < 0) continue;
    const int ack = slot.ack_fd.load();
    // An ack still waiting is an answer to an earlier call.
    char stale[16];
    while (ack >= 0 && read(ack, stale, sizeof stale) > 0) {
    }
    WriteByte(command, kLower);
    if (!slot.maybe_keyed.load()) continue;
    if (slot.unanswered.load()) {
      if (slot.direct_ready.load()) SendWithoutWaiting(slot.direct);
      continue;
    }
    Pending& p = pending[count];
    p = Pending{};
    p.slot = &slot;
    // A crash in the worker itself is handled on its own thread: it cannot answer.
    if (slot.worker.load() != self) p.ack = ack;
    if (slot.direct_ready.load()) {
      bool connected = false;
      p.direct = &slot.direct;
      p.socket = StartDirect(slot.direct, &connected);
    }
    if (p.ack >= 0 || p.socket >= 0) ++count;
  }

  const int64_t deadline = NowMs() + RigPtt::kLowerBound.count();
  for (;;) {
    pollfd fds[2 * kMaxRigs];
    int owner[2 * kMaxRigs];
    int n = 0;
    for (int i = 0; i < count; ++i) {
      Pending& p = pending[i];
      if (p.done) continue;
      if (p.ack < 0 && p.socket < 0) {
        p.done = true;  // nothing left that could unkey it
        continue;
      }
      if (p.ack >= 0) {
        fds[n] = {p.ack, POLLIN, 0};
        owner[n++] = i;
      }
      if (p.socket >= 0) {
        fds[n] = {p.socket, static_cast<short>(p.sent ? POLLIN : POLLOUT), 0};
        owner[n++] = i;
      }
    }
    const int64_t left_ms = deadline - NowMs();
    if (n == 0 || left_ms <= 0) break;
    const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left_ms));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      Pending& p = pending[owner[k]];
      if (p.done) continue;
      if (fds[k].fd == p.ack) {
        char answer = 0;
        if (read(p.ack, &answer, 1) == 1 && answer == kOff) {
          p.done = true;
          p.slot->off_confirmed = true;
        } else {
          p.ack = -1;  // the worker could not: the connection of our own is what is left
        }
      } else if (fds[k].fd == p.socket) {
        OnSocket(p, fds[k].revents);
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    DropSocket(pending[i]);
    if (!pending[i].done) pending[i].slot->unanswered = true;
  }
  errno = saved_errno;
}

void RestoreAllRigs() noexcept {
  const int saved_errno = errno;
  for (RigSlot& slot : rig_slots) {
    const int command = slot.command_fd.load();
    if (command >= 0) WriteByte(command, kRestore);
  }
  errno = saved_errno;
}

}  // namespace host
