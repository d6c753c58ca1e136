// The port trace's file: its lines, and a trace that can no longer be written.
#include "host/files/port_trace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e.h"

namespace machine {

using host::PortTrace;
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
  host::PortTrace trace(path, Recorder());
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
    host::PortTrace trace("/dev/full", Recorder());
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
    host::PortTrace trace(path, Recorder());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the port trace '" + path + "': No such file or directory");
  }
}

// A FIFO's reader: opened before the trace (so that the trace finds someone there), reading
// everything once `Start` is called, until the trace closes its end.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path) {
    mkfifo(path.c_str(), 0600);
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FifoReader() {
    if (fd_ >= 0) close(fd_);
  }
  bool open_ok() const { return fd_ >= 0; }
  void Start() {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    got_ = std::async(std::launch::async, [fd = fd_] { return e2e::ReadAll(fd); });
  }
  std::string Got() { return got_.get(); }

 private:
  int fd_ = -1;
  std::future<std::string> got_;
};

std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::to_string(i * 408ULL) + " 388 20\n";
  return text;
}

// Through a FIFO the lines are the file's, whole and in order, however far the reader falls
// behind: on virtual time the trace waits for it.
TEST_F(PortTraceTest, AFifoGetsEveryLineAsAFileWould) {
  struct Case {
    const char* name;
    bool wait_for_reader;
    int lines;
    bool read_from_the_start;  // else only once every line has been written
  };
  const Case cases[] = {
      {"real time", false, 2000, true},
      {"real time, read once written", false, 2000, false},
      {"virtual time, many times the queue", true, 100000, true},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (std::string("trace-") + std::to_string(&c - cases) + ".fifo");
    FifoReader reader(path);
    ASSERT_TRUE(reader.open_ok()) << c.name;
    host::PortTrace trace(path, Recorder(), c.wait_for_reader);
    if (c.read_from_the_start) reader.Start();
    for (int i = 0; i < c.lines; ++i) trace.Write(static_cast<uint64_t>(i) * 408, 0x388, 0x20);
    if (!c.read_from_the_start) reader.Start();
    trace.Close();
    EXPECT_EQ(reader.Got(), Lines(c.lines)) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
  }
}

// On real time a reader that does not read never holds the writer: past the queue the trace
// stops, says so once, and what was queued still goes out when the reader comes back.
TEST_F(PortTraceTest, OnRealTimeAReaderThatDoesNotKeepUpStopsTheTrace) {
  const std::string path = dir / "trace.fifo";
  FifoReader reader(path);
  ASSERT_TRUE(reader.open_ok());
  host::PortTrace trace(path, Recorder(), false);
  const int lines = static_cast<int>(PortTrace::kRealTimeQueueBytes / 8);
  for (int i = 0; i < lines; ++i) trace.Write(static_cast<uint64_t>(i) * 408, 0x388, 0x20);
  EXPECT_TRUE(trace.failed());
  EXPECT_EQ(reports, std::vector<std::string>{"cannot write the port trace '" + path + "': its reader does not keep up"});
  reader.Start();
  trace.Close();
  const std::string got = reader.Got();
  EXPECT_GE(got.size(), PortTrace::kRealTimeQueueBytes);
  EXPECT_EQ(got, Lines(lines).substr(0, got.size())) << "the lines before the stop, whole";
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(PortTraceTest, AFifoThatNobodyReadsIsRefusedAtOnce) {
  const std::string path = dir / "trace.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  try {
    host::PortTrace trace(path, Recorder());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write the port trace '" + path + "': nothing reads the FIFO");
  }
}

}  // namespace
}  // namespace machine
