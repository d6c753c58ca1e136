// PTT through hamlib, without a radio: the --com1/--com2 forms, hamlib's list of models, and
// the worker that keys a rig, driven through a fake rig that records its calls, fails or hangs
// where a test says. The real hamlib against a real rigctld is rigctld_e2e_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/radio/hamlib_ptt.h"
#include "host/radio/serial.h"
#include "fake_rigctld.h"

namespace {

using host::PttTarget;
using host::RigStatus;
using Kind = PttTarget::Kind;
using namespace std::chrono_literals;

// ---- The forms --------------------------------------------------------------------------------

TEST(PttTarget, GoodForms) {
  struct Case {
    const char* text;
    Kind kind;
    const char* path;
    const char* host;
    int port;
    int model;
    int baud_rate;
    int gpio;
    const char* described;
  };
  const Case cases[] = {
      {"/dev/ttyS0", Kind::kTty, "/dev/ttyS0", "localhost", 4532, 0, 0, 3, "/dev/ttyS0"},
      {"/dev/serial/by-id/usb-FTDI:if00", Kind::kTty, "/dev/serial/by-id/usb-FTDI:if00", "localhost", 4532, 0, 0, 3,
       "/dev/serial/by-id/usb-FTDI:if00"},
      {"rigctld", Kind::kRigctld, "", "localhost", 4532, 0, 0, 3, "rigctld at localhost:4532"},
      {"rigctld:", Kind::kRigctld, "", "localhost", 4532, 0, 0, 3, "rigctld at localhost:4532"},
      {"rigctld::4533", Kind::kRigctld, "", "localhost", 4533, 0, 0, 3, "rigctld at localhost:4533"},
      {"rigctld:shack", Kind::kRigctld, "", "shack", 4532, 0, 0, 3, "rigctld at shack:4532"},
      {"rigctld:127.0.0.1:65535", Kind::kRigctld, "", "127.0.0.1", 65535, 0, 0, 3, "rigctld at 127.0.0.1:65535"},
      {"rigctld:[::1]:1", Kind::kRigctld, "", "[::1]", 1, 0, 0, 3, "rigctld at [::1]:1"},
      {"rigctld:[fe80::1%eth0]", Kind::kRigctld, "", "[fe80::1%eth0]", 4532, 0, 0, 3,
       "rigctld at [fe80::1%eth0]:4532"},
      {"hamlib:3073:/dev/ttyUSB0", Kind::kHamlib, "/dev/ttyUSB0", "localhost", 4532, 3073, 0, 3,
       "hamlib rig 3073 on /dev/ttyUSB0"},
      {"hamlib:3073:/dev/ttyUSB0:19200", Kind::kHamlib, "/dev/ttyUSB0", "localhost", 4532, 3073, 19200, 3,
       "hamlib rig 3073 on /dev/ttyUSB0"},
      {"cm108:/dev/hidraw0", Kind::kCm108, "/dev/hidraw0", "localhost", 4532, 0, 0, 3,
       "GPIO3 of the CM108 at /dev/hidraw0"},
      {"cm108:/dev/hidraw2:1", Kind::kCm108, "/dev/hidraw2", "localhost", 4532, 0, 0, 1,
       "GPIO1 of the CM108 at /dev/hidraw2"},
      {"cm108:/dev/hidraw2:8", Kind::kCm108, "/dev/hidraw2", "localhost", 4532, 0, 0, 8,
       "GPIO8 of the CM108 at /dev/hidraw2"},
  };
  for (const Case& c : cases) {
    PttTarget target;
    ASSERT_TRUE(host::ParsePttTarget(c.text, &target)) << c.text;
    EXPECT_EQ(target.kind, c.kind) << c.text;
    EXPECT_EQ(target.path, c.path) << c.text;
    EXPECT_EQ(target.host, c.host) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
    EXPECT_EQ(target.model, c.model) << c.text;
    EXPECT_EQ(target.baud_rate, c.baud_rate) << c.text;
    EXPECT_EQ(target.gpio, c.gpio) << c.text;
    EXPECT_EQ(target.Describe(), c.described) << c.text;
  }
}

TEST(PttTarget, BadFormsAreRefusedWithWhatIsWrongAndLeaveTheTargetAlone) {
  const std::string forms = host::kPttTargetForms;
  const std::string rigctld_form = " (rigctld[:HOST[:PORT]], an IPv6 address in brackets: rigctld:[::1]:4532)";
  struct Case {
    const char* text;
    std::string problem;
  };
  const Case cases[] = {
      {"", "takes " + forms},
      {"rigctld:host:4532:1", "there is more after the port (an IPv6 address goes in brackets)" + rigctld_form},
      {"rigctld:host:0", "the port must be a number from 1 to 65535, not '0'" + rigctld_form},
      {"rigctld::65536", "the port must be a number from 1 to 65535, not '65536'" + rigctld_form},
      {"rigctld::45x2", "the port must be a number from 1 to 65535, not '45x2'" + rigctld_form},
      {"rigctld::-1", "the port must be a number from 1 to 65535, not '-1'" + rigctld_form},
      {"rigctld:[::1", "the host's ']' is missing" + rigctld_form},
      {"rigctld:[]:4532", "the host between '[' and ']' is empty" + rigctld_form},
      {"rigctld:[::1]4532", "a ':' must follow the host's ']'" + rigctld_form},
      {"hamlib", "hamlib needs the radio's model and device: hamlib:MODEL:DEVICE[:BAUD], as "
                 "hamlib:3073:/dev/ttyUSB0 (--list-rigs lists the models)"},
      {"hamlib:", "hamlib needs the radio's model and device: hamlib:MODEL:DEVICE[:BAUD], as "
                  "hamlib:3073:/dev/ttyUSB0 (--list-rigs lists the models)"},
      {"hamlib:3073", "the radio's device is missing (hamlib:MODEL:DEVICE[:BAUD], as hamlib:3073:/dev/ttyUSB0)"},
      {"hamlib:3073:", "the radio's device is missing (hamlib:MODEL:DEVICE[:BAUD], as hamlib:3073:/dev/ttyUSB0)"},
      {"hamlib:IC7300:/dev/ttyUSB0",
       "the model must be hamlib's number for the radio, not 'IC7300' (--list-rigs lists them)"},
      {"hamlib:0:/dev/ttyUSB0", "the model must be hamlib's number for the radio, not '0' (--list-rigs lists them)"},
      {"hamlib::/dev/ttyUSB0", "the model must be hamlib's number for the radio, not '' (--list-rigs lists them)"},
      {"hamlib:3073:/dev/ttyUSB0:fast",
       "the baud rate must be a number of bits a second, not 'fast' (hamlib:MODEL:DEVICE[:BAUD])"},
      {"hamlib:3073:/dev/ttyUSB0:0",
       "the baud rate must be a number of bits a second, not '0' (hamlib:MODEL:DEVICE[:BAUD])"},
      {"hamlib:3073:/dev/ttyUSB0:19200:8N1",
       "hamlib takes MODEL:DEVICE[:BAUD], and '3073:/dev/ttyUSB0:19200:8N1' has more after the baud rate"},
      {"cm108", "the CM108's hidraw device is missing (cm108:/dev/hidrawN[:GPIO], as cm108:/dev/hidraw0)"},
      {"cm108:", "the CM108's hidraw device is missing (cm108:/dev/hidrawN[:GPIO], as cm108:/dev/hidraw0)"},
      {"cm108::3", "the CM108's hidraw device is missing (cm108:/dev/hidrawN[:GPIO], as cm108:/dev/hidraw0)"},
      {"cm108:/dev/hidraw0:0", "the GPIO must be 1 to 8, not '0'"},
      {"cm108:/dev/hidraw0:12", "the GPIO must be 1 to 8, not '12'"},
      {"cm108:/dev/hidraw0:x", "the GPIO must be 1 to 8, not 'x'"},
      {"cm108:/dev/hidraw0:3:1", "cm108 takes /dev/hidrawN[:GPIO], and '/dev/hidraw0:3:1' has more after the GPIO"},
      // Words that are no path and no file, close to a scheme: mistyped.
      {"rigctl", "no tty path (that has a '/') and no file: did you mean rigctld?"},
      {"rigctld2", "no tty path (that has a '/') and no file: did you mean rigctld?"},
      {"Rigctld", "no tty path (that has a '/') and no file: did you mean rigctld?"},
      {"rigctl:shack:4532", "no tty path (that has a '/') and no file: did you mean rigctld:shack:4532?"},
      {"hamlb:3073:/dev/ttyUSB0", "no tty path (that has a '/') and no file: did you mean hamlib:3073:/dev/ttyUSB0?"},
      {"cm-108:/dev/hidraw0", "no tty path (that has a '/') and no file: did you mean cm108:/dev/hidraw0?"},
      // Nothing like any of them.
      {"radio", "no tty path (that has a '/') and no file; --com1 and --com2 take " + forms},
  };
  for (const Case& c : cases) {
    PttTarget target;
    target.path = "untouched";
    std::string problem;
    EXPECT_FALSE(host::ParsePttTarget(c.text, &target, &problem)) << "'" << c.text << "'";
    EXPECT_EQ(problem, c.problem) << "'" << c.text << "'";
    EXPECT_EQ(target.kind, Kind::kTty) << c.text;
    EXPECT_EQ(target.path, "untouched") << c.text;
  }
}

// A word without a '/' is a tty path when a file of that name exists (as it always was), and
// a word close to a scheme stays one when it has a '/' before any ':'.
TEST(PttTarget, AnExistingFileOrAPathIsATtyWhateverItsName) {
  char folder[] = "/tmp/feldhell_ptt_target_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string here = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(folder), 0);
  std::ofstream("rigctld2").put('\n');
  std::ofstream("hamlb").put('\n');
  const char* const ttys[] = {"rigctld2", "hamlb", "./rigctl", "/dev/rigctl", "/dev/serial/by-id/usb-FTDI:if00"};
  for (const char* text : ttys) {
    PttTarget target;
    std::string problem;
    EXPECT_TRUE(host::ParsePttTarget(text, &target, &problem)) << text << ": " << problem;
    EXPECT_EQ(target.kind, Kind::kTty) << text;
    EXPECT_EQ(target.path, text);
  }
  ASSERT_EQ(chdir(here.c_str()), 0);
  std::filesystem::remove_all(folder);
}

// ---- hamlib's models ---------------------------------------------------------------------------

TEST(RigModels, HamlibsListInNumberOrder) {
  const std::vector<host::RigModel> models = host::RigModels();
  ASSERT_GT(models.size(), 100u);
  for (std::size_t i = 1; i < models.size(); ++i) EXPECT_LT(models[i - 1].number, models[i].number) << i;
  struct Case {
    int number;
    const char* maker;
    const char* model;
  };
  const Case cases[] = {{1, "Hamlib", "Dummy"}, {2, "Hamlib", "NET rigctl"}, {3073, "Icom", "IC-7300"}};
  for (const Case& c : cases) {
    bool found = false;
    for (const host::RigModel& m : models) {
      if (m.number != c.number) continue;
      found = true;
      EXPECT_EQ(m.maker, c.maker) << c.number;
      EXPECT_EQ(m.model, c.model) << c.number;
    }
    EXPECT_TRUE(found) << c.number;
    EXPECT_TRUE(host::KnownRigModel(c.number)) << c.number;
  }
  EXPECT_FALSE(host::KnownRigModel(99999));
}

// ---- The worker, through a fake rig ------------------------------------------------------------

// What a FakeRig did and is to do. Shared, so that a worker left behind in a call can still
// finish after the test's RigPtt is gone.
struct RigScript {
  // Until the calls number `count` (at most a few seconds); true when they did.
  bool WaitForCalls(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return calls.size() >= count; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::vector<std::string> Warnings() {
    std::lock_guard<std::mutex> lock(mutex);
    return warnings;
  }
  void Hold(std::size_t from_call) {
    std::lock_guard<std::mutex> lock(mutex);
    hold_from = from_call;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    hold_from = SIZE_MAX;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;      // "open", "on", "off", "close"
  std::vector<std::string> warnings;
  std::map<std::size_t, RigStatus> fail;  // by the call's index
  std::size_t hold_from = SIZE_MAX;       // calls from this index on wait for Release()
  bool direct = false;                    // offers the signal-time path to `direct_to`
  host::DirectUnkey direct_to;
  std::string hint;                       // what Hint() says of any failure
  std::vector<std::string> standing;      // the notices the RigPtt put up ("" took one down)
};

class FakeRig : public host::PttRig {
 public:
  explicit FakeRig(std::shared_ptr<RigScript> script) : script_(std::move(script)) {}
  RigStatus Open() override { return Call("open"); }
  RigStatus SetPtt(bool on) override { return Call(on ? "on" : "off"); }
  void Close() override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->calls.push_back("close");
    script_->changed.notify_all();
  }
  bool Direct(host::DirectUnkey* direct) override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    if (script_->direct) *direct = script_->direct_to;
    return script_->direct;
  }
  std::string Hint(const RigStatus& /*failed*/) const override {
    std::lock_guard<std::mutex> lock(script_->mutex);
    return script_->hint;
  }

 private:
  RigStatus Call(const std::string& name) {
    std::unique_lock<std::mutex> lock(script_->mutex);
    const std::size_t index = script_->calls.size();
    script_->calls.push_back(name);
    script_->changed.notify_all();
    script_->changed.wait(lock, [&] { return index < script_->hold_from; });
    const auto failure = script_->fail.find(index);
    return failure == script_->fail.end() ? RigStatus{} : failure->second;
  }
  std::shared_ptr<RigScript> script_;
};

// Until `condition` holds, at most a few seconds, looked at every millisecond.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Worker : public ::testing::Test {
 protected:
  std::unique_ptr<host::RigPtt> Make() {
    return std::make_unique<host::RigPtt>(std::make_unique<FakeRig>(script), "the rig", "COM1",
                                             [s = script](const std::string& m) {
                                               std::lock_guard<std::mutex> lock(s->mutex);
                                               s->warnings.push_back(m);
                                             },
                                             [s = script](const std::string& notice) {
                                               std::lock_guard<std::mutex> lock(s->mutex);
                                               s->standing.push_back(notice);
                                             });
  }
  void TearDown() override { script->Release(); }
  std::shared_ptr<RigScript> script = std::make_shared<RigScript>();
};

using Calls = std::vector<std::string>;

TEST_F(Worker, OpensOnTheFirstKeyUnkeyedFirstThenFollowsRts) {
  auto ptt = Make();
  ptt->Set(false, false);
  ptt->Set(false, true);  // DTR keys nothing
  ptt->Set(true, true);
  ASSERT_TRUE(script->WaitForCalls(3));
  ptt->Set(true, false);
  ptt->Set(false, false);
  ASSERT_TRUE(script->WaitForCalls(4));
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(5));
  ptt.reset();
  EXPECT_EQ(script->Calls(), (Calls{"open", "off", "on", "off", "on", "off", "close"}))
      << "nothing before the first key; unkeyed before keyed; unkeyed and let go at the end";
  EXPECT_TRUE(script->Warnings().empty());
}

TEST_F(Worker, ARunThatNeverKeysTalksToNoRig) {
  auto ptt = Make();
  ptt->Set(false, true);
  ptt->Set(false, false);
  host::LowerAllLines();
  ptt.reset();
  EXPECT_TRUE(script->Calls().empty());
}

TEST_F(Worker, SetNeverWaitsForTheRigAndNoKeyingIsLost) {
  script->Hold(0);
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(1));
  // The worker is inside the rig's open, which does not return: none of these may wait for it.
  for (int i = 0; i < 100; ++i) ptt->Set(i % 2 == 0, false);
  ptt->Set(true, false);
  script->Release();
  // The first keying (which the first of the loop's keeps on), then the 50 made meanwhile,
  // each after an "off".
  Calls expected{"open", "off", "on"};
  for (int i = 0; i < 50; ++i) expected.insert(expected.end(), {"off", "on"});
  ASSERT_TRUE(script->WaitForCalls(expected.size()));
  ptt->Set(false, false);
  expected.insert(expected.end(), {"off", "close"});
  ptt.reset();
  EXPECT_EQ(script->Calls(), expected);
}

// However quickly the program keys and unkeys, each keying reaches the rig as an "on" and then
// an "off": the worker is held in a call while the program keys and unkeys.
TEST_F(Worker, AKeyingMadeWhileTheRigIsBusyStillReachesIt) {
  struct Case {
    const char* name;
    std::vector<bool> sets;  // made while the worker is held in the first "off"
    Calls after;             // the calls that follow it
  };
  const Case cases[] = {
      {"keyed and unkeyed", {true, false}, {"on", "off"}},
      {"keyed, unkeyed and keyed again", {true, false, true}, {"on", "off", "on"}},
      {"two whole keyings", {true, false, true, false}, {"on", "off", "on", "off"}},
      {"keyed twice over: one keying", {true, true, false}, {"on", "off"}},
      {"unkeyed only: nothing", {false, false}, {}},
  };
  for (const Case& c : cases) {
    script = std::make_shared<RigScript>();
    auto ptt = Make();
    // Opened, keyed and unkeyed once; the worker is then held in the unkeying.
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(3)) << c.name;
    script->Hold(3);
    ptt->Set(false, false);
    ASSERT_TRUE(script->WaitForCalls(4)) << c.name;
    for (bool rts : c.sets) ptt->Set(rts, false);
    script->Release();
    ASSERT_TRUE(script->WaitForCalls(4 + c.after.size())) << c.name;
    ptt->Set(false, false);
    ptt.reset();
    Calls expected{"open", "off", "on", "off"};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    if (expected.back() == "on") expected.push_back("off");
    expected.push_back("close");
    EXPECT_EQ(script->Calls(), expected) << c.name;
    EXPECT_TRUE(script->Warnings().empty()) << c.name;
  }
}

TEST_F(Worker, AFailureIsSaidOnceAndTheNextKeyingTriesAgain) {
  struct Case {
    const char* name;
    std::size_t failing_call;  // open, off
    RigStatus::Kind kind;
    const char* problem;
    Calls first;  // the calls of the first keying
    std::string warning;
  };
  const Case cases[] = {
      {"open does not answer", 0, RigStatus::Kind::kNoAnswer, "", {"open"},
       "PTT: the rig does not answer: the transmitter will not be keyed by COM1"},
      {"open refused", 0, RigStatus::Kind::kFailed, "invalid parameter", {"open"},
       "PTT: cannot open the rig (invalid parameter): the transmitter will not be keyed by COM1"},
      {"the first unkeying fails", 1, RigStatus::Kind::kFailed, "protocol error", {"open", "off", "close"},
       "PTT: the rig failed (protocol error): the transmitter will not be keyed by COM1"},
  };
  for (const Case& c : cases) {
    script = std::make_shared<RigScript>();
    script->fail[c.failing_call] = RigStatus{c.kind, c.problem};
    // The second keying fails the same way: the failure goes on, and is not said again.
    script->fail[c.first.size() + c.failing_call] = RigStatus{c.kind, c.problem};
    auto ptt = Make();
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(c.first.size())) << c.name;
    ptt->Set(false, false);
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(2 * c.first.size())) << c.name;
    ptt->Set(false, false);
    // The third keying finds the rig again.
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(2 * c.first.size() + 3)) << c.name;
    ptt->Set(false, false);
    ptt.reset();
    Calls expected = c.first;
    expected.insert(expected.end(), c.first.begin(), c.first.end());
    expected.insert(expected.end(), {"open", "off", "on", "off", "close"});
    EXPECT_EQ(script->Calls(), expected) << c.name;
    EXPECT_EQ(script->Warnings(), std::vector<std::string>{c.warning}) << c.name;
  }
}

// A rig that fails while it may be keyed is opened afresh and set off as soon as the program
// unkeys, and again until it is off; what is said tells whether it could be.
// A failure said stands (the window's title, the terminal's status line) until the rig next
// answers; the first answer also takes down what was put up about the rig before it was
// reached. A hint the rig gives follows a failed PTT call, never a failed open.
TEST_F(Worker, AFailureStandsUntilTheRigAnswersAgainWithTheRigsHint) {
  const RigStatus refused{RigStatus::Kind::kFailed, "invalid parameter"};
  struct Case {
    const char* name;
    std::map<std::size_t, RigStatus> fail;  // by the call's index
    std::vector<std::string> standing;
  };
  const Case cases[] = {
      {"never fails: the first answer", {}, {""}},
      {"the open is refused, then it answers",
       {{0, refused}},
       {"PTT: cannot open the rig (invalid parameter): the transmitter will not be keyed by COM1", ""}},
      {"the first unkeying is refused, then it answers",
       {{1, refused}},
       {"PTT: the rig failed (invalid parameter): the transmitter will not be keyed by COM1; start it right", ""}},
  };
  for (const Case& c : cases) {
    script = std::make_shared<RigScript>();
    script->fail = c.fail;
    script->hint = "start it right";
    auto ptt = Make();
    const std::size_t first = c.fail.empty() ? 3 : c.fail.begin()->first + 1 + (c.fail.begin()->first > 0 ? 1 : 0);
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(first)) << c.name;
    ptt->Set(false, false);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(script->mutex);
      return !script->standing.empty();
    })) << c.name;
    // The next keying finds the rig.
    ptt->Set(true, false);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(script->mutex);
      return script->standing.size() >= c.standing.size();
    })) << c.name;
    ptt->Set(false, false);
    ptt.reset();
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->standing, c.standing) << c.name;
  }
}

TEST_F(Worker, ARigThatFailsWhileKeyedIsUnkeyedAfresh) {
  const RigStatus no_answer{RigStatus::Kind::kNoAnswer, ""};
  const RigStatus refused{RigStatus::Kind::kFailed, "I/O error"};
  const std::string keyed = "PTT: the rig does not answer: the transmitter may still be keyed";
  const std::string again = "PTT: the rig answers again: the transmitter is unkeyed";
  struct Case {
    const char* name;
    std::map<std::size_t, RigStatus> fail;  // by the call's index, as `calls` numbers them
    bool unkey_while_failing;               // the program unkeys before the failing call returns
    Calls calls;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"the unkeying does not answer: a fresh open unkeys, nothing to say",
       {{3, no_answer}}, false,
       {"open", "off", "on", "off", "close", "open", "off", "close"}, {}},
      {"the keying does not answer, the program unkeys meanwhile",
       {{2, no_answer}}, true,
       {"open", "off", "on", "close", "open", "off", "close"}, {}},
      {"the keying does not answer while the program transmits: said, and unkeyed at its end",
       {{2, no_answer}}, false,
       {"open", "off", "on", "close", "open", "off", "close"}, {keyed, again}},
      {"the fresh open fails too: said, tried again later",
       {{3, no_answer}, {5, no_answer}}, false,
       {"open", "off", "on", "off", "close", "open", "open", "off", "close"}, {keyed, again}},
      {"the fresh off fails, then the open is refused, then it works",
       {{3, no_answer}, {6, no_answer}, {8, refused}}, false,
       {"open", "off", "on", "off", "close", "open", "off", "close", "open", "open", "off", "close"},
       {keyed, again}},
  };
  for (const Case& c : cases) {
    script = std::make_shared<RigScript>();
    script->fail = c.fail;
    auto ptt = Make();
    if (c.unkey_while_failing) script->Hold(2);
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(3)) << c.name;
    if (c.unkey_while_failing) {
      ptt->Set(false, false);
      script->Release();
    } else {
      if (c.fail.count(2)) {
        // Said while the program still transmits: it may stay keyed.
        ASSERT_TRUE(Eventually([&] { return !script->Warnings().empty(); })) << c.name;
      }
      ptt->Set(false, false);
    }
    // The last call is the close; the "off" before it worked.
    ASSERT_TRUE(script->WaitForCalls(c.calls.size() - 1)) << c.name;
    ASSERT_TRUE(Eventually([&] { return script->Warnings().size() >= c.warnings.size(); })) << c.name;
    ptt.reset();
    EXPECT_EQ(script->Calls(), c.calls) << c.name;
    EXPECT_EQ(script->Warnings(), c.warnings) << c.name;
  }
}

// Sets the program makes while the worker is busy unkeying for LowerAllLines are taken up
// after it, and so is the next one: none is lost for want of a wake-up.
TEST_F(Worker, ASetMadeWhileTheWorkerIsBusyIsNeverLost) {
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(3));  // open, off, on
  script->Hold(3);
  std::thread lower([] { host::LowerAllLines(); });
  ASSERT_TRUE(script->WaitForCalls(4));  // the worker is inside the lowering's "off"
  ptt->Set(false, false);
  ptt->Set(true, false);
  script->Release();
  lower.join();
  ASSERT_TRUE(script->WaitForCalls(5));
  EXPECT_EQ(script->Calls().back(), "on") << "the sets made meanwhile";
  ptt->Set(false, false);
  ASSERT_TRUE(script->WaitForCalls(6)) << "the set after the busy pass never reached the worker";
  EXPECT_EQ(script->Calls().back(), "off");
}

TEST_F(Worker, LowerAllLinesHasTheRigUnkeyedBeforeItReturns) {
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(3));
  host::LowerAllLines();
  EXPECT_EQ(script->Calls(), (Calls{"open", "off", "on", "off"}));

  // It stays unkeyed until the program sets something new, or the lines are put back.
  host::RestoreAllRigs();
  ASSERT_TRUE(script->WaitForCalls(5));
  EXPECT_EQ(script->Calls().back(), "on");
  host::LowerAllLines();
  EXPECT_EQ(script->Calls().size(), 6u);
  ptt->Set(false, false);
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(7));
  ptt->Set(false, false);
  ASSERT_TRUE(script->WaitForCalls(8));
  // Unkeyed already: nothing to do, nothing to wait for.
  host::LowerAllLines();
  ptt.reset();
  // A rig known to be off is not waited for at the end: its worker closes it on its own time.
  ASSERT_TRUE(script->WaitForCalls(9));
  EXPECT_EQ(script->Calls(), (Calls{"open", "off", "on", "off", "on", "off", "on", "off", "close"}));
}

// A rig that fails to unkey for LowerAllLines (a radio on its own line, which no other path
// reaches) is opened afresh and set off before it returns, and tried again after.
TEST_F(Worker, LowerAllLinesOpensAfreshARigThatFailsToUnkey) {
  const RigStatus no_answer{RigStatus::Kind::kNoAnswer, ""};
  struct Case {
    const char* name;
    std::map<std::size_t, RigStatus> fail;
    Calls when_it_returns;
    std::vector<std::string> when_it_returns_said;
    Calls later;
  };
  const Case cases[] = {
      {"unkeyed afresh at once", {{3, no_answer}}, {"open", "off", "on", "off", "close", "open", "off"}, {}, {}},
      {"the fresh open fails too", {{3, no_answer}, {5, no_answer}}, {"open", "off", "on", "off", "close", "open"},
       {"PTT: the rig does not answer: the transmitter may still be keyed"}, {"open", "off"}},
  };
  for (const Case& c : cases) {
    script = std::make_shared<RigScript>();
    script->fail = c.fail;
    auto ptt = Make();
    ptt->Set(true, false);
    ASSERT_TRUE(script->WaitForCalls(3)) << c.name;
    host::LowerAllLines();
    EXPECT_EQ(script->Calls(), c.when_it_returns) << c.name;
    EXPECT_EQ(script->Warnings(), c.when_it_returns_said) << c.name;
    // While the program still has it keyed: lowered is what counts until it sets it again.
    Calls all = c.when_it_returns;
    all.insert(all.end(), c.later.begin(), c.later.end());
    ASSERT_TRUE(script->WaitForCalls(all.size())) << c.name;
    EXPECT_EQ(script->Calls(), all) << c.name;
    if (!c.later.empty()) {
      ASSERT_TRUE(Eventually([&] { return script->Warnings().size() == 2; })) << c.name;
      EXPECT_EQ(script->Warnings()[1], "PTT: the rig answers again: the transmitter is unkeyed") << c.name;
    }
    script->Release();
  }
}

TEST_F(Worker, LowerAllLinesWaitsNoLongerThanItsBoundForARigThatHangs) {
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(3));
  script->Hold(3);
  ptt->Set(false, false);
  ASSERT_TRUE(script->WaitForCalls(4));  // the worker is stuck in the unkeying

  const auto start = std::chrono::steady_clock::now();
  host::LowerAllLines();
  const auto first = std::chrono::steady_clock::now() - start;
  EXPECT_GE(first, host::RigPtt::kLowerBound - 50ms) << "it waited for the rig";
  EXPECT_LT(first, host::RigPtt::kLowerBound + 1s);
  // A rig that did not answer is not waited for again.
  const auto again_start = std::chrono::steady_clock::now();
  host::LowerAllLines();
  EXPECT_LT(std::chrono::steady_clock::now() - again_start, host::RigPtt::kLowerBound / 2);

  script->Release();
  ptt.reset();
  EXPECT_EQ(script->Calls(), (Calls{"open", "off", "on", "off", "close"}));
  EXPECT_TRUE(script->Warnings().empty());
}

TEST_F(Worker, ARigThatHangsWhileKeyedIsLeftBehindWithOneWarning) {
  script->Hold(2);
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(3));  // stuck in the keying
  ptt.reset();                           // returns: the worker is left to its call
  ASSERT_EQ(script->Warnings().size(), 1u);
  EXPECT_EQ(script->Warnings()[0], "PTT: the rig does not answer: the transmitter may still be keyed");
  // Once the call returns, the worker left behind still unkeys the rig, lets it go and says so.
  script->Release();
  ASSERT_TRUE(script->WaitForCalls(5));
  EXPECT_EQ(script->Calls(), (Calls{"open", "off", "on", "off", "close"}));
  ASSERT_TRUE(Eventually([&] { return script->Warnings().size() == 2; }));
  EXPECT_EQ(script->Warnings()[1], "PTT: the rig answers again: the transmitter is unkeyed");
}

// The address rigctld's stand-in listens on, to be told "T 0" straight.
host::DirectUnkey DirectUnkeyTo(const fake_rigctld::FakeRigctld& daemon) {
  host::DirectUnkey direct;
  std::memcpy(&direct.address, &daemon.address(), sizeof daemon.address());
  direct.length = sizeof daemon.address();
  std::snprintf(direct.command, sizeof direct.command, "T 0\n");
  return direct;
}

TEST_F(Worker, LowerAllLinesTellsRigctldItselfWhenTheWorkerCannot) {
  fake_rigctld::FakeRigctld daemon(std::map<std::string, std::string>{{"T 0", "RPRT 0\n"}});
  ASSERT_GT(daemon.port(), 0);
  script->direct = true;
  script->direct_to = DirectUnkeyTo(daemon);
  auto ptt = Make();
  ptt->Set(true, false);
  ASSERT_TRUE(script->WaitForCalls(3));
  script->Hold(3);
  ptt->Set(false, false);
  ASSERT_TRUE(script->WaitForCalls(4));  // the worker is stuck

  const auto start = std::chrono::steady_clock::now();
  host::LowerAllLines();
  EXPECT_EQ(daemon.lines(), std::vector<std::string>{"T 0"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, host::RigPtt::kLowerBound)
      << "the daemon's answer ends the wait";
  script->Release();
}

}  // namespace
