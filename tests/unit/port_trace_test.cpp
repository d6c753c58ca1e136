// The port trace's file: its lines, and a trace that can no longer be written.
#include "host/files/port_trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"

namespace machine {
namespace {

class PortTraceTest : public ::testing::Test {
 protected:
  ErrorReport Recorder() {
    return [this](const std::string& message) { reports.push_back(message); };
  }

  e2e::Dir dir;
  std::vector<std::string> reports;
};

TEST_F(PortTraceTest, WritesOneLinePerWrite) {
  const std::string path = dir / "trace.txt";
  PortTrace trace(path, Recorder());
  trace.Write(0, 0x226, 1);
  trace.Write(1234567, 0x388, 0xB0);
  trace.Write(18446744073709ULL, 0x3FC, 0x0A);
  trace.Close();
  EXPECT_EQ(e2e::ReadFile(path), "0 226 01\n1234567 388 b0\n18446744073709 3fc 0a\n");
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(trace.failed());
}

TEST_F(PortTraceTest, AFullDiskIsReportedOnceWhereverTheWriteFails) {
  struct Case {
    const char* name;
    int lines;
    bool failed_before_close;  // the buffer had to go out during the run
  };
  // A line is about 12 bytes: 100 lines stay in the buffer until the file is closed, 20000
  // fill it several times over.
  const Case cases[] = {{"at the last write, on closing", 100, false}, {"part-way", 20000, true}};
  for (const Case& c : cases) {
    reports.clear();
    PortTrace trace("/dev/full", Recorder());
    for (int i = 0; i < c.lines; ++i) trace.Write(static_cast<uint64_t>(i) * 408, 0x388, 0x20);
    EXPECT_EQ(trace.failed(), c.failed_before_close) << c.name;
    trace.Close();
    EXPECT_TRUE(trace.failed()) << c.name;
    EXPECT_EQ(reports, std::vector<std::string>{"cannot write the port trace '/dev/full': No space left on device"})
        << c.name;
  }
}

TEST_F(PortTraceTest, AFileThatCannotBeCreatedIsNamed) {
  const std::string path = dir / "no" / "trace.txt";
  try {
    PortTrace trace(path, Recorder());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the port trace '" + path + "': No such file or directory");
  }
}

}  // namespace
}  // namespace machine
