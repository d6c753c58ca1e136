// The sound card's DSP and mixer, reached through its base port.
#pragma once

namespace dos::program {

// Offsets from the card's base port.
constexpr unsigned kPresence = 0x0;
constexpr unsigned kMixerAddr = 0x4;
constexpr unsigned kMixerData = 0x5;
constexpr unsigned kDspReset = 0x6;
constexpr unsigned kDspRead = 0xA;
constexpr unsigned kDspWrite = 0xC;
constexpr unsigned kDspStatus = 0xE;

// Mixer registers the program uses.
constexpr unsigned char kMasterLeft = 0x30;
constexpr unsigned char kMasterRight = 0x31;
constexpr unsigned char kMicVolume = 0x3A;
constexpr unsigned char kMicAgc = 0x43;
constexpr int kSavedMixerRegisters = 24;  // 0x30..0x47

extern unsigned int iobase;
extern unsigned int ra;
extern signed char sb16paras[kSavedMixerRegisters];

void initdsp();
void dspwrite(unsigned char c);
unsigned char dspread();
void mixerwrite(unsigned char addr, unsigned char dat);
unsigned char mixerread(unsigned char addr);
void save_sb16_paras(signed char* paras);
void restore_sb16_paras(const signed char* paras);
// The receive settings written at start-up, after the registers have been saved.
void sb16_rx_settings();

}  // namespace dos::program
