// The FM tone driver. Every register write goes through fm_set_reg, which keeps the index and
// data writes of one register together and waits the chip's settling time after each, by
// reading the status port as the card's documentation asks.
#include "program/card/fm.h"

#include "dos/pc.h"

namespace dos::program {

namespace {

// Status reads after an index write and after a data write: the chip needs 3.3 us and 23 us.
constexpr int kIndexSettleReads = 6;
constexpr int kDataSettleReads = 35;
// Status reads while timer 1 runs its 80 us.
constexpr int kTimerWaitReads = 125;

// Registers and register groups (a group's register for one operator or channel is the group
// base plus that operator's or channel's offset).
constexpr int kRegWaveEnable = 0x01;   // bit 5: waveform selection enabled
constexpr int kRegTimer1 = 0x02;       // timer 1 start count, 80 us units
constexpr int kRegTimerControl = 0x04;
constexpr int kGroupChars = 0x20;
constexpr int kGroupKslLevel = 0x40;
constexpr int kGroupAttackDecay = 0x60;
constexpr int kGroupSustainRelease = 0x80;
constexpr int kGroupFnumLow = 0xA0;
constexpr int kGroupKeyBlock = 0xB0;   // bit 5 key on, bits 4..2 block, bits 1..0 F-number 9..8
constexpr int kGroupFeedbackConn = 0xC0;
constexpr int kGroupWave = 0xE0;
constexpr int kLastReg = 0xF5;

// Timer control register 4:
//   bit 7     reset the flags in the status register (the other bits are then ignored)
//   bit 6, 5  mask timer 1, timer 2
//   bit 1, 0  start timer 2, timer 1
constexpr unsigned char kTimersMasked = 0x60;
constexpr unsigned char kResetFlags = 0x80;
constexpr unsigned char kStartTimer1 = 0x21;  // timer 2 masked, timer 1 running
constexpr unsigned char kTimer1Count = 0xFF;  // one 80 us unit

// Status register: bit 7 interrupt, bit 6 timer 1 ran out, bit 5 timer 2 ran out.
constexpr unsigned char kStatusFlags = 0xE0;
constexpr unsigned char kStatusTimer1Expired = 0xC0;

constexpr unsigned char kWaveSelectOn = 0x20;
constexpr int kKeyOnBit = 0x2000;             // in block * 1024 + F-number, seen as a word
constexpr unsigned char kKeyOnMaskB0 = 0xDF;  // the key-on bit cleared in the 0xB0 byte
constexpr int kMaxMultiplier = 15;
constexpr int kMaxBlock = 7;
constexpr int kMaxFnum = 1023;
constexpr int kMaxVolume = 63;
constexpr int kChannels = 8;
constexpr int kSetupChannels = 7;

const PATCH sine = {
    {0x00, 0x21},  // carrier sustains at multiplier 1
    {0x3F, 0x00},  // modulator fully attenuated: the channel gives a plain sine
    {0x00, 0xDF},  // carrier attack 13, decay 15
    {0x00, 0x0E},  // carrier sustain level 0 (full), release 14
    {0x00, 0x00},  // sine waves
    0x00,          // no feedback, FM connection
};

unsigned char fm_car_chars[kChannels];
unsigned char fm_mod_chars[kChannels];
unsigned char fm_car_ksl[kChannels];
unsigned char fm_rB0[kChannels];

void settle(int reads) {
  for (int i = 0; i < reads; ++i) (void)inp(kFmStatusPort);
}

}  // namespace

void fm_set_reg(int reg, unsigned char value) {
  outp(kFmAddressPort, static_cast<unsigned char>(reg));
  settle(kIndexSettleReads);
  outp(kFmDataPort, value);
  settle(kDataSettleReads);
}

void fm_set_op_reg(int reg_base, int ch, int op, unsigned char value) {
  // Operators come in groups of three channels, with two unused offsets between groups:
  // channels 0..2 use offsets 0..2 (modulators) and 3..5 (carriers), channels 3..5 use
  // 8..10 and 11..13, channels 6..8 use 16..18 and 19..21.
  int reg = reg_base + ch;
  if (ch > 2) reg += 5;
  if (ch > 5) reg += 5;
  if (op != 0) reg += 3;
  fm_set_reg(reg, value);
}

void fm_set_ch_reg(int reg_base, int ch, unsigned char value) { fm_set_reg(reg_base + ch, value); }

int FM_DETECT() {
  fm_set_reg(kRegTimerControl, kTimersMasked);
  fm_set_reg(kRegTimerControl, kResetFlags);
  const unsigned char status1 = inp(kFmStatusPort);
  fm_set_reg(kRegTimer1, kTimer1Count);
  fm_set_reg(kRegTimerControl, kStartTimer1);
  settle(kTimerWaitReads);
  const unsigned char status2 = inp(kFmStatusPort);
  fm_set_reg(kRegTimerControl, kTimersMasked);
  fm_set_reg(kRegTimerControl, kResetFlags);
  return (status1 & kStatusFlags) == 0 && (status2 & kStatusFlags) == kStatusTimer1Expired;
}

void FM_RESET() {
  for (int reg = kRegWaveEnable; reg <= kLastReg; ++reg) fm_set_reg(reg, 0);
  fm_set_reg(kRegWaveEnable, kWaveSelectOn);
}

PPTR_PATCH FM_GET_PATCH_SINE() { return &sine; }

void FM_LOAD_PATCH(int ch, PPTR_PATCH patch) {
  fm_set_op_reg(kGroupChars, ch, 0, patch->chars[0]);
  fm_set_op_reg(kGroupChars, ch, 1, patch->chars[1]);
  fm_set_op_reg(kGroupKslLevel, ch, 0, patch->ksl_lev[0]);
  fm_set_op_reg(kGroupKslLevel, ch, 1, patch->ksl_lev[1]);
  fm_set_op_reg(kGroupAttackDecay, ch, 0, patch->att_dec[0]);
  fm_set_op_reg(kGroupAttackDecay, ch, 1, patch->att_dec[1]);
  fm_set_op_reg(kGroupSustainRelease, ch, 0, patch->sus_rel[0]);
  fm_set_op_reg(kGroupSustainRelease, ch, 1, patch->sus_rel[1]);
  fm_set_op_reg(kGroupWave, ch, 0, patch->wav_sel[0]);
  fm_set_op_reg(kGroupWave, ch, 1, patch->wav_sel[1]);
  fm_set_ch_reg(kGroupFeedbackConn, ch, patch->fb_conn);
  fm_car_ksl[ch] = patch->ksl_lev[1];
  fm_mod_chars[ch] = patch->chars[0];
  fm_car_chars[ch] = patch->chars[1];
}

uint16_t fm_get_block_fnum(int16_t freq) {
  // The F-number for block 0 is freq * 2^20 / 50000 = freq * 65536 / 3125. The chip actually
  // runs at 49716 Hz, so every tone sounds 0.57 % low (850 Hz comes out at 845 Hz).
  uint32_t f = static_cast<uint32_t>(static_cast<uint16_t>(freq)) * 65536u / 3125u;
  int block = 0;
  while (f > kMaxFnum && block <= kMaxBlock) {
    ++block;
    f /= 2;
  }
  if (block > kMaxBlock) return kFmNoBlock;
  return static_cast<uint16_t>(block * 1024 + f);
}

int FM_PLAY_TONE(int ch, int16_t freq, int vol) {
  // Above 6249 Hz no block holds the F-number: sound freq / m with both operators'
  // multipliers raised m times instead. A negative frequency has no F-number at any m.
  uint16_t block_fnum = kFmNoBlock;
  int m = 1;
  if (freq >= 0) {
    for (m = 1; m <= 8; m *= 2) {
      block_fnum = fm_get_block_fnum(static_cast<int16_t>(freq / m));
      if (block_fnum != kFmNoBlock) break;
    }
  }
  const int mod_mult = (fm_mod_chars[ch] & 0x0F) * m;
  const int car_mult = (fm_car_chars[ch] & 0x0F) * m;
  if (block_fnum == kFmNoBlock || mod_mult > kMaxMultiplier || car_mult > kMaxMultiplier) return 0;

  const auto mod_chars = static_cast<unsigned char>((fm_mod_chars[ch] & 0xF0) | mod_mult);
  const auto car_chars = static_cast<unsigned char>((fm_car_chars[ch] & 0xF0) | car_mult);
  // The volume is the carrier's attenuation counted the other way; kept to its 6 bits so an
  // out-of-range volume never touches the level-scaling bits.
  const auto car_level =
      static_cast<unsigned char>((fm_car_ksl[ch] & 0xC0) | ((kMaxVolume - vol) & 0x3F));
  const int keyed = block_fnum | kKeyOnBit;
  fm_rB0[ch] = static_cast<unsigned char>(keyed >> 8);

  fm_set_op_reg(kGroupChars, ch, 0, mod_chars);
  fm_set_op_reg(kGroupChars, ch, 1, car_chars);
  fm_set_op_reg(kGroupKslLevel, ch, 1, car_level);
  fm_set_ch_reg(kGroupFnumLow, ch, static_cast<unsigned char>(keyed & 0xFF));
  fm_set_ch_reg(kGroupKeyBlock, ch, fm_rB0[ch]);
  return 1;
}

void FM_STOP_TONE(int ch) {
  fm_set_ch_reg(kGroupKeyBlock, ch, static_cast<unsigned char>(fm_rB0[ch] & kKeyOnMaskB0));
}

void fm_setup() {
  if (FM_DETECT() == 0) {
    printf("ERROR: FM not detected \n");
    printf("Press any key to return");
    getch();
    return;
  }
  FM_RESET();
  for (int ch = 0; ch < kSetupChannels; ++ch) FM_LOAD_PATCH(ch, FM_GET_PATCH_SINE());
}

}  // namespace dos::program
