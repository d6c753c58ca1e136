// The FM tone driver: detects and resets the card's OPL2-compatible synthesizer, loads the
// sine instrument into its channels and keys one tone on and off. The chip answers at two
// fixed ports, whatever base the card's DSP uses.
#pragma once

#include <cstdint>

namespace dos::program {

// An instrument. Index 0 of each pair is the channel's modulator (its first operator), index 1
// its carrier (the second).
struct PATCH {
  unsigned char chars[2];    // group 0x20: tremolo, vibrato, sustain, rate scaling, multiplier
  unsigned char ksl_lev[2];  // group 0x40: level scaling (top 2 bits), attenuation (low 6)
  unsigned char att_dec[2];  // group 0x60: attack rate (high 4 bits), decay rate (low 4)
  unsigned char sus_rel[2];  // group 0x80: sustain level (high 4 bits), release rate (low 4)
  unsigned char wav_sel[2];  // group 0xE0: waveform
  unsigned char fb_conn;     // 0xC0 + channel: feedback and connection
};
static_assert(sizeof(PATCH) == 11);

using PPTR_PATCH = const PATCH*;

// Index on write, status on read; data on write.
constexpr unsigned kFmAddressPort = 0x388;
constexpr unsigned kFmStatusPort = 0x388;
constexpr unsigned kFmDataPort = 0x389;

// Returned by fm_get_block_fnum for a frequency above what block 7 can hold.
constexpr uint16_t kFmNoBlock = 0xFFFF;

// Writes one chip register, with the settling reads the chip needs after the index and after
// the data.
void fm_set_reg(int reg, unsigned char value);
// Writes the register of group reg_base for operator op (0 the modulator, else the carrier)
// of channel ch (0..8).
void fm_set_op_reg(int reg_base, int ch, int op, unsigned char value);
// Writes register reg_base + ch.
void fm_set_ch_reg(int reg_base, int ch, unsigned char value);

// 1 when the chip's timer 1 runs out and raises its flags as it should, else 0.
int FM_DETECT();
// Zeroes every register and enables waveform selection.
void FM_RESET();
PPTR_PATCH FM_GET_PATCH_SINE();
// Programs channel ch (0..7) from the patch without keying it, and remembers the bytes
// FM_PLAY_TONE needs.
void FM_LOAD_PATCH(int ch, PPTR_PATCH patch);
// Block * 1024 + F-number for freq Hz (taken as unsigned), or kFmNoBlock.
uint16_t fm_get_block_fnum(int16_t freq);
// Keys channel ch (0..7) on at freq Hz with volume vol (0..63, 63 loudest). Returns 1 when the
// tone was started, 0 (and writes nothing) when freq cannot be represented.
int FM_PLAY_TONE(int ch, int16_t freq, int vol);
// Keys channel ch (0..7) off; the tone fades with the carrier's release rate.
void FM_STOP_TONE(int ch);
// Start-up: detect (or report the chip missing and wait for a key), reset, and load the sine
// patch into channels 0 to 6.
void fm_setup();

}  // namespace dos::program
