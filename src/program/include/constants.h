// The program's shared constants: the BIOS key codes it compares whole (on the receive screen,
// in transmit mode and in the tune-up), the timer it runs its samplers on, the text colours of
// its screens and the steps of the microphone and master gains.
#pragma once

namespace dos::program {

// ---- Keys: scan code x 256 + ASCII code, as bioskey(0) gives them ---------------------------
constexpr int kKeyEsc = 0x011B;
constexpr int kKeyF2 = 0x3C00;
constexpr int kKeyF3 = 0x3D00;
constexpr int kKeyF4 = 0x3E00;
constexpr int kKeyF5 = 0x3F00;
constexpr int kKeyF6 = 0x4000;
constexpr int kKeyF7 = 0x4100;
constexpr int kKeyF8 = 0x4200;
constexpr int kKeyF10 = 0x4400;
constexpr int kKeyLeft = 0x4B00;
constexpr int kKeyRight = 0x4D00;
// Backspace's ASCII code, the low byte of each of its variants.
constexpr int kAsciiBackspace = 0x08;

// ---- The timer: channel 0 at 2450 calls a second, for the receive and the transmit sampler -----
constexpr int kTimerChannel = 0;
constexpr int kTimerRate = 2450;

// ---- Text colours ----------------------------------------------------------------------------
constexpr int kBlack = 0;
constexpr int kCyan = 3;
constexpr int kLightGrey = 7;
constexpr int kWhite = 15;

// ---- Gains: twice the mixer's 5-bit volume field, kept even, 0..62 ---------------------------
constexpr int kGainStep = 2;
constexpr int kGainMask = 0x3E;
constexpr int kFullGain = 62;  // 0 dB

}  // namespace dos::program
