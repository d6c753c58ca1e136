// The outputs a run cut short leaves unfinished: the sentence that names them, and the
// temporary files taken away.
#include "machine/outputs_underway.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e.h"

namespace machine {
namespace {

TEST(OutputsUnderway, AreNamedInTheOrderTheyBeganAsLongAsTheyLast) {
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    const char* says;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"one", {"the port trace 't'"}, "the port trace 't'"},
      {"two", {"the port trace 't'", "the picture a.png"}, "the port trace 't' and the picture a.png"},
      {"three", {"a", "b", "c"}, "a, b and c"},
  };
  for (const Case& c : cases) {
    // Each object counts as underway from its construction to its destruction. The unique_ptr
    // keeps it at one address while the vector grows, and the end of each pass destroys them all.
    std::vector<std::unique_ptr<OutputUnderway>> underway;
    for (const std::string& what : c.outputs) underway.push_back(std::make_unique<OutputUnderway>(what));
    // Starts at a number no case expects, so that the case without outputs shows a zero was really
    // written.
    std::size_t count = 99;
    EXPECT_EQ(OutputsUnderway(&count), c.says) << c.name;
    EXPECT_EQ(count, c.outputs.size()) << c.name;
  }
  EXPECT_EQ(OutputsUnderway(), "") << "each is gone with its output";
}

TEST(OutputsUnderway, TheTemporaryFilesOfThoseUnderwayAreRemoved) {
  e2e::Dir dir;
  e2e::WriteFile(dir / ".a.png.part", "half");
  e2e::WriteFile(dir / ".done.png.part", "kept");
  {
    // Its life ends at the brace, before the removal, so its file must be left alone.
    OutputUnderway done("the picture done.png", dir / ".done.png.part");
  }
  OutputUnderway a("the picture a.png", dir / ".a.png.part");
  // Has no temporary file to its name: the removal has to pass over it.
  OutputUnderway trace("the port trace 't'");
  RemoveUnderwayTemporaries();
  EXPECT_FALSE(e2e::fs::exists(dir / ".a.png.part"));
  EXPECT_TRUE(e2e::fs::exists(dir / ".done.png.part")) << "not the file of an output that has ended";
}

}  // namespace
}  // namespace machine
