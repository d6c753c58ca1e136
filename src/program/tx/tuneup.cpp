#include "program/tx/tuneup.h"

#include "program/card/dsp.h"
#include "program/include/constants.h"
#include "dos/pc.h"
#include "program/tx/keyer.h"
#include "program/tx/txscreen.h"

namespace dos::program {

namespace {

constexpr unsigned char kBlock = 0x7F;  // all 14 rows of 7 columns: the tone never breaks

// The master volume field sits in bits 7..3 of 0x30 and 0x31: mg / 2 there is mg * 4.
void setmaster(int mg) {
  const auto value = static_cast<unsigned char>((mg * 4) & 0xF8);
  mixerwrite(kMasterLeft, value);
  mixerwrite(kMasterRight, value);
}

}  // namespace

void tuneup(int& mg, msgnames& msgfiles) {
  window(1, 1, 80, 25);
  textbackground(kBlack);
  clrscr();
  textcolor(kLightGrey);
  int i = 0;

  gotoxy(kTitleColumn, 1);
  printf("Tune Up Routine");
  printf("\n\nKey Left/Right Arrows to ");
  printf("Lower/Raise O/P level");
  printf("\nEsc to finish");

  while (i == 0) {
    if (queuelow()) transchar(kBlock);
    gotoxy(1, kGainRow);
    // The blanks wipe out the digits of a longer earlier value.
    printf("Master Gain = -%idB    ", kFullGain - mg);
    if (bioskey(1)) {
      switch (bioskey(0)) {
        case kKeyEsc:
          i = 1;
          break;
        case kKeyLeft:
          mg = (mg - kGainStep) & kGainMask;
          setmaster(mg);
          break;
        case kKeyRight:
          mg = (mg + kGainStep) & kGainMask;
          setmaster(mg);
          break;
        default:
          break;
      }
    }
  }

  drawtxscreen(kTuneupHelp, mg, msgfiles, false);
}

}  // namespace dos::program
