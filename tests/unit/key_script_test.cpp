// The key script: its grammar, its errors, and how its keys reach the keyboard buffer.
#include "host/control/key_script.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "e2e.h"

namespace machine {

using host::KeyScript;
using host::ParseKeyScript;
using host::ParsedScript;
using host::ScriptKey;
using host::kMaxScriptBytes;
namespace {

// Each pair is the due time in microseconds and the BIOS key code.
std::vector<host::ScriptKey> Keys(std::initializer_list<std::pair<uint64_t, uint16_t>> keys) {
  std::vector<host::ScriptKey> out;
  for (auto [due, code] : keys) out.push_back(ScriptKey{due, code});
  return out;
}

// The end time is kept apart from the keys because a script may go on waiting after its last key.
struct ParseCase {
  const char* name;
  const char* text;
  std::vector<host::ScriptKey> keys;
  uint64_t end_micros;
};

// Times count from the start of the script and do not add up: "@2 F2 @3 F3" puts F3 at 3000000,
// not 5000000. An earlier time after a later one has no effect, so in "@2 F1 @1 F2" both keys are
// due at 2000000. Each character of a text is a key of its own with the same due time, and a #
// starts a comment even right after a name, but not inside quotes.
TEST(KeyScript, ParsesWaitsNamesTextCodesAndComments) {
  const ParseCase cases[] = {
      {"one key", "F10", Keys({{0, 0x4400}}), 0},
      {"wait then key", "@1.5 Esc", Keys({{1500000, 0x011B}}), 1500000},
      {"whole seconds", "@2 F2 @3 F3", Keys({{2000000, 0x3C00}, {3000000, 0x3D00}}), 3000000},
      {"text", "\"aB 1\"", Keys({{0, 0x1E61}, {0, 0x3042}, {0, 0x3920}, {0, 0x0231}}), 0},
      {"escapes in text", R"("\"x\\\"")", Keys({{0, 0x2822}, {0, 0x2D78}, {0, 0x2B5C}, {0, 0x2822}}), 0},
      {"hash in text", "\"#\"", Keys({{0, 0x0423}}), 0},
      {"raw codes", "0x4400 0x1c0d 0XB", Keys({{0, 0x4400}, {0, 0x1C0D}, {0, 0x000B}}), 0},
      {"comments", "# start\nF2 # F3 is not sent\nF4#F5 neither\n",
       Keys({{0, 0x3C00}, {0, 0x3E00}}), 0},
      {"comment right after text", "\"a\"# note", Keys({{0, 0x1E61}}), 0},
      {"case of names", "ctrl+f1 SHIFT+TAB pgdn", Keys({{0, 0x5E00}, {0, 0x0F00}, {0, 0x5100}}), 0},
      {"white space of any kind", "\tF1\r\n  F2\n", Keys({{0, 0x3B00}, {0, 0x3C00}}), 0},
      {"time never goes back", "@2 F1 @1 F2", Keys({{2000000, 0x3B00}, {2000000, 0x3C00}}), 2000000},
      {"trailing wait", "F1 @3", Keys({{0, 0x3B00}}), 3000000},
      {"empty", "", Keys({}), 0},
      {"only comments", "# nothing\n#  at all", Keys({}), 0},
  };
  for (const ParseCase& c : cases) {
    host::ParsedScript script = ParseKeyScript(c.text, "t.keys");
    // A wrong count has to stop the test here, since the loop below indexes the parsed keys by the
    // expected size.
    ASSERT_EQ(script.keys.size(), c.keys.size()) << c.name;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(script.keys[i].due_micros, c.keys[i].due_micros) << c.name << " key " << i;
      EXPECT_EQ(script.keys[i].code, c.keys[i].code) << c.name << " key " << i;
    }
    // For "F1 @3" the key is due at 0 but the end is 3000000, which the checks on the keys alone
    // would not show.
    EXPECT_EQ(script.end_micros, c.end_micros) << c.name;
  }
}

// The text is compared in full, so a change of wording in the parser must be made here too.
struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;  // the whole message, "file:line: ..."
};

TEST(KeyScript, ErrorsNameTheFileAndLine) {
  const ErrorCase cases[] = {
      {"unknown key", "F1\n\nF13", "tx.keys:3: unknown key 'F13'"},
      {"bare character", "a", "tx.keys:1: unknown key 'a'"},
      {"bad time", "F1\n@soon", "tx.keys:2: bad time '@soon' (expected @SECONDS)"},
      {"negative time", "@-1", "tx.keys:1: bad time '@-1' (expected @SECONDS)"},
      {"time without number", "@", "tx.keys:1: bad time '@' (expected @SECONDS)"},
      {"time not finite", "@inf", "tx.keys:1: bad time '@inf' (expected @SECONDS)"},
      {"code too long", "0x12345", "tx.keys:1: bad key code '0x12345' (expected 0xHHHH)"},
      {"code not hex", "0x4G00", "tx.keys:1: bad key code '0x4G00' (expected 0xHHHH)"},
      {"code zero", "0x0000", "tx.keys:1: key code 0 is no key"},
      {"unclosed text", "F1 \"abc", "tx.keys:1: text without its closing quote"},
      {"text across lines", "\"ab\ncd\"", "tx.keys:1: text without its closing quote"},
      {"unknown escape", "\n\"a\\n\"", "tx.keys:2: unknown escape in text (only \\\" and \\\\)"},
      {"text glued to a name", "\"a\"F1", "tx.keys:1: text must be followed by white space"},
      {"non-ASCII text", "\"\xC3\xA9\"", "tx.keys:1: text must be ASCII (write 0xHHHH for other codes)"},
      {"line counted past comments", "# one\n# two\nF1 # three\nNope", "tx.keys:4: unknown key 'Nope'"},
  };
  for (const ErrorCase& c : cases) {
    try {
      host::ParseKeyScript(c.text, "tx.keys");
      // Reached only if nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const host::ScriptError& e) {
      // The std::string makes this a comparison of contents; two char pointers would be compared
      // by address.
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

// The path given to FromFile is also the name that opens its error messages, for parse errors as
// well as for a file that cannot be opened.
TEST(KeyScript, FromFileReadsTheFileAndNamesItInErrors) {
  e2e::Dir dir;
  e2e::WriteFile(dir / "good.keys", "@1 F2\n\"x\"\n");
  std::unique_ptr<host::KeyScript> script = KeyScript::FromFile(dir / "good.keys");
  Keyboard keyboard;
  // Polls exactly at the one-second mark: a key is due when the time equals its own. The text on
  // the next line of the script has no wait of its own, so x is due then too.
  script->Poll(1000000, keyboard);
  uint16_t code = 0;
  ASSERT_TRUE(keyboard.Pop(code));
  EXPECT_EQ(code, 0x3C00);
  ASSERT_TRUE(keyboard.Pop(code));
  EXPECT_EQ(code, 0x2D78);

  const std::string bad = dir / "bad.keys";
  e2e::WriteFile(bad, "F1\nF13\n");
  try {
    KeyScript::FromFile(bad);
    ADD_FAILURE() << "no error for a bad script";
  } catch (const host::ScriptError& e) {
    EXPECT_EQ(std::string(e.what()), bad + ":2: unknown key 'F13'");
  }

  const std::string missing = dir / "missing.keys";
  try {
    KeyScript::FromFile(missing);
    ADD_FAILURE() << "no error for a missing script";
  } catch (const host::ScriptError& e) {
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(std::string(e.what()).rfind(missing + ": cannot open", 0), 0u) << e.what();
  }

}

// Only a regular file of a bounded size is read: a device never ends, and a FIFO without a
// writer would hold the start-up.
TEST(KeyScript, FromFileRefusesWhatIsNoRegularFileOrTooLong) {
  e2e::Dir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened this path would hang the test instead of failing it.
  ASSERT_EQ(mkfifo((dir / "fifo.keys").c_str(), 0600), 0);
  // The link has an ordinary name but leads to a device, so the check has to look at the target.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.keys");
  // At the cap, a script of comments only; one byte more is refused.
  e2e::WriteFile(dir / "full.keys", "#" + std::string(host::kMaxScriptBytes - 2, 'x') + "\n");
  // The #, the x's and the newline make kMaxScriptBytes + 1 bytes, one more than the file above,
  // so the pair pins the limit from both sides.
  e2e::WriteFile(dir / "over.keys", "#" + std::string(kMaxScriptBytes - 1, 'x') + "\n");
  struct Case {
    const char* name;
    std::string path;
    std::string said;  // empty: read
  };
  const auto in_dir = [&dir](const char* name) { return (dir / name).string(); };
  const std::string not_regular = " is not a regular file: a key script is read whole before the run";
  const Case cases[] = {
      {"a FIFO with no writer", in_dir("fifo.keys"), in_dir("fifo.keys") + not_regular},
      {"/dev/zero", "/dev/zero", "/dev/zero" + not_regular},
      {"a link to /dev/zero", in_dir("zero.keys"), in_dir("zero.keys") + not_regular},
      {"a directory", dir.path(), dir.path().string() + not_regular},
      {"a script at the cap", in_dir("full.keys"), ""},
      {"a script past the cap", in_dir("over.keys"),
       in_dir("over.keys") + " is longer than 1024 KiB: it is not read as a key script"},
  };
  // Both outcomes are checked for each case: a script that loads must have an empty expected
  // message, and one that throws must match it exactly.
  for (const Case& c : cases) {
    try {
      std::unique_ptr<host::KeyScript> script = KeyScript::FromFile(c.path);
      EXPECT_EQ(c.said, "") << c.name;
      // The accepted script holds only a comment, so it has no last key that could be Esc.
      EXPECT_FALSE(script->EndsWithEsc()) << c.name;
    } catch (const host::ScriptError& e) {
      EXPECT_EQ(e.what(), c.said) << c.name;
    }
  }
}

// Leaves the buffer empty, so what a later Poll delivers can be checked by itself.
std::vector<uint16_t> Drain(Keyboard& keyboard) {
  std::vector<uint16_t> codes;
  uint16_t code = 0;
  while (keyboard.Pop(code)) codes.push_back(code);
  return codes;
}

// F2 and F3 share the 0.5 second mark and arrive together. The polls at 499999 and 500000
// microseconds pin the moment to one microsecond, and F4 still waiting for 1000000 keeps the
// script from having ended.
TEST(KeyScript, DeliversKeysInOrderOnceTheirTimeHasCome) {
  host::KeyScript script(ParseKeyScript("F1 @0.5 F2 F3 @1 F4", "t.keys"));
  Keyboard keyboard;
  script.Poll(0, keyboard);
  EXPECT_EQ(Drain(keyboard), (std::vector<uint16_t>{0x3B00}));
  script.Poll(499999, keyboard);
  EXPECT_EQ(keyboard.Count(), 0u);
  script.Poll(500000, keyboard);
  EXPECT_EQ(Drain(keyboard), (std::vector<uint16_t>{0x3C00, 0x3D00}));
  EXPECT_FALSE(script.Ended());
  // A late poll delivers what is due and ends the script.
  script.Poll(7000000, keyboard);
  EXPECT_EQ(Drain(keyboard), (std::vector<uint16_t>{0x3E00}));
  EXPECT_TRUE(script.Ended());
}

TEST(KeyScript, KeysWaitWhileTheBufferIsFullAndNoneIsLost) {
  // 20 characters at once into a buffer of 16.
  const char* text = "\"abcdefghijklmnopqrst\"";
  host::KeyScript script(ParseKeyScript(text, "t.keys"));
  Keyboard keyboard;
  script.Poll(0, keyboard);
  // Sixteen letters went in and four stay in the script, so it has not ended although all its keys
  // are due.
  EXPECT_EQ(keyboard.Count(), Keyboard::kCapacity);
  EXPECT_FALSE(script.Ended());

  std::vector<uint16_t> taken;
  uint16_t code = 0;
  // Five keys leave 11 in the buffer; the next Poll adds the four that waited, which gives 15.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(keyboard.Pop(code));
    taken.push_back(code);
  }
  script.Poll(100, keyboard);
  EXPECT_EQ(keyboard.Count(), 15u);
  EXPECT_TRUE(script.Ended());
  for (uint16_t c : Drain(keyboard)) taken.push_back(c);

  ASSERT_EQ(taken.size(), 20u);
  // The low byte is the character, so the keys must read a to t with no gap or repeat across the
  // two deliveries.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(taken[i] & 0xFF, 'a' + i) << "key " << i;
}

// What counts is the last key, not the last word of the script: a wait after Esc changes nothing,
// and the raw code 0x011B is the same as the name. A script without keys answers false.
TEST(KeyScript, SaysWhetherItsLastKeyIsEsc) {
  struct Case {
    const char* text;
    bool ends_with_esc;
  };
  const Case cases[] = {
      {"@10 Esc", true},  {"F10 \"CQ\" Esc @20", true}, {"0x011B", true}, {"Esc F3", false},
      {"Esc \"q\"", false}, {"@10", false},                {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host::KeyScript(host::ParseKeyScript(c.text, "t.keys")).EndsWithEsc(), c.ends_with_esc) << c.text;
  }
}

// The end needs both conditions: F1 is delivered at 0, yet the script goes on until the wait runs
// out at 2000000 microseconds.
TEST(KeyScript, EndsOnlyAfterTheLastKeyAndTheLastWait) {
  host::KeyScript script(ParseKeyScript("F1 @2", "t.keys"));
  Keyboard keyboard;
  EXPECT_FALSE(script.Ended());
  script.Poll(0, keyboard);
  EXPECT_EQ(keyboard.Count(), 1u);
  EXPECT_FALSE(script.Ended());
  script.Poll(1999999, keyboard);
  EXPECT_FALSE(script.Ended());
  script.Poll(2000000, keyboard);
  EXPECT_TRUE(script.Ended());

  // With no keys and an end time of 0 there is nothing to wait for, so the script has ended before
  // its first Poll.
  KeyScript empty(ParseKeyScript("# no keys\n", "t.keys"));
  EXPECT_TRUE(empty.Ended());
}

}  // namespace
}  // namespace machine
