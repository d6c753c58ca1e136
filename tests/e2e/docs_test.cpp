// The manual page and the README describe every option the program takes: the list comes from
// the program's own --help, so an option added without its documentation fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e.h"

namespace {

// A file that cannot be opened gives an empty string, not an error, so a test that must tell a
// missing document from a missing phrase first asserts that the text is not empty.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(FELDHELL_SOURCE_DIR) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "--audio-in" as the manual page's source writes it: every '-' escaped.
std::string ManForm(const std::string& option) {
  std::string out;
  for (char c : option) {
    // --audio-in comes out as \-\-audio\-in. The ranges go through here as well, so a lower bound
    // of -5 is looked for as \-5.
    if (c == '-') out += '\\';
    out += c;
  }
  return out;
}

TEST(Documentation, EveryOptionOfTheHelpIsInTheManualPageAndTheReadme) {
  e2e::Dir dir;
  const e2e::Result help = e2e::Run(dir, {"--help"});
  ASSERT_EQ(help.code, 0);
  std::set<std::string> options;
  // Takes an option only where it starts a help line, after white space and perhaps a short form
  // joined to it by a comma; options named inside a description are not collected.
  const std::regex option(R"((?:^|\n)\s+(?:-\w,)?(--[a-z0-9-]+))");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option); it != std::sregex_iterator(); ++it)
    options.insert((*it)[1]);
  // Guards the loop below: if the help's layout changed so that the pattern matched nothing, the
  // loop would pass without checking anything.
  ASSERT_GE(options.size(), 15u) << help.out;

  const std::string man = ReadSource("docs/feldhell.1");
  const std::string readme = ReadSource("README.md");
  ASSERT_FALSE(man.empty());
  ASSERT_FALSE(readme.empty());
  for (const std::string& name : options) {
    EXPECT_NE(man.find(ManForm(name)), std::string::npos) << name << " is not in docs/feldhell.1";
    EXPECT_NE(readme.find("`" + name), std::string::npos) << name << " is not in README.md";
  }
}

TEST(Documentation, TheRangesTheProgramHoldsNumbersToAreTheDocumentedOnes) {
  e2e::Dir dir;
  const std::string man = ReadSource("docs/feldhell.1");
  const std::string readme = ReadSource("README.md");
  // Each option is given nan, which lies in no range: the program must refuse it with status 2,
  // and its message then supplies the two numbers to look for, so no range is written down here.
  for (const std::string option : {"--duration", "--rx-ppm", "--tx-ppm", "--tx-timeout", "--tx-tone", "--rx-tone",
                                   "--tx-shape"}) {
    // The program says its range when it refuses a value.
    const e2e::Result r = e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", option, "nan"});
    ASSERT_EQ(r.code, 2) << option;
    std::smatch range;
    ASSERT_TRUE(std::regex_search(r.err, range, std::regex(R"(from (-?[0-9]+) to ([0-9]+))"))) << r.err;
    const std::string text = range[1].str() + " to " + range[2].str();
    EXPECT_NE(readme.find(text), std::string::npos) << option << ": '" << text << "' is not in README.md";
    EXPECT_NE(man.find(ManForm(text)), std::string::npos) << option << ": '" << text << "' is not in docs/feldhell.1";
  }
}

TEST(Documentation, TheOutputLevelsAreTheOnesTheCardGives) {
  // The tune-up at the start-up volumes, then with the master volume raised to 0 dB.
  e2e::Dir dir;
  e2e::WriteFile(dir / "CALLSIGN.TXT", "X1ABC\nNONE\n");
  e2e::WriteFile(dir / "level.keys", "@0.5 F10 F3 @2 Right Right Right Right Right @4 Esc @4.5 Esc @5 Esc\n");
  const e2e::Result r =
      e2e::Run(dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "level.keys", "--audio-out", "level.wav"});
  ASSERT_EQ(r.code, 0) << r.err;
  int rate = 0;
  const std::vector<float> s = e2e::ReadMonoWav(dir / "level.wav", &rate);
  ASSERT_EQ(rate, 48000);
  // Gives the peak or, with `peak` false, the root mean square of the stretch that starts at
  // `from` and lasts `seconds`; at 48000 Hz a start of 2.5 is sample 120000. The sign is turned
  // round, so an amplitude of 0.1 gives "20.0 dBFS": the two documents write the minus
  // differently, and the caller puts it in front.
  const auto level = [&](double from, double seconds, bool peak) {
    double value = 0;
    const std::size_t begin = static_cast<std::size_t>(from * rate);
    const std::size_t end = begin + static_cast<std::size_t>(seconds * rate);
    for (std::size_t i = begin; i < end && i < s.size(); ++i)
      value = peak ? std::max(value, std::fabs(static_cast<double>(s[i]))) : value + static_cast<double>(s[i]) * s[i];
    if (!peak) value = std::sqrt(value / static_cast<double>(end - begin));
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", -20 * std::log10(value));
    return std::string(text);
  };
  const std::string man = ReadSource("docs/feldhell.1");
  const std::string readme = ReadSource("README.md");
  // The stretches keep clear of the script's key times: 0.7 to 1.9 s lies between the keys at 0.5
  // and those at 2, and 2.5 to 3.9 s between those and the Esc at 4.
  for (const std::string& figure : {level(0.7, 1.2, true), level(0.7, 1.2, false), level(2.5, 1.4, true), level(2.5, 1.4, false)}) {
    // The README writes the minus sign as the typographic one, the manual page as \-.
    EXPECT_NE(readme.find("\u2212" + figure), std::string::npos) << figure << " is not in README.md";
    EXPECT_NE(man.find("\\-" + figure), std::string::npos) << figure << " is not in docs/feldhell.1";
  }
  // --tx-level raises both by what it says, and says where they then are.
  const e2e::Result raised = e2e::Run(
      dir, {"--headless", "--fast", "--audio-in", "silence", "--keys", "level.keys", "--audio-out", "raised.wav", "--tx-level", "22"});
  ASSERT_EQ(raised.code, 0) << raised.err;
  EXPECT_EQ(raised.err,
            "feldhell: --tx-level +22 dB: the tone peaks at -16.1 dBFS at the start-up volumes, -6.1 dBFS with the "
            "master volume at 0 dB\n");
  const std::vector<float> loud = e2e::ReadMonoWav(dir / "raised.wav", &rate);
  ASSERT_EQ(loud.size(), s.size());
  for (const auto& [from, seconds] : {std::pair{0.7, 1.2}, std::pair{2.5, 1.4}}) {
    float before = 0, after = 0;
    const std::size_t begin = static_cast<std::size_t>(from * rate);
    for (std::size_t i = begin; i < begin + static_cast<std::size_t>(seconds * rate); ++i) {
      before = std::max(before, std::fabs(s[i]));
      after = std::max(after, std::fabs(loud[i]));
    }
    // 22 dB is a factor of about 12.6 in amplitude; 0.05 dB lets the ratio be off by about 0.6
    // percent.
    EXPECT_NEAR(20 * std::log10(after / before), 22, 0.05) << from;
  }
  const std::string said = raised.err;
  for (const char* figure : {"-16.1 dBFS", "-6.1 dBFS"}) {
    EXPECT_NE(said.find(figure), std::string::npos) << figure;
  }
}

// The anchor a Markdown heading gets: lower case, punctuation dropped, spaces as hyphens.
std::string Anchor(const std::string& heading) {
  // "Key scripts (--keys)" becomes "key-scripts---keys": the parentheses go, and the space and the
  // two hyphens make three.
  std::string anchor;
  for (char c : heading) {
    // std::isalnum and std::tolower are undefined for a negative value, which a byte of a UTF-8
    // character has where char is signed.
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_') anchor += static_cast<char>(std::tolower(u));
    else if (c == ' ') anchor += '-';
  }
  return anchor;
}

std::set<std::string> Anchors(const std::string& markdown) {
  std::set<std::string> anchors;
  // The line break before a heading is part of the match but the one after it is not, so a heading
  // on the very next line is still found.
  const std::regex heading(R"((?:^|\n)#+ ([^\n]+))");
  for (auto it = std::sregex_iterator(markdown.begin(), markdown.end(), heading); it != std::sregex_iterator(); ++it)
    anchors.insert(Anchor((*it)[1]));
  return anchors;
}

TEST(Documentation, TheReadmesLinksReachAFileAndAHeadingThere) {
  const std::string readme = ReadSource("README.md");
  // Matches a link to a file in docs, to a heading, or to both; the heading is captured without
  // its #. Links of other forms, such as web addresses, do not match and are not checked.
  const std::regex link(R"(\]\(((?:docs/[a-z]+\.md)?)(?:#([a-z0-9_-]+))?\))");
  int links = 0;
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), link); it != std::sregex_iterator(); ++it) {
    const std::string file = (*it)[1];
    const std::string anchor = (*it)[2];
    if (file.empty() && anchor.empty()) continue;
    ++links;
    // A link with a heading but no file points into the README itself.
    const std::string target = file.empty() ? readme : ReadSource(file);
    ASSERT_FALSE(target.empty()) << file << " is linked from README.md and does not exist";
    if (!anchor.empty()) {
      EXPECT_EQ(Anchors(target).count(anchor), 1u) << file << "#" << anchor << " has no heading";
    }
  }
  EXPECT_GE(links, 5);
}

TEST(Documentation, EveryFolderOfTheSourceHasItsMapAndItsLineInTheReadme) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(FELDHELL_SOURCE_DIR) / "src";
  // The layers and the host families; the program's subsystems and the machine's clock are
  // told by the map of the folder they are in.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename();
    // host stands for its families: each folder directly inside it is listed as host/ and its
    // name, and host itself is left out.
    if (name != "host") {
      folders.push_back(name);
      continue;
    }
    for (const auto& family : fs::directory_iterator(entry.path()))
      if (family.is_directory()) folders.push_back("host/" + family.path().filename().string());
  }
  ASSERT_GE(folders.size(), 12u);
  const std::string readme = ReadSource("README.md");
  for (const std::string& folder : folders) {
    EXPECT_TRUE(fs::is_regular_file(src / folder / "README.md")) << "src/" << folder << " has no README.md";
    // The slash and backquote that close the entry keep a folder from passing on the entry of a
    // longer name or of one inside it.
    EXPECT_NE(readme.find("- `src/" + folder + "/`"), std::string::npos) << "src/" << folder << "/ is not in README's map";
  }
}

}  // namespace
