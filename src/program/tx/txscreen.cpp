#include "program/tx/txscreen.h"

#include "program/card/dsp.h"
#include "program/include/constants.h"
#include "dos/pc.h"

namespace dos::program {

namespace {

// The echo window.
constexpr int kEchoLeft = 1;
constexpr int kEchoTop = 20;
constexpr int kEchoRight = 80;
constexpr int kEchoBottom = 23;

constexpr char kHeading[] = "F E L D H E L L   T R A N S M I S S I O N";
// Printed one after another below the heading; each "\n" starts a new line at column 1. Both
// forms end on row 9.
constexpr const char* kEntryHelpLines[] = {
    "\n\n<ESC> to return to Reception",                   // row 3
    "\nF2 followed by .MSG no. to send Text File",        // row 4
    "\nF3 to set output level to TX",                     // row 5
    "\nF5 to send CW ID",                                 // row 6
    "\nF6 to clear TX Buffer",                            // row 7
    "\n\n<backspace> to correct errors (but be quick!)",  // row 9
};
constexpr const char* kTuneupHelpLines[] = {
    "\n\n<ESC> to return to Reception",                   // row 3
    "\n\nF2 followed by .MSG no. to send Text File",      // row 5
    "\nF3 to set output level to TX",                     // row 6
    "\nF5 to send CW ID",                                 // row 7
    "\n\n<backspace> to correct errors (but be quick!)",  // row 9
};

}  // namespace

void morsewind() {
  window(kEchoLeft, kEchoTop, kEchoRight, kEchoBottom);
  textbackground(kCyan);
  clrscr();
  textcolor(kWhite);
}

void drawtxscreen(helpform form, int& mg, msgnames& msgfiles, bool store) {
  clrscr();
  gotoxy(kTitleColumn, 1);
  printf("%s", kHeading);
  if (form == kEntryHelp) {
    for (const char* line : kEntryHelpLines) printf("%s", line);
  } else {
    for (const char* line : kTuneupHelpLines) printf("%s", line);
  }
  gotoxy(1, kGainRow);
  mg = mixerread(kMasterLeft) >> 2;
  printf("Master Gain = -%idB", kFullGain - mg);
  listmsgfiles(msgfiles, store);
  morsewind();
}

}  // namespace dos::program
