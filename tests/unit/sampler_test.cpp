/*
 * Checks the receive path from the card's input through the rxsampler handler and a 4096-entry
 * ring to getdat. Samples feeds known bytes into a Machine, and the ring test calls the handler by
 * hand instead. The machine must exist before initdsp and the timer calls, which act on it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "program/card/dsp.h"
#include "program/card/sampler.h"
#include "machine/machine.h"
#include "machine/sb16.h"
#include "dos/pc.h"

namespace {

using dos::program::getdat;
using dos::program::indat;
using dos::program::inbuf;
using dos::program::outbuf;

// Plays a fixed list of samples, one per tick, then ends.
struct Samples : machine::AudioInput {
  std::vector<uint8_t> data;
  std::size_t pos = 0;
  explicit Samples(std::vector<uint8_t> d) : data(std::move(d)) {}
  std::size_t Read(uint8_t* out, std::size_t count) override {
    std::size_t n = 0;
    while (n < count && pos < data.size()) out[n++] = data[pos++];
    return n;
  }
};

class Sampler : public ::testing::Test {
 protected:
  void Start(std::vector<uint8_t> samples) {
    machine::Options o;
    o.fast = true;
    m = std::make_unique<machine::Machine>(o);
    m->SetAudioInput(std::make_unique<Samples>(std::move(samples)));
    dos::program::initdsp();
    dos::program::sb16_rx_settings();  // fixed microphone gain: samples pass unchanged
    // The ring is global, so entries left by an earlier test must go before the handler starts.
    dos::program::emptyring();
    dos::GRABTIMER();
    dos::SETTIMERHANDLER(0, 2450, dos::program::rxsampler);
  }
  // Runs before the fixture's members are destroyed, so the timer is reset while the machine still
  // exists.
  void TearDown() override { dos::RESETTIMER(); }
  std::unique_ptr<machine::Machine> m;
};

TEST_F(Sampler, ReadsBytesOffsetBy127) {
  Start({127, 128, 0, 255});
  EXPECT_EQ(getdat(), 0);
  EXPECT_EQ(getdat(), 1);
  EXPECT_EQ(getdat(), -127);
  // 255 - 127 = 128, one more than a signed byte holds, so getdat's result has to be wider.
  EXPECT_EQ(getdat(), 128);
}

TEST_F(Sampler, GetdatWaitsForTheHandler) {
  Start({200});
  EXPECT_EQ(m->ticks(), 0u);
  EXPECT_EQ(getdat(), 73);
  EXPECT_EQ(m->ticks(), 1u) << "one tick brought the sample";
  EXPECT_THROW(getdat(), machine::MachineStop) << "the input has ended";
}

TEST(SamplerRing, WrapsAndOverrunsAsTheIndicesSay) {
  machine::Options o;
  o.fast = true;
  machine::Machine m(o);
  dos::program::initdsp();
  dos::program::sb16_rx_settings();
  dos::program::emptyring();
  m.card()->SetInput(10);
  dos::program::rxsampler();
  EXPECT_EQ(outbuf.load(), 1);
  // The ring keeps the raw byte; 127 is subtracted only in getdat.
  EXPECT_EQ(indat[0], 10);
  // 4095 more: 4096 written, none read, and the ring reads as empty again.
  for (int i = 1; i < 4096; ++i) {
    m.card()->SetInput(static_cast<uint8_t>(i & 0xFF));
    dos::program::rxsampler();
  }
  // outbuf is the write index: 4096 & 0xFFF = 0 equals inbuf, so full looks like empty.
  EXPECT_EQ(outbuf.load(), 0);
  EXPECT_EQ(inbuf.load(), 0);
  // The next write makes exactly the newest sample available, in slot 0.
  m.card()->SetInput(99);
  dos::program::rxsampler();
  EXPECT_EQ(indat[0], 99);
  EXPECT_EQ((outbuf.load() - inbuf.load()) & 0xFFF, 1);
  EXPECT_EQ(getdat(), 99 - 127);
}

}  // namespace
