/*
 * Puts short runs of samples through a LevelSink at several gains and compares what reaches the
 * sink behind it, which appends to the test's own vector.
 */
#include "dsp/output_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace dsp {
namespace {

struct Kept : machine::AudioSink {
  explicit Kept(std::vector<int16_t>* out) : out(out) {}
  void Write(const int16_t* samples, std::size_t count) override { out->insert(out->end(), samples, samples + count); }
  std::vector<int16_t>* out;
};

TEST(LevelSink, ScalesEverySampleAndHoldsItWithinSixteenBits) {
  // 20 dB is a factor of ten: 3276 becomes 32760, while 3277 would be 32770 and stops at 32767. At
  // about half level, 3 gives 2 and -1001 gives -500.
  struct Case {
    double db;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
  } cases[] = {
      {6.0206, {0, 1, -1, 1000, -1000}, {0, 2, -2, 2000, -2000}},
      {-6.0206, {0, 3, -3, 1000, -1001}, {0, 2, -2, 500, -500}},
      {20, {3276, 3277, -3276, -3277, 32767, -32768}, {32760, 32767, -32760, -32768, 32767, -32768}},
      {28, {1500, -1500}, {32767, -32768}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> out;
    LevelSink sink(std::make_unique<Kept>(&out), c.db);
    sink.Write(c.in.data(), c.in.size());
    EXPECT_EQ(out, c.out) << c.db;
  }
}

}  // namespace
}  // namespace dsp
