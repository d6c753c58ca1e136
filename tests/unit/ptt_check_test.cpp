// The look at a rigctld as the run starts, against a daemon of the test's own on a loopback
// port: what it is asked, and what is said of each answer. The real rigctld, and the devices,
// are tests/e2e/rigctld_e2e_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/radio/ptt_check.h"
#include "fake_rigctld.h"

namespace {

using namespace std::chrono_literals;

using fake_rigctld::FakeRigctld;

host::PttTarget TargetOf(const FakeRigctld& daemon) {
  host::PttTarget target;
  target.kind = host::PttTarget::Kind::kRigctld;
  target.host = "127.0.0.1";
  target.port = daemon.port();
  return target;
}

TEST(PttCheck, TheDaemonIsAskedForItsPttAndNothingElse) {
  const std::string hint = host::kRigctldWithoutPtt;
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;
    std::string said;  // with RIG for the daemon's name
  };
  const Case cases[] = {
      {"a daemon that keys PTT", {{"\\chk_vfo", "0\n"}, {"t", "0\n"}}, {"\\chk_vfo", "t", "q"}, ""},
      {"one started with --vfo: asked for the current VFO's", {{"\\chk_vfo", "1\n"}, {"t currVFO", "0\n"}},
       {"\\chk_vfo", "t currVFO", "q"}, ""},
      {"one without PTT", {{"\\chk_vfo", "0\n"}, {"t", "RPRT -11\n"}}, {"\\chk_vfo", "t", "q"},
       "PTT: RIG has no PTT to key; " + hint},
      {"one that answers an error", {{"\\chk_vfo", "0\n"}, {"t", "RPRT -5\n"}}, {"\\chk_vfo", "t", "q"},
       "PTT: RIG answers the question of its PTT with hamlib error 5: it may not key COM1's transmitter"},
      {"one that does not answer", {}, {"\\chk_vfo"}, "PTT: RIG does not answer within 200 ms: COM1 keys nothing until it does"},
  };
  for (const Case& c : cases) {
    FakeRigctld daemon(c.answers);
    const std::string said = host::CheckPttTarget(TargetOf(daemon), "COM1", 200ms);
    std::string expected = c.said;
    if (const std::size_t at = expected.find("RIG "); at != std::string::npos)
      expected.replace(at, 3, TargetOf(daemon).Describe());
    EXPECT_EQ(said, expected) << c.name;
    EXPECT_EQ(daemon.AllLines(), c.asked) << c.name << ": no T, nothing that keys";
  }
}

}  // namespace
