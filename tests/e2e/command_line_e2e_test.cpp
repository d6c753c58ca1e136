// The command line's refusals, end to end: each one sentence of our own that begins with
// "feldhell: " and names the option, exit status 2; --help still prints the help.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"

namespace {

TEST(CommandLine, EveryRefusalIsOneSentenceOfOurOwnNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--headles"}, "feldhell: no option --headles (did you mean --headless?)\n"},
      {{"--audio-inn", "demo"}, "feldhell: no option --audio-inn (did you mean --audio-in?)\n"},
      {{"--audio-inn=demo"}, "feldhell: no option --audio-inn (did you mean --audio-in?)\n"},
      {{"--frobnicate"}, "feldhell: no option --frobnicate\n"},
      {{"-headless"}, "feldhell: -headless: a long option takes two dashes: --headless\n"},
      {{"-headles"}, "feldhell: no option -headles (options begin with --; did you mean --headless?)\n"},
      {{"--duration"}, "feldhell: --duration takes a value: --duration SECONDS\n"},
      {{"--fast=maybe"}, "feldhell: --fast is a switch: it takes no value, not 'maybe'\n"},
      {{"stray"}, "feldhell: 'stray' is no option (options begin with --; see --help)\n"},
      {{"--headless", "--audio-out", "out.mp3"},
       "feldhell: --audio-out writes WAV files only (a name ending in .wav), not 'out.mp3'\n"},
      {{"--headless", "--audio-out", "takes/out"},
       "feldhell: --audio-out writes WAV files only (a name ending in .wav), not 'takes/out'\n"},
  };
  for (const Case& c : cases) {
    e2e::Dir dir;
    const e2e::Result r = e2e::Run(dir, c.args);
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.said) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(CommandLine, HelpAndAValueThatLooksLikeAnOptionAreNotRefused) {
  e2e::Dir dir;
  for (const char* help : {"--help", "-h"}) {
    const e2e::Result r = e2e::Run(dir, {help});
    EXPECT_EQ(r.code, 0) << help;
    EXPECT_NE(r.out.find("--headless"), std::string::npos) << help;
  }
  // A key script named -x is the value of --keys, not an option with one dash.
  const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--duration", "1", "--keys", "-x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("feldhell: --keys -x: ", 0), 0u) << r.err;
}

}  // namespace
