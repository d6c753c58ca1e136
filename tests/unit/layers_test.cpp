// The layers of the source tree and the includes between them. Top to bottom: the entry point
// (main.cpp, entry/), the program (app, rx, tx, display, card, station, include), the DOS-style
// API it calls (pc.h and the files behind it), the machine (the rest of platform/, with
// platform/clock/). The hosts (platform/host/) stand beside the program: they attach to the
// machine and may use the API's definitions, and neither they nor the program include the
// other. An include may only run to the same layer or down, and no two modules (a header and
// its source) include each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Layer { Machine, Api, Host, Program, Entry };

const char* Name(Layer layer) {
  switch (layer) {
    case Layer::Machine: return "the machine";
    case Layer::Api: return "the DOS-style API";
    case Layer::Host: return "the hosts";
    case Layer::Program: return "the program";
    case Layer::Entry: return "the entry point";
  }
  return "";
}

// How high a layer stands: an include may run from a higher one to a lower one. The hosts
// stand as high as the program, beside it.
int Height(Layer layer) {
  switch (layer) {
    case Layer::Machine: return 0;
    case Layer::Api: return 1;
    case Layer::Host: return 2;
    case Layer::Program: return 2;
    case Layer::Entry: return 3;
  }
  return 0;
}

bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The layer of a file, by its path under src/; nullopt for a place that belongs to none.
std::optional<Layer> LayerOf(const std::string& path) {
  if (path == "main.cpp" || StartsWith(path, "entry/")) return Layer::Entry;
  for (const char* folder : {"app/", "rx/", "tx/", "display/", "card/", "station/", "include/"}) {
    if (StartsWith(path, folder)) return Layer::Program;
  }
  if (StartsWith(path, "platform/host/")) return Layer::Host;
  if (StartsWith(path, "platform/clock/")) return Layer::Machine;
  for (const char* api : {"platform/pc.h", "platform/graphics.cpp", "platform/dos.cpp", "platform/dos_files.h",
                          "platform/console.h", "platform/console.cpp", "platform/keycodes.h",
                          "platform/keycodes.cpp"}) {
    if (path == api) return Layer::Api;
  }
  if (StartsWith(path, "platform/") && path.find('/', std::string("platform/").size()) == std::string::npos)
    return Layer::Machine;
  return std::nullopt;
}

struct Include {
  std::string target;  // as written, a path under src/
  int line = 0;
};

struct SourceFile {
  std::string path;  // under src/
  std::vector<Include> includes;
};

// A header and its source are one module: "platform/machine" for machine.h and machine.cpp.
std::string ModuleOf(const std::string& path) { return fs::path(path).replace_extension().string(); }

std::string Where(const SourceFile& file, const Include& include) {
  return "src/" + file.path + ":" + std::to_string(include.line) + " includes \"" + include.target + "\"";
}

// Every include that runs the wrong way, that names no file of the tree, or that makes two
// modules include each other; one sentence each.
std::vector<std::string> Violations(const std::vector<SourceFile>& files) {
  std::vector<std::string> found;
  std::set<std::string> paths;
  for (const SourceFile& file : files) paths.insert(file.path);
  // Module to module: the first include that makes the edge.
  std::map<std::pair<std::string, std::string>, std::string> edges;
  for (const SourceFile& file : files) {
    const std::optional<Layer> from = LayerOf(file.path);
    if (!from) {
      found.push_back("src/" + file.path + " is in no layer");
      continue;
    }
    for (const Include& include : file.includes) {
      if (!paths.count(include.target)) {
        found.push_back(Where(file, include) + ", which is no file under src/");
        continue;
      }
      const std::optional<Layer> to = LayerOf(include.target);
      if (to && *to != *from && Height(*to) >= Height(*from)) {
        found.push_back(Where(file, include) + ": " + Name(*from) + " may not include " + Name(*to));
      }
      const std::string a = ModuleOf(file.path);
      const std::string b = ModuleOf(include.target);
      if (a != b) edges.emplace(std::make_pair(a, b), Where(file, include));
    }
  }
  for (const auto& [edge, where] : edges) {
    const auto back = edges.find({edge.second, edge.first});
    if (edge.first < edge.second && back != edges.end()) {
      found.push_back(where + " and " + back->second + ": the two include each other");
    }
  }
  return found;
}

std::vector<SourceFile> ReadTree(const fs::path& src) {
  const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    SourceFile file;
    file.path = fs::relative(entry.path(), src).string();
    std::ifstream in(entry.path());
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
      std::smatch match;
      if (std::regex_search(text, match, include_line)) file.includes.push_back({match[1], line});
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

TEST(Layers, EveryIncludeRunsDownwardsAndNoTwoModulesIncludeEachOther) {
  const std::vector<SourceFile> files = ReadTree(fs::path(FELDHELL_SOURCE_DIR) / "src");
  ASSERT_GT(files.size(), 50u) << "the tree was not found";
  std::string said;
  for (const std::string& violation : Violations(files)) said += violation + "\n";
  EXPECT_EQ(said, "");
}

TEST(Layers, TheCheckNamesEachWrongInclude) {
  struct Case {
    const char* name;
    std::vector<SourceFile> files;
    std::vector<std::string> violations;
  };
  const SourceFile machine_h{"platform/machine.h", {}};
  const SourceFile pc_h{"platform/pc.h", {}};
  const SourceFile keyer_h{"tx/keyer.h", {}};
  const SourceFile tape_h{"platform/host/tape.h", {}};
  const Case cases[] = {
      {"each layer including its own and those below",
       {machine_h, pc_h, keyer_h, tape_h,
        {"platform/clock/pacer.cpp", {{"platform/machine.h", 1}}},
        {"platform/dos.cpp", {{"platform/machine.h", 1}, {"platform/pc.h", 2}}},
        {"tx/keyer.cpp", {{"tx/keyer.h", 1}, {"platform/pc.h", 2}}},
        {"platform/host/tape.cpp", {{"platform/host/tape.h", 1}, {"platform/machine.h", 2}, {"platform/pc.h", 3}}},
        {"entry/run.cpp", {{"tx/keyer.h", 1}, {"platform/host/tape.h", 2}}}},
       {}},
      {"the machine including the API",
       {machine_h, pc_h, {"platform/machine.cpp", {{"platform/machine.h", 1}, {"platform/pc.h", 7}}}},
       {"src/platform/machine.cpp:7 includes \"platform/pc.h\": the machine may not include the DOS-style API"}},
      {"a host including the program",
       {keyer_h, {"platform/host/demo.cpp", {{"tx/keyer.h", 3}}}},
       {"src/platform/host/demo.cpp:3 includes \"tx/keyer.h\": the hosts may not include the program"}},
      {"the program including a host",
       {tape_h, {"tx/keyer.cpp", {{"platform/host/tape.h", 2}}}},
       {"src/tx/keyer.cpp:2 includes \"platform/host/tape.h\": the program may not include the hosts"}},
      {"the machine's clock including the entry point",
       {{"entry/run.h", {}}, {"platform/clock/pacer.cpp", {{"entry/run.h", 4}}}},
       {"src/platform/clock/pacer.cpp:4 includes \"entry/run.h\": the machine may not include the entry point"}},
      {"two modules of one layer including each other",
       {{"platform/vga.h", {{"platform/snapshot.h", 5}}},
        {"platform/snapshot.h", {}},
        {"platform/snapshot.cpp", {{"platform/snapshot.h", 1}, {"platform/vga.h", 2}}}},
       {"src/platform/snapshot.cpp:2 includes \"platform/vga.h\" and src/platform/vga.h:5 includes "
        "\"platform/snapshot.h\": the two include each other"}},
      {"a file in no layer, and an include of no file",
       {{"tools/x.cpp", {}}, {"rx/fft.cpp", {{"rx/fft.h", 1}}}},
       {"src/tools/x.cpp is in no layer", "src/rx/fft.cpp:1 includes \"rx/fft.h\", which is no file under src/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Violations(c.files), c.violations) << c.name;
}

}  // namespace
