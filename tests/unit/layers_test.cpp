// The layers of the source tree and the includes between them, each layer a folder under src/.
// Top to bottom: the entry point (main.cpp, entry/); the program (program/) beside the hosts
// (host/<family>/); the DOS-style API the program calls (dos/), the pure code the hosts use
// (dsp/, readout/) and the reporter that says what they tell the user (report/); the machine
// (machine/). The program includes only itself and the API; the hosts may use the machine, the
// API's definitions, dsp/, readout/ and report/, and neither they nor the program include the
// other; dsp/ uses only the machine's definitions, readout/ and report/ nothing. No two modules
// (a header and its source) include each other. Third-party headers (angle brackets) are
// checked too: each library only where the build links it. Only the reporter puts the
// program's name before a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the .h and .cpp files under src/ as text and fails when an include, a message prefix or a
// namespace breaks the rule for its folder. ReadTree turns the files into SourceFile records, and
// Violations judges the records alone: LayerOf places both ends of an include, MayInclude decides
// on the pair, and LibraryOf handles angle brackets. The same functions therefore run over the
// real tree and over small invented ones in tables. The prefix and namespace checks work on file
// text in the same two ways. Findings are sentences, and the tree passes when none are left.
enum class Layer { Machine, Api, Dsp, Readout, Report, Host, Program, Entry };

// These words go into the violation sentences, which the table test compares literally, so a
// changed name needs its expected sentences changed too. The switch has no default, which lets a
// compiler warn when a new layer is not handled.
const char* Name(Layer layer) {
  switch (layer) {
    case Layer::Machine: return "the machine";
    case Layer::Api: return "the DOS-style API";
    case Layer::Dsp: return "the signal processing";
    case Layer::Readout: return "the reader";
    case Layer::Report: return "the reporter";
    case Layer::Host: return "the hosts";
    case Layer::Program: return "the program";
    case Layer::Entry: return "the entry point";
  }
  return "";
}

// Whether a file of layer `from` may include one of layer `to`.
bool MayInclude(Layer from, Layer to) {
  // Must come before the switch: the machine, the reader and the reporter answer false there for
  // every layer, yet their files may include each other.
  if (from == to) return true;
  switch (from) {
    case Layer::Machine: return false;
    case Layer::Api: return to == Layer::Machine;
    case Layer::Dsp: return to == Layer::Machine;
    case Layer::Readout: return false;
    case Layer::Report: return false;
    // Written as what is forbidden, so a layer added to the enum is open to the hosts unless it is
    // excluded here.
    case Layer::Host: return to != Layer::Program && to != Layer::Entry;
    // Permission is not passed on: the API may include the machine, but the program may not reach
    // the machine directly.
    case Layer::Program: return to == Layer::Api;
    case Layer::Entry: return true;
  }
  return false;
}

// Searching backwards from position 0 can match only at the very start, so a long text is not
// scanned.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The layer of a file, by its path under src/; nullopt for a place that belongs to none.
std::optional<Layer> LayerOf(const std::string& path) {
  if (path == "main.cpp" || StartsWith(path, "entry/")) return Layer::Entry;
  const std::pair<const char*, Layer> folders[] = {
      {"program/", Layer::Program}, {"dos/", Layer::Api},         {"machine/", Layer::Machine},
      {"dsp/", Layer::Dsp},         {"readout/", Layer::Readout}, {"report/", Layer::Report},
      {"host/", Layer::Host}};
  // For "host/tape.cpp" the parent path is exactly "host", so the entry is skipped, nothing else
  // matches and the file ends up in no layer. "host/band/tape.cpp" has the parent "host/band" and
  // is accepted.
  for (const auto& [folder, layer] : folders) {
    // A host lives in a family's folder, never in host/ itself.
    if (layer == Layer::Host && fs::path(path).parent_path() == "host") continue;
    if (StartsWith(path, folder)) return layer;
  }
  return std::nullopt;
}

// Where a third-party library may be included: its targets' folders ("host/audio/") or a layer's.
struct Library {
  const char* name;
  // Matched as prefixes, so "SDL_" covers SDL_keyboard.h and "hamlib/" covers hamlib/rig.h.
  std::vector<std::string> headers;  // the header or the prefix that names it ("SDL", "hamlib/")
  // Compared with the start of the including file's path. An empty list means that no file under
  // src/ may include the library.
  std::vector<std::string> places;   // folders under src/ that link it
};

const std::vector<Library>& Libraries() {
  // Built once, on the first call, and kept until the program ends. LibraryOf returns pointers
  // into this vector, so it must not become a local that dies with the call.
  static const std::vector<Library> libraries = {
      {"SDL", {"SDL.h", "SDL_", "SDL2/"}, {"host/audio/", "host/window/"}},
      {"libadplug", {"adplug/"}, {"machine/"}},
      {"libpng", {"png.h", "pngconf.h", "libpng"}, {"host/files/"}},
      {"libsndfile", {"sndfile.h", "sndfile.hh"}, {"host/audio/"}},
      {"libsoxr", {"soxr.h", "soxr-lsr.h"}, {"host/audio/", "dsp/"}},
      {"hamlib", {"hamlib/"}, {"host/radio/"}},
      {"libpulse", {"pulse/"}, {"host/audio/"}},
      {"zlib", {"zlib.h"}, {"host/band/"}},
      {"CLI11", {"CLI/"}, {"entry/"}},
      {"X11", {"X11/"}, {}},
      {"GoogleTest", {"gtest/", "gmock/"}, {}},
      {"Google Benchmark", {"benchmark/"}, {}},
  };
  return libraries;
}

// The library a header in angle brackets belongs to; null for the standard library and the
// system's own headers, which every layer may use.
const Library* LibraryOf(const std::string& header) {
  for (const Library& library : Libraries()) {
    // The first matching prefix decides, so the prefixes of two libraries must not overlap.
    for (const std::string& start : library.headers) {
      if (StartsWith(header, start)) return &library;
    }
  }
  return nullptr;
}

// One include directive. The same type serves quotes and angle brackets; which of the two it was
// is told by the list in SourceFile that holds it.
struct Include {
  std::string target;  // as written, a path under src/
  int line = 0;
};

struct SourceFile {
  std::string path;  // under src/
  std::vector<Include> includes;
  std::vector<Include> system_includes = {};  // in angle brackets, as written
};

// A header and its source are one module: "machine/machine" for machine.h and machine.cpp.
std::string ModuleOf(const std::string& path) { return fs::path(path).replace_extension().string(); }

// The common start of the messages about quoted includes, for example: src/dos/dos.cpp:4 includes
// "report/report.h". Callers append the reason directly, with its own punctuation.
std::string Where(const SourceFile& file, const Include& include) {
  return "src/" + file.path + ":" + std::to_string(include.line) + " includes \"" + include.target + "\"";
}

// Every include that runs the wrong way, that names no file of the tree, that makes two
// modules include each other, or that takes a library into a place that does not link it;
// one sentence each.
std::vector<std::string> Violations(const std::vector<SourceFile>& files) {
  std::vector<std::string> found;
  std::set<std::string> paths;
  // All paths are collected before any include is judged, since a file may include one that comes
  // later in the list.
  for (const SourceFile& file : files) paths.insert(file.path);
  // Module to module: the first include that makes the edge.
  std::map<std::pair<std::string, std::string>, std::string> edges;
  for (const SourceFile& file : files) {
    const std::optional<Layer> from = LayerOf(file.path);
    // A file without a layer gives one message and nothing more: with no layer to judge from, its
    // includes are skipped and add no edges.
    if (!from) {
      found.push_back("src/" + file.path + " is in no layer");
      continue;
    }
    for (const Include& include : file.includes) {
      // An unknown target is reported once and left out of the layer check and the module edges.
      if (!paths.count(include.target)) {
        found.push_back(Where(file, include) + ", which is no file under src/");
        continue;
      }
      const std::optional<Layer> to = LayerOf(include.target);
      // A target that exists but belongs to no layer is passed over here, because it gets its own
      // message when the outer loop reaches it.
      if (to && !MayInclude(*from, *to)) {
        found.push_back(Where(file, include) + ": " + Name(*from) + " may not include " + Name(*to));
      }
      const std::string a = ModuleOf(file.path);
      const std::string b = ModuleOf(include.target);
      // Equal names mean a source including its own header, which is no edge. emplace leaves an
      // existing entry alone, which is what keeps the first include of a pair. An include already
      // reported for its layer is still recorded, so it can also show up as half of a mutual pair.
      if (a != b) edges.emplace(std::make_pair(a, b), Where(file, include));
    }
    for (const Include& include : file.system_includes) {
      const Library* library = LibraryOf(include.target);
      // No library means a standard or system header, which may be included anywhere.
      if (!library) continue;
      // With an empty list of places any_of is false, so X11 and the test libraries are reported
      // wherever they appear.
      const bool linked = std::any_of(library->places.begin(), library->places.end(),
                                      [&](const std::string& place) { return StartsWith(file.path, place); });
      if (!linked) {
        found.push_back("src/" + file.path + ":" + std::to_string(include.line) + " includes <" + include.target +
                        ">: " + library->name + " is not linked there");
      }
    }
  }
  for (const auto& [edge, where] : edges) {
    const auto back = edges.find({edge.second, edge.first});
    // A mutual pair is in the map in both directions; the comparison keeps the one whose first
    // name sorts lower, so it is reported once. With machine/snapshot and machine/vga the sentence
    // starts with the snapshot's include.
    if (edge.first < edge.second && back != edges.end()) {
      found.push_back(where + " and " + back->second + ": the two include each other");
    }
  }
  return found;
}

std::vector<SourceFile> ReadTree(const fs::path& src) {
  // The pattern is anchored at the line start, so an include behind // does not match. The raw
  // string needs its "re" delimiter because the pattern itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  const std::regex system_include_line(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    SourceFile file;
    // Made relative to src/ so that it compares directly with the folder prefixes and with the
    // include targets.
    file.path = fs::relative(entry.path(), src).string();
    std::ifstream in(entry.path());
    std::string text;
    // Counts from 1, as editors do, so that the number in a message leads to the line.
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch match;
      // The match refers into text, which the next getline overwrites; storing it in the Include
      // makes a copy in time.
      if (std::regex_search(text, match, include_line)) file.includes.push_back({match[1], line});
      if (std::regex_search(text, match, system_include_line)) file.system_includes.push_back({match[1], line});
    }
    files.push_back(std::move(file));
  }
  // Directory iteration has no specified order. Sorting makes the messages repeatable, and also
  // the choice of the first include for an edge: machine.cpp sorts before machine.h, so the
  // source's include is the one quoted if both have it.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

// The code of a source file without its comments: what is between quotes stays, so a "//" in
// a string is not taken for a comment.
std::string CodeOf(const std::string& text) {
  std::string code;
  // One state per character position. A case that uses continue drops the character, and one that
  // uses break reaches the append at the bottom of the loop, so quotes and string contents are
  // kept and comments are not.
  enum class In { Code, String, Character, LineComment, BlockComment } in = In::Code;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Past the end this is a zero character, which matches none of the two-character tests below.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (in) {
      case In::Code:
        // Recognised only in the Code state, which is why a // between quotes stays. The second
        // slash is dropped on the next pass, as part of the comment.
        if (c == '/' && next == '/') {
          in = In::LineComment;
          continue;
        }
        if (c == '/' && next == '*') {
          in = In::BlockComment;
          ++i;
          continue;
        }
        if (c == '"') in = In::String;
        if (c == '\'') in = In::Character;
        break;
      case In::String:
      case In::Character:
        // Copies the backslash and the character after it together, so an escaped quote does not
        // end the string. Without this the state would flip at \" and the rest of the text would
        // be read the wrong way round.
        if (c == '\\' && next != '\0') {
          code += c;
          code += next;
          ++i;
          continue;
        }
        if ((in == In::String && c == '"') || (in == In::Character && c == '\'')) in = In::Code;
        break;
      case In::LineComment:
        // The newline that ends a line comment falls through to the append, so the lines before
        // and after it are not joined.
        if (c != '\n') continue;
        in = In::Code;
        break;
      case In::BlockComment:
        if (c == '*' && next == '/') {
          in = In::Code;
          // Skips the closing slash, which would otherwise be read as code and could start a new
          // comment with the character after it.
          ++i;
        }
        continue;
    }
    code += c;
  }
  return code;
}

// The program's name before a message is the reporter's to put there: every file under src/
// whose code (not its comments) spells it, but the reporter's own, one sentence each.
std::vector<std::string> SpeakingPastTheReporter(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> found;
  for (const auto& [path, text] : files) {
    if (StartsWith(path, "report/")) continue;
    const std::string code = CodeOf(text);
    // The colon and the blank are part of the search, so the bare name, such as the title in the
    // help, is not reported. However often a file spells the prefix, it gives one sentence.
    if (code.find("feldhell: ") != std::string::npos) {
      found.push_back("src/" + path + " writes \"feldhell: \" itself instead of through report/report.h");
    }
  }
  return found;
}

TEST(Layers, EveryIncludeRunsDownwardsAndNoTwoModulesIncludeEachOther) {
  // The tree is read from disk when the test runs, so the result reflects the sources as they are
  // then, not as they were when the test was built.
  const std::vector<SourceFile> files = ReadTree(fs::path(FELDHELL_SOURCE_DIR) / "src");
  // An empty list would give no violations and pass, so a minimum number of files is demanded
  // first.
  ASSERT_GT(files.size(), 50u) << "the tree was not found";
  std::string said;
  // All violations go into one string, so a single failure shows the complete list.
  for (const std::string& violation : Violations(files)) said += violation + "\n";
  EXPECT_EQ(said, "");
}

TEST(Layers, OnlyTheReporterPutsTheProgramsNameBeforeAMessage) {
  const fs::path src = fs::path(FELDHELL_SOURCE_DIR) / "src";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    std::ifstream in(entry.path());
    files.emplace_back(fs::relative(entry.path(), src).string(),
                       std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  ASSERT_GT(files.size(), 50u) << "the tree was not found";
  // Looks for the prefix right after an opening quote in the reporter's source. If the spelling
  // there changed, the search below would find nothing in the other files and pass without
  // checking anything, so this ties the two together.
  const bool reporter_seen = std::any_of(files.begin(), files.end(), [](const auto& file) {
    return file.first == "report/report.cpp" && file.second.find("\"feldhell: \"") != std::string::npos;
  });
  EXPECT_TRUE(reporter_seen) << "the reporter does not put the name itself";
  std::string said;
  for (const std::string& violation : SpeakingPastTheReporter(files)) said += violation + "\n";
  EXPECT_EQ(said, "");
}

// The namespaces a file under src/ may open at its top level, by its folder: namespaces
// follow the folders.
std::vector<std::string> NamespacesFor(const std::string& path) {
  // The folder's main namespace stands first in its list, because the namespace test uses front()
  // to tell it from the others.
  const std::pair<const char*, std::vector<std::string>> folders[] = {
      {"program/", {"dos::program"}}, {"dos/", {"dos", "dos::bios_key"}},
      {"machine/", {"machine", "machine::fonts"}}, {"dsp/", {"dsp"}},
      {"readout/", {"readout", "readout::receive_screen"}}, {"host/", {"host"}},
      {"report/", {"report"}}, {"entry/", {"entry"}}};
  for (const auto& [folder, names] : folders) {
    if (StartsWith(path, folder)) return names;
  }
  return {};
}

// The named namespaces a file opens at its top level ("namespace x {"), in order.
std::vector<std::string> OpenedNamespaces(const std::string& text) {
  // Needs the word at the very start of the line and a name after it, so indented and anonymous
  // namespaces do not count. Colons are allowed in the name, so dos::program is one opening, not
  // two.
  const std::regex opened(R"re(^namespace ([A-Za-z_][\w:]*) \{)re");
  std::vector<std::string> names;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, opened)) names.push_back(match[1]);
  }
  return names;
}

TEST(Layers, NamespacesFollowTheFolders) {
  const fs::path src = fs::path(FELDHELL_SOURCE_DIR) / "src";
  std::string said;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    const std::string path = fs::relative(entry.path(), src).string();
    // It lies in no folder, so there is no namespace to hold it to.
    if (path == "main.cpp") continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::vector<std::string> allowed = NamespacesFor(path);
    const std::vector<std::string> opened = OpenedNamespaces(text.str());
    // A file with nothing but an anonymous namespace is reported here too, since only named
    // openings are collected.
    if (opened.empty()) said += "src/" + path + " opens no namespace\n";
    // The exception needs a block that holds only class or struct declarations, one per line, and
    // closes with its namespace comment. A block "namespace dsp {" with just "class Fir;" in it is
    // accepted in a host's file; a definition or a function inside it breaks the pattern.
    for (const std::string& name : opened) {
      // A forward declaration of another layer's class, in a namespace block of its own.
      const bool declares_only = name != allowed.front() &&
                                 std::regex_search(text.str(), std::regex("namespace " + name + R"re( \{\n(class|struct) \w+;\n(((class|struct) \w+;)\n)*\}  // namespace )re" + name));
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() && !declares_only)
        said += "src/" + path + " opens namespace " + name + "\n";
    }
  }
  EXPECT_GT(files, 50) << "the tree was not found";
  EXPECT_EQ(said, "");
}

TEST(Layers, TheNamespaceCheckReadsTheTopLevelOpenings) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> opened;
  };
  // Each text is a whole small file, with \n marking the line ends that the line-by-line search
  // depends on.
  const Case cases[] = {
      {"one namespace", "namespace host {\nint x;\n}  // namespace host\n", {"host"}},
      {"a nested name", "namespace dos::program {\n}\n", {"dos::program"}},
      {"anonymous and indented ones are not named openings",
       "namespace host {\nnamespace {\n  namespace inner {\n}\n}\n}\n", {"host"}},
      {"two in a row", "namespace dsp {\nclass Fir;\n}  // namespace dsp\n\nnamespace host {\n}\n", {"dsp", "host"}},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenedNamespaces(c.text), c.opened) << c.name;
  EXPECT_EQ(NamespacesFor("host/audio/wav_sink.cpp"), std::vector<std::string>{"host"});
  EXPECT_EQ(NamespacesFor("program/tx/keyer.cpp"), std::vector<std::string>{"dos::program"});
  EXPECT_TRUE(NamespacesFor("tools/x.cpp").empty());
}

TEST(Layers, TheNameCheckReadsCodeNotComments) {
  struct Case {
    const char* name;
    std::string text;
    bool flagged;
  };
  // The texts are source code inside string literals, so they are escaped twice: \\\" here is \"
  // in the text that CodeOf reads.
  const Case cases[] = {
      {"a message with the name in a host", "  std::fprintf(stderr, \"feldhell: %s\\n\", m);\n", true},
      {"the name in a string after an escaped quote", "  s = \"say \\\"feldhell: x\\\"\";\n", true},
      {"the name after a // inside a string", "  s = \"http://feldhell: x\";\n", true},
      {"the name in a line comment", "  // said as \"feldhell: <message>\"\n  Say(m);\n", false},
      {"the name in a block comment", "  /* \"feldhell: x\" */ Say(m);\n", false},
      {"the name without its colon and blank: a title of the help", "  CLI::App app{\"x\", \"feldhell\"};\n", false},
      {"a quote in a character literal before a comment", "  c = '\"'; // \"feldhell: x\"\n", false},
  };
  for (const Case& c : cases) {
    // Each text is judged under two paths. In a host the row decides; under report/ the same text
    // must give nothing, which shows that the exemption goes by folder and not by content.
    const std::vector<std::string> found = SpeakingPastTheReporter({{"host/band/tape.cpp", c.text}});
    EXPECT_EQ(found.size(), c.flagged ? 1u : 0u) << c.name;
    EXPECT_TRUE(SpeakingPastTheReporter({{"report/report.cpp", c.text}}).empty()) << c.name << ": in the reporter";
  }
}

TEST(Layers, TheCheckNamesEachWrongInclude) {
  struct Case {
    const char* name;
    std::vector<SourceFile> files;
    // Must be written in sorted order, because the findings are sorted before they are compared.
    std::vector<std::string> violations;
  };
  // Headers without includes of their own. A row lists them so that the include targets exist;
  // otherwise Violations would add a "no file under src/" sentence to the expected ones.
  const SourceFile machine_h{"machine/machine.h", {}};
  const SourceFile pc_h{"dos/pc.h", {}};
  const SourceFile keyer_h{"program/tx/keyer.h", {}};
  const SourceFile tape_h{"host/band/tape.h", {}};
  const SourceFile filter_h{"dsp/tone_filters.h", {}};
  const SourceFile reader_h{"readout/text_reader.h", {}};
  // Each row is a complete small tree: path, quoted includes, then angle-bracket includes where
  // the row needs them. The line numbers are free choices that only have to reappear in the
  // expected sentences. Rows with an empty last list show what is allowed, the others give the
  // exact wording of each complaint.
  const Case cases[] = {
      {"each layer including its own and those it may",
       {machine_h, pc_h, keyer_h, tape_h, filter_h, reader_h,
        {"machine/clock/pacer.cpp", {{"machine/machine.h", 1}}},
        {"dos/dos.cpp", {{"machine/machine.h", 1}, {"dos/pc.h", 2}}},
        {"program/tx/keyer.cpp", {{"program/tx/keyer.h", 1}, {"dos/pc.h", 2}}},
        {"dsp/tone_filters.cpp", {{"dsp/tone_filters.h", 1}, {"machine/machine.h", 2}}},
        {"readout/text_reader.cpp", {{"readout/text_reader.h", 1}}},
        {"host/band/tape.cpp",
         {{"host/band/tape.h", 1}, {"machine/machine.h", 2}, {"dos/pc.h", 3}, {"readout/text_reader.h", 4}}},
        {"host/audio/capture.cpp", {{"dsp/tone_filters.h", 1}, {"host/band/tape.h", 2}}},
        {"entry/run.cpp", {{"program/tx/keyer.h", 1}, {"host/band/tape.h", 2}, {"dsp/tone_filters.h", 3}}},
        {"report/report.h", {}},
        {"report/report.cpp", {{"report/report.h", 1}}},
        {"host/window/sdl_window.cpp", {{"report/report.h", 4}}},
        {"entry/options.cpp", {{"report/report.h", 9}}}},
       {}},
      {"the machine, the API and the program speaking past the entry point",
       {{"report/report.h", {}},
        {"machine/machine.cpp", {{"report/report.h", 3}}},
        {"dos/dos.cpp", {{"report/report.h", 4}}},
        {"program/app/main.cpp", {{"report/report.h", 5}}}},
       {"src/dos/dos.cpp:4 includes \"report/report.h\": the DOS-style API may not include the reporter",
        "src/machine/machine.cpp:3 includes \"report/report.h\": the machine may not include the reporter",
        "src/program/app/main.cpp:5 includes \"report/report.h\": the program may not include the reporter"}},
      {"the reporter speaking of a host",
       {tape_h, {"report/report.cpp", {{"host/band/tape.h", 2}}}},
       {"src/report/report.cpp:2 includes \"host/band/tape.h\": the reporter may not include the hosts"}},
      {"the machine including the API",
       {machine_h, pc_h, {"machine/machine.cpp", {{"machine/machine.h", 1}, {"dos/pc.h", 7}}}},
       {"src/machine/machine.cpp:7 includes \"dos/pc.h\": the machine may not include the DOS-style API"}},
      {"the program going past the API to the machine",
       {machine_h, {"program/card/sampler.cpp", {{"machine/machine.h", 4}}}},
       {"src/program/card/sampler.cpp:4 includes \"machine/machine.h\": the program may not include the machine"}},
      {"a host including the program",
       {keyer_h, {"host/control/demo.cpp", {{"program/tx/keyer.h", 3}}}},
       {"src/host/control/demo.cpp:3 includes \"program/tx/keyer.h\": the hosts may not include the program"}},
      {"the program including a host",
       {tape_h, {"program/tx/keyer.cpp", {{"host/band/tape.h", 2}}}},
       {"src/program/tx/keyer.cpp:2 includes \"host/band/tape.h\": the program may not include the hosts"}},
      {"the reader including a host",
       {tape_h, {"readout/text_reader.cpp", {{"host/band/tape.h", 5}}}},
       {"src/readout/text_reader.cpp:5 includes \"host/band/tape.h\": the reader may not include the hosts"}},
      {"the signal processing including the API",
       {pc_h, {"dsp/tone_filters.cpp", {{"dos/pc.h", 2}}}},
       {"src/dsp/tone_filters.cpp:2 includes \"dos/pc.h\": the signal processing may not include the DOS-style API"}},
      {"the machine's clock including the entry point",
       {{"entry/run.h", {}}, {"machine/clock/pacer.cpp", {{"entry/run.h", 4}}}},
       {"src/machine/clock/pacer.cpp:4 includes \"entry/run.h\": the machine may not include the entry point"}},
      {"two modules of one layer including each other",
       {{"machine/vga.h", {{"machine/snapshot.h", 5}}},
        {"machine/snapshot.h", {}},
        {"machine/snapshot.cpp", {{"machine/snapshot.h", 1}, {"machine/vga.h", 2}}}},
       {"src/machine/snapshot.cpp:2 includes \"machine/vga.h\" and src/machine/vga.h:5 includes "
        "\"machine/snapshot.h\": the two include each other"}},
      {"a file in no layer, a host outside a family, and an include of no file",
       {{"tools/x.cpp", {}}, {"host/tape.cpp", {}}, {"program/rx/fft.cpp", {{"program/rx/fft.h", 1}}}},
       {"src/host/tape.cpp is in no layer",
        "src/program/rx/fft.cpp:1 includes \"program/rx/fft.h\", which is no file under src/",
        "src/tools/x.cpp is in no layer"}},
      {"each library where it is linked, the standard library and the system's headers everywhere",
       {{"host/window/sdl_window.cpp", {}, {{"SDL.h", 3}, {"vector", 5}}},
        {"host/window/sdl_keymap.h", {}, {{"SDL_keyboard.h", 7}}},
        {"host/audio/wav_sink.cpp", {}, {{"sndfile.h", 3}, {"soxr.h", 4}, {"SDL.h", 5}}},
        {"dsp/stream_resampler.h", {}, {{"soxr.h", 5}}},
        {"machine/opl2.cpp", {}, {{"adplug/fmopl.h", 6}, {"cstdint", 7}}},
        {"host/files/snapshot.cpp", {}, {{"png.h", 5}}},
        {"host/radio/hamlib_ptt.cpp", {}, {{"hamlib/rig.h", 4}, {"sys/socket.h", 5}}},
        {"host/band/tape.cpp", {}, {{"zlib.h", 6}, {"unistd.h", 5}}},
        {"entry/options.cpp", {}, {{"CLI/CLI.hpp", 3}}},
        {"program/card/sampler.cpp", {}, {{"cstdint", 3}}}},
       {}},
      {"a library taken where it is not linked",
       {{"program/rx/chain.cpp", {}, {{"SDL.h", 2}}},
        {"dos/graphics.cpp", {}, {{"SDL2/SDL_video.h", 3}}},
        {"machine/vga.cpp", {}, {{"png.h", 4}}},
        {"machine/opl2.cpp", {}, {{"soxr.h", 5}}},
        {"host/terminal/terminal_screen.cpp", {}, {{"SDL_keyboard.h", 6}}},
        {"host/audio/sdl_audio.cpp", {}, {{"hamlib/rig.h", 7}}},
        {"readout/text_reader.cpp", {}, {{"zlib.h", 8}}},
        {"host/control/key_script.cpp", {}, {{"CLI/CLI.hpp", 9}}},
        {"dos/dos.cpp", {}, {{"adplug/fmopl.h", 10}}},
        {"entry/run.cpp", {}, {{"gtest/gtest.h", 11}}}},
       {"src/dos/dos.cpp:10 includes <adplug/fmopl.h>: libadplug is not linked there",
        "src/dos/graphics.cpp:3 includes <SDL2/SDL_video.h>: SDL is not linked there",
        "src/entry/run.cpp:11 includes <gtest/gtest.h>: GoogleTest is not linked there",
        "src/host/audio/sdl_audio.cpp:7 includes <hamlib/rig.h>: hamlib is not linked there",
        "src/host/control/key_script.cpp:9 includes <CLI/CLI.hpp>: CLI11 is not linked there",
        "src/host/terminal/terminal_screen.cpp:6 includes <SDL_keyboard.h>: SDL is not linked there",
        "src/machine/opl2.cpp:5 includes <soxr.h>: libsoxr is not linked there",
        "src/machine/vga.cpp:4 includes <png.h>: libpng is not linked there",
        "src/program/rx/chain.cpp:2 includes <SDL.h>: SDL is not linked there",
        "src/readout/text_reader.cpp:8 includes <zlib.h>: zlib is not linked there"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found = Violations(c.files);
    // Violations reports file by file in the order given and puts the mutual pairs last; sorting
    // frees the rows from that order.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.violations) << c.name;
  }
}

}  // namespace
