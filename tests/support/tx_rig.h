// A virtual-time machine set up for the transmitter's tests: a UART modem control register on
// COM1 and COM2, every port write logged with its machine time, the pixel queue tapped at each
// tick, text screens captured at given times, a working directory of its own and the
// program-wide state the transmitter reads put back to known values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "program/card/dsp.h"
#include "program/card/fm.h"
#include "program/include/pword.h"
#include "program/include/settings.h"
#include "program/include/typeahead.h"
#include "dos/console.h"
#include "host/control/key_script.h"
#include "machine/machine.h"
#include "dos/pc.h"
#include "machine/vga.h"
#include "program/station/station.h"
#include "program/tx/keyer.h"
#include "program/tx/transmit.h"
#include "program/tx/txscreen.h"

namespace txrig {

namespace fh = dos::program;
namespace fs = std::filesystem;

constexpr uint16_t kCom1Base = 0x3F8;
constexpr uint16_t kCom2Base = 0x2F8;
constexpr uint16_t kFmIndex = 0x388;
constexpr uint16_t kFmData = 0x389;
constexpr uint8_t kKeyOn850 = 0x36;   // register 0xB0 after FM_PLAY_TONE(0, 850, 63)
constexpr uint8_t kKeyOff850 = 0x16;  // and after FM_STOP_TONE(0)

// A UART of which only the modem control register (base + 4) holds a value.
class Uart : public machine::PortDevice {
 public:
  explicit Uart(uint16_t base) : base_(base) {}
  uint8_t Read(uint16_t port) override {
    ++accesses;
    return port == base_ + 4 ? mcr : 0x00;
  }
  void Write(uint16_t port, uint8_t value) override {
    ++accesses;
    if (port == base_ + 4) {
      mcr = value;
      mcr_writes.push_back(value);
    }
  }
  uint8_t mcr = 0x00;
  int accesses = 0;
  std::vector<uint8_t> mcr_writes;

 private:
  uint16_t base_;
};

struct PortWrite {
  uint64_t micros;
  uint16_t port;
  uint8_t value;
};

struct FmWrite {
  uint64_t micros;
  int reg;
  int value;
};

// Every pixel queued, in order, and checks of the feeding rule made at every tick.
class QueueTap : public machine::TickHook {
 public:
  void OnTick(uint64_t micros) override {
    const int16_t la = fh::lacount.load();
    const int16_t lb = fh::lbcount.load();
    const int16_t fresh = static_cast<int16_t>(la - seen_);
    if (fresh != 0) {
      // The main flow added pixels since the last tick: it may have done so only with fewer
      // than 10 waiting, and only one character's worth (the widest glyph has 9 columns, sent
      // twice at slow speed).
      const int widest = 14 * 9 * (fh::dubble == 1 ? 2 : 1);
      if (waiting_ >= 10)
        violations.push_back("pixels added with " + std::to_string(waiting_) + " waiting at " +
                             std::to_string(micros) + " us");
      if (fresh > widest)
        violations.push_back("more than one character added before " + std::to_string(micros) +
                             " us");
      for (int16_t n = seen_; n != la; ++n)
        pixels += fh::inword[n & fh::kQueueSlotMask] == 1 ? '1' : '0';
      seen_ = la;
    }
    waiting_ = static_cast<int16_t>(la - lb);
    if (!pixels.empty() && waiting_ < 0 && !allow_underrun)
      violations.push_back("queue ran dry at " + std::to_string(micros) + " us");
    max_pword = std::max(max_pword, std::strlen(fh::pword));
  }
  std::string pixels;
  std::vector<std::string> violations;
  std::size_t max_pword = 0;
  bool allow_underrun = false;

 private:
  int16_t seen_ = 0;
  int16_t waiting_ = 0;
};

struct Screen {
  uint64_t micros = 0;
  std::vector<std::string> rows;  // 25 rows, trailing blanks removed
  std::array<uint8_t, 80 * 25> attributes{};
  uint8_t attribute(int column, int row) const { return attributes[(row - 1) * 80 + column - 1]; }
};

inline Screen TakeScreen(const machine::Vga& vga, uint64_t micros) {
  Screen s;
  s.micros = micros;
  for (int row = 0; row < machine::Vga::kTextRows; ++row) {
    std::string line;
    for (int column = 0; column < machine::Vga::kTextColumns; ++column) {
      machine::Vga::Cell cell = vga.GetCell(column, row);
      line += static_cast<char>(cell.character);
      s.attributes[row * 80 + column] = cell.attribute;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    s.rows.push_back(line);
  }
  return s;
}

// Runs actions at given machine times: screen captures, files appearing, checks of state.
class Schedule : public machine::TickHook {
 public:
  void At(double seconds, std::function<void(uint64_t)> action) {
    actions_.push_back({static_cast<uint64_t>(seconds * 1e6), std::move(action)});
  }
  void OnTick(uint64_t micros) override {
    for (auto& a : actions_) {
      if (!a.done && micros >= a.micros) {
        a.done = true;
        a.action(micros);
      }
    }
  }

 private:
  struct Action {
    uint64_t micros;
    std::function<void(uint64_t)> action;
    bool done = false;
  };
  std::vector<Action> actions_;
};

// One per test or per case: the machine it makes is the current one while it lives.
class Rig {
 public:
  Rig() : m(MakeOptions()) {
    char pattern[] = "/tmp/feldhell-tx-XXXXXX";
    dir = mkdtemp(pattern);
    home = fs::current_path();
    fs::current_path(dir);

    m.ports().Map(kCom1Base, kCom1Base + 7, &com1);
    m.ports().Map(kCom2Base, kCom2Base + 7, &com2);
    m.ports().SetTrace([this](uint16_t port, uint8_t value) {
      trace.push_back({m.micros(), port, value});
    });
    auto tap_hook = std::make_unique<QueueTap>();
    tap = tap_hook.get();
    m.AddTickHook(std::move(tap_hook));
    auto schedule_hook = std::make_unique<Schedule>();
    schedule = schedule_hook.get();
    m.AddTickHook(std::move(schedule_hook));

    fh::initdsp();
    // The start-up level: master volume 10 dB below full.
    fh::mixerwrite(fh::kMasterLeft, 0xD0);
    fh::mixerwrite(fh::kMasterRight, 0xD0);
    fh::FM_LOAD_PATCH(fh::kToneChannel, fh::FM_GET_PATCH_SINE());
    fh::dubble = 0;
    fh::comp = 0;
    std::strcpy(fh::callsign, "TEST1");
    std::memset(fh::type_ahead, 0, sizeof fh::type_ahead);
    fh::tacount = 0;
    std::memset(fh::pword, 0, sizeof fh::pword);
    fh::arm_keyer_counters();
    trace.clear();
  }
  ~Rig() {
    dos::RESETTIMER();
    fs::current_path(home);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fh::comp = 0;
    fh::dubble = 0;
  }

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  static machine::Options MakeOptions() {
    machine::Options o;
    o.fast = true;
    o.duration_s = 200.0;  // a loop that never ends fails instead of hanging
    return o;
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::ofstream out(dir / name, std::ios::binary);
    out << text;
  }

  void Keys(const std::string& script) {
    m.AddKeySource(
        std::make_unique<host::KeyScript>(host::ParseKeyScript(script, "test.keys")));
  }

  void CaptureAt(double seconds) {
    schedule->At(seconds,
                 [this](uint64_t micros) { screens.push_back(TakeScreen(m.vga(), micros)); });
  }

  // Runs transmit mode with the key script; true when it returned.
  bool Transmit(const std::string& script) {
    Keys(script);
    try {
      fh::hellschtx();
    } catch (const machine::MachineStop&) {
      ADD_FAILURE() << "transmit mode did not end";
      return false;
    }
    return true;
  }

  // The FM register writes in the trace, with their times.
  std::vector<FmWrite> FmWrites() const {
    std::vector<FmWrite> writes;
    int index = -1;
    for (const PortWrite& w : trace) {
      if (w.port == kFmIndex) index = w.value;
      if (w.port == kFmData) writes.push_back({w.micros, index, w.value});
    }
    return writes;
  }

  // Key-on and key-off of channel 0: its 0xB0 writes.
  std::vector<FmWrite> Keying() const {
    std::vector<FmWrite> keying;
    for (const FmWrite& w : FmWrites())
      if (w.reg == 0xB0) keying.push_back(w);
    return keying;
  }

  // The pixels transchar queues for each character, taken from a freshly armed queue.
  static std::string Glyph(unsigned char c) {
    fh::arm_keyer_counters();
    fh::transchar(c);
    std::string pixels;
    for (int16_t n = 0; n != fh::lacount.load(); ++n) pixels += fh::inword[n] == 1 ? '1' : '0';
    fh::arm_keyer_counters();
    return pixels;
  }

  // Reads the queued pixels back as text over `alphabet` (and the space); "?" marks pixels
  // that are no character of it.
  static std::string Decode(const std::string& pixels, const std::string& alphabet) {
    std::vector<std::pair<char, std::string>> glyphs;
    for (char c : alphabet) glyphs.push_back({c, Glyph(static_cast<unsigned char>(c))});
    glyphs.push_back({' ', Glyph(' ')});
    std::string text;
    std::size_t p = 0;
    while (p < pixels.size()) {
      bool matched = false;
      for (const auto& [c, g] : glyphs) {
        if (pixels.compare(p, g.size(), g) == 0) {
          text += c;
          p += g.size();
          matched = true;
          break;
        }
      }
      if (!matched) return text + "?";
    }
    return text;
  }

  // The text without its spaces.
  static std::string Ink(const std::string& text) {
    std::string ink;
    for (char c : text)
      if (c != ' ') ink += c;
    return ink;
  }

  fs::path dir;
  fs::path home;
  machine::Machine m;
  Uart com1{kCom1Base};
  Uart com2{kCom2Base};
  std::vector<PortWrite> trace;
  QueueTap* tap = nullptr;
  Schedule* schedule = nullptr;
  std::vector<Screen> screens;
};

}  // namespace txrig
