// The station file CALLSIGN.TXT: the call sign and the keying port, and the call-sign prompt.
#pragma once

namespace dos::program {

constexpr int kCallsignSize = 10;  // 9 characters and the NUL
constexpr int kTxmechSize = 5;     // 4 characters and the NUL
constexpr int kComNone = 99;

extern char callsign[kCallsignSize];
extern char txmech[kTxmechSize];
extern int comp;

void savecs();
void getcs();
// True when every character of the entry, turned to upper case in place, is a digit, a
// letter or '/'; stops at the first other character.
bool validcs(char* entry);
// Reads the station file, or creates it, and asks for a call sign while it is the default.
void station_startup();

}  // namespace dos::program
