// Message files: which files are found and in what order, how a file's text joins the buffer
// (and which files are taken at all), the list on the screen, and the F2 flow's wait and keys
// on a virtual-time machine.
#include "program/tx/msgfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "report/report.h"
#include "machine/machine.h"
#include "tx_rig.h"

namespace {

namespace fh = dos::program;
namespace fs = std::filesystem;

// A machine whose messages reach standard error, as the program's do.
machine::Options Reported() {
  machine::Options options;
  options.report = report::Say;
  return options;
}

// A working directory of its own for the file search, without a machine.
class MsgDir {
 public:
  MsgDir() {
    char pattern[] = "/tmp/feldhell-msg-XXXXXX";
    dir_ = mkdtemp(pattern);
    home_ = fs::current_path();
    fs::current_path(dir_);
  }
  ~MsgDir() {
    fs::current_path(home_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << text;
  }

 private:
  fs::path dir_;
  fs::path home_;
};

std::vector<std::string> Names(const fh::msgnames& names) {
  std::vector<std::string> v;
  for (const auto& n : names) v.push_back(n);
  return v;
}

TEST(MsgSearch, RegularMsgFilesInNameOrderSixAtMost) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    int count;
    std::vector<std::string> listed;  // all six entries
  };
  const Case cases[] = {
      {"none", {"notes.txt"}, {}, 0, {"", "", "", "", "", ""}},
      {"any case, name order, nothing else",
       {"b.msg", "A.MSG", "c.Msg", "x.msg.bak", "y.msgx", "notes.txt", "msg"},
       {"d.msg"},
       3,
       {"A.MSG", "b.msg", "c.Msg", "", "", ""}},
      {"more than six: the first six",
       {"8.msg", "7.msg", "6.msg", "5.msg", "4.msg", "3.msg", "2.msg", "1.msg"},
       {},
       6,
       {"1.msg", "2.msg", "3.msg", "4.msg", "5.msg", "6.msg"}},
      // 14 characters fit an entry; longer names could not be stored whole.
      {"names too long are passed over",
       {"abcdefghij.msg", "abcdefghijk.msg", "a-much-longer-name.msg", "b.msg"},
       {},
       2,
       {"abcdefghij.msg", "b.msg", "", "", "", ""}},
      {"a long name does not take a place among the six",
       {"0-too-long-to-fit.msg", "1.msg", "2.msg", "3.msg", "4.msg", "5.msg", "6.msg", "7.msg"},
       {},
       6,
       {"1.msg", "2.msg", "3.msg", "4.msg", "5.msg", "6.msg"}},
  };
  for (const Case& c : cases) {
    MsgDir dir;
    // The names found wait on the machine between findfirst and findnext.
    machine::Machine m(Reported());
    for (const std::string& f : c.files) dir.Write(f, "x");
    for (const std::string& d : c.dirs) fs::create_directory(d);
    fh::msgnames names;
    std::memset(names, 'Z', sizeof names);
    EXPECT_EQ(fh::msgsearch(names), c.count) << c.name;
    EXPECT_EQ(Names(names), c.listed) << c.name;
  }
}

TEST(AppendMsgFile, AddsWhatIsReadUpTo319Characters) {
  struct Case {
    const char* name;
    std::string waiting;
    std::string file;
    std::string result;
  };
  const Case cases[] = {
      {"a line of 7 and its line end", "", "CQ DE X\n", "CQ DE X\n"},
      {"after the waiting text", "XY", "CQ", "XYCQ"},
      {"300 waiting: 19 of 100 added", std::string(300, 'E'), std::string(100, 'T'),
       std::string(300, 'E') + std::string(19, 'T')},
      {"a full buffer takes nothing", std::string(319, 'E'), "T", std::string(319, 'E')},
      {"an empty file", "AB", "", "AB"},
      {"control characters stay", "", "A\r\nB\tC", "A\r\nB\tC"},
      {"NUL bytes are passed over", "", std::string("A\0B\0", 4), "AB"},
  };
  for (const Case& c : cases) {
    MsgDir dir;
    dir.Write("T.MSG", c.file);
    char buffer[fh::kPwordSize + 1];
    std::memset(buffer, 0, sizeof buffer);
    buffer[fh::kPwordSize] = 0x55;  // a guard past the buffer's end
    std::memcpy(buffer, c.waiting.data(), c.waiting.size());
    EXPECT_TRUE(fh::appendmsgfile("T.MSG", buffer)) << c.name;
    EXPECT_EQ(std::string(buffer), c.result) << c.name;
    EXPECT_EQ(buffer[fh::kPwordSize], 0x55) << c.name;
  }
}

TEST(AppendMsgFile, OpensByTheRealNameAndFailsWithoutChangingTheBuffer) {
  MsgDir dir;
  dir.Write("Mixed.Msg", "OK");
  char buffer[fh::kPwordSize] = "AB";
  EXPECT_FALSE(fh::appendmsgfile("MIXED.MSG", buffer)) << "names are not folded when opening";
  EXPECT_STREQ(buffer, "AB");
  EXPECT_TRUE(fh::appendmsgfile("Mixed.Msg", buffer));
  EXPECT_STREQ(buffer, "ABOK");
}

// In a child: a file that never ends must not hold the test, and what it says is heard.
TEST(AppendMsgFile, TakesOnlyRegularFilesAndReadsAtMost64KiB) {
  const std::size_t cap = 64 * 1024;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;  // makes "T.MSG"
    std::string out;
    const char* says;  // on standard error; "" for nothing
  };
  const Case cases[] = {
      {"a link to a message file",
       [](const fs::path& d) {
         std::ofstream(d / "cq.txt") << "CQ";
         fs::create_symlink("cq.txt", d / "T.MSG");
       },
       "true ABCQ", ""},
      {"NUL bytes, then text before 64 KiB",
       [cap](const fs::path& d) { std::ofstream(d / "T.MSG") << std::string(cap - 2, '\0') << "CQ"; },
       "true ABCQ", ""},
      {"NUL bytes up to 64 KiB, then text",
       [cap](const fs::path& d) { std::ofstream(d / "T.MSG") << std::string(cap, '\0') << "CQ"; },
       "true AB", "T.MSG is longer than 64 KiB"},
      {"a link to /dev/zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "T.MSG"); },
       "false AB", "T.MSG is not a regular file"},
      {"a FIFO", [](const fs::path& d) { mkfifo((d / "T.MSG").c_str(), 0600); }, "false AB",
       "T.MSG is not a regular file"},
  };
  for (const Case& c : cases) {
    MsgDir dir;
    c.setup(fs::current_path());
    const child::Result r = child::Run([] {
      machine::Machine m(Reported());
      char buffer[fh::kPwordSize] = "AB";
      const bool opened = fh::appendmsgfile("T.MSG", buffer);
      return std::string(opened ? "true " : "false ") + buffer;
    });
    EXPECT_EQ(r.signal(), 0) << c.name << ": the file was read without end";
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.says[0] == '\0') {
      EXPECT_EQ(r.err, "") << c.name;
    } else {
      EXPECT_EQ(r.err.rfind(std::string("feldhell: ") + c.says, 0), 0u) << c.name << ": " << r.err;
    }
  }
}

class MsgFlow : public ::testing::Test {
 protected:
  MsgFlow() {
    dos::RESETTIMER();
    fh::arm_keyer_counters();
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, fh::txsampler);
  }
  txrig::Rig r;
};

TEST_F(MsgFlow, ListIsPrintedBelowTheGainLine) {
  for (int i = 8; i >= 1; --i) r.WriteFile(std::to_string(i) + ".MSG", "x");
  dos::gotoxy(1, 10);
  dos::printf("Master Gain = -10dB");
  fh::msgnames stored = {};
  std::strcpy(stored[0], "KEEP.MSG");
  EXPECT_EQ(fh::listmsgfiles(stored, false), 6);
  EXPECT_STREQ(stored[0], "KEEP.MSG") << "a redraw leaves the names alone";
  const txrig::Screen s = txrig::TakeScreen(r.m.vga(), 0);
  EXPECT_EQ(s.rows[10], "");
  EXPECT_EQ(s.rows[11], ".MSG files available :");
  EXPECT_EQ(s.rows[12], "");
  const std::vector<std::string> entries(s.rows.begin() + 13, s.rows.begin() + 20);
  EXPECT_EQ(entries, (std::vector<std::string>{"1 1.MSG", "2 2.MSG", "3 3.MSG", "4 4.MSG",
                                               "5 5.MSG", "6 6.MSG", ""}));
  EXPECT_EQ(r.m.vga().cursor_row(), 19) << "the six entries end above the echo window, on row 20";

  EXPECT_EQ(fh::listmsgfiles(stored, true), 6);
  EXPECT_EQ(Names(stored),
            (std::vector<std::string>{"1.MSG", "2.MSG", "3.MSG", "4.MSG", "5.MSG", "6.MSG"}));
}

TEST_F(MsgFlow, TheKeyPicksTheFileOrNothing) {
  struct Case {
    const char* name;
    const char* keys;
    const char* pword;
  };
  const Case cases[] = {
      {"1", "\"1\"", "W CQ"},
      {"2", "\"2\"", "W TEST"},
      {"a number with no file listed", "\"3\"", "W"},
      {"a number above six", "\"9\"", "W"},
      {"zero", "\"0\"", "W"},
      {"a letter", "\"a\"", "W"},
      {"Enter", "Enter", "W"},
      {"a function key", "F1", "W"},
  };
  r.WriteFile("CQ.MSG", " CQ");
  r.WriteFile("TEST.MSG", " TEST");
  fh::msgnames names = {};
  ASSERT_EQ(fh::msgsearch(names), 2);
  for (const Case& c : cases) {
    std::strcpy(fh::pword, "W");
    r.Keys(c.keys);
    fh::sendmsgfile(names);
    EXPECT_STREQ(fh::pword, c.pword) << c.name;
    // The key was taken whole: nothing is left waiting, not even an extended key's half.
    EXPECT_EQ(dos::kbhit(), 0) << c.name;
  }
}

TEST(MsgWait, SpacesKeepTheTransmissionGoingWhileTheNumberIsAwaited) {
  struct Case {
    const char* name;
    int dubble;
    std::size_t pixels;
  };
  // The key comes at 2 s, on tick 4901, with 490 pixels keyed. After the first space, space k
  // is queued once size * (k - 1) - 9 pixels are keyed: at 61, 131, ..., 481 for 8 spaces of
  // 70 at normal speed; at 131, 271, 411 for 4 spaces of 140 at slow speed.
  const Case cases[] = {{"normal speed", 0, 8 * 70}, {"slow speed", 1, 4 * 140}};
  for (const Case& c : cases) {
    txrig::Rig rig;
    dos::RESETTIMER();
    fh::arm_keyer_counters();
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, fh::txsampler);
    fh::dubble = c.dubble;
    std::strcpy(fh::pword, "ABC");
    rig.Keys("@2.0 \"x\"");
    fh::msgnames names = {};
    fh::sendmsgfile(names);
    EXPECT_EQ(rig.tap->pixels, std::string(c.pixels, '0')) << c.name;
    for (const std::string& v : rig.tap->violations) ADD_FAILURE() << c.name << ": " << v;
    EXPECT_STREQ(fh::pword, "ABC") << c.name << ": the waiting text is not sent";
    fh::dubble = 0;
  }
}

TEST_F(MsgFlow, AFileThatCannotBeOpenedIsReportedAndAKeyAwaited) {
  fh::msgnames names = {};
  std::strcpy(names[0], "GONE.MSG");
  std::strcpy(fh::pword, "W");
  fh::morsewind();
  r.Keys("\"1\" @0.5 Left");
  fh::sendmsgfile(names);
  EXPECT_STREQ(fh::pword, "W");
  EXPECT_GE(r.m.micros(), 500000u) << "it waited for the key";
  const txrig::Screen s = txrig::TakeScreen(r.m.vga(), 0);
  EXPECT_EQ(s.rows[19], "Cannot open file GONE.MSG%.TXT");
  EXPECT_EQ(s.rows[20], "Press any key to continue  :");
  EXPECT_EQ(dos::kbhit(), 0) << "the extended key was taken whole";
}

// A name is printed as it stands, whatever conversions it seems to hold; the %.TXT after it
// is the message's own.
TEST_F(MsgFlow, ANameThatLooksLikeAFormatIsPrintedAsItStands) {
  const char* const names_tried[] = {"%S%N.MSG", "%%.MSG", "100%.MSG", "%99999D.MSG"};
  for (const char* name : names_tried) {
    fh::msgnames names = {};
    std::strcpy(names[0], name);
    dos::clrscr();
    r.Keys("\"1\" \"x\"");
    fh::sendmsgfile(names);
    const txrig::Screen s = txrig::TakeScreen(r.m.vga(), 0);
    EXPECT_EQ(s.rows[0], std::string("Cannot open file ") + name + "%.TXT") << name;
  }
}

}  // namespace
