/*
 * Finds the sound card and gives the program byte access to its DSP and mixer. initdsp() must come
 * first, because it leaves in iobase the port to which the other functions add their offsets. The
 * mixer registers are saved, changed for receiving and later restored through the same pair of
 * ports.
 */
#include "program/card/dsp.h"

#include "dos/pc.h"

namespace dos::program {

unsigned int iobase = 0;
unsigned int ra = 0;
signed char sb16paras[kSavedMixerRegisters];

namespace {
constexpr unsigned kFirstBase = 0x220;
constexpr unsigned kLastBase = 0x280;
constexpr unsigned kBaseStep = 0x20;
constexpr unsigned kResetCount = 65000;
constexpr unsigned char kDspReady = 0xAA;
constexpr unsigned char kBusy = 0x80;
constexpr unsigned char kFirstSaved = 0x30;

struct MixerSetting {
  unsigned char reg;
  unsigned char value;
};
// Receiving: nothing of the inputs reaches the output that feeds the transmitter; both
// recording channels take the microphone and the line; fixed microphone gain; treble down,
// bass up; FM and master volume 10 dB below full.
constexpr MixerSetting kRxSettings[] = {
    {0x3C, 0x00}, {0x3D, 0x19}, {0x3E, 0x19}, {0x43, 0x01}, {0x44, 0x00}, {0x45, 0x00},
    {0x46, 0xF0}, {0x47, 0xF0}, {0x34, 0xD0}, {0x35, 0xD0}, {0x30, 0xD0}, {0x31, 0xD0},
};
}  // namespace

void dspwrite(unsigned char c) {
  while (inp(iobase + kDspWrite) & kBusy) {
  }
  outp(iobase + kDspWrite, c);
}

// Bit 7 has the opposite sense to the one in dspwrite(): set means here that a byte is waiting,
// there that the DSP is still busy.
unsigned char dspread() {
  while (!(inp(iobase + kDspStatus) & kBusy)) {
  }
  return inp(iobase + kDspRead);
}

void initdsp() {
  for (iobase = kFirstBase; iobase <= kLastBase; iobase += kBaseStep) {
    if (inp(iobase + kPresence) == 0xFF) continue;
    outp(iobase + kDspReset, 1);
    for (ra = 0; ra < kResetCount; ++ra) {
    }
    outp(iobase + kDspReset, 0);
    for (ra = 0; ra < kResetCount; ++ra) {
      if (dspread() == kDspReady) break;
    }
    // ra is below kResetCount only if the loop above ended on 0xAA; iobase then stays at this
    // base, one of 0x220, 0x240, 0x260 and 0x280.
    if (ra < kResetCount) return;
  }
  printf("Sound Blaster not detected\n");
  printf("Hit any key to exit");
  getch();
  exit(1);
}

void mixerwrite(unsigned char addr, unsigned char dat) {
  outp(iobase + kMixerAddr, addr);
  outp(iobase + kMixerData, dat);
}

unsigned char mixerread(unsigned char addr) {
  outp(iobase + kMixerAddr, addr);
  return inp(iobase + kMixerData);
}

void save_sb16_paras(signed char* paras) {
  for (int i = 0; i < kSavedMixerRegisters; ++i) {
    paras[i] = static_cast<signed char>(mixerread(static_cast<unsigned char>(kFirstSaved + i)));
  }
}

void restore_sb16_paras(const signed char* paras) {
  for (int i = 0; i < kSavedMixerRegisters; ++i) {
    // The casts bring each byte back unchanged: 0xD0 is held as -48 and written as 0xD0 again.
    mixerwrite(static_cast<unsigned char>(kFirstSaved + i), static_cast<unsigned char>(paras[i]));
  }
}

void sb16_rx_settings() {
  for (const auto& s : kRxSettings) mixerwrite(s.reg, s.value);
}

}  // namespace dos::program
