// The BIOS key codes (scan code x 256 + ASCII code) the program compares whole, on the receive
// screen, in transmit mode and in the tune-up.
#pragma once

namespace pc::fh {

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

}  // namespace pc::fh
