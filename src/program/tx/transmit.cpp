#include "program/tx/transmit.h"

#include <cstdint>
#include <cstring>

#include "program/card/dsp.h"
#include "program/card/fm.h"
#include "program/card/sampler.h"
#include "program/include/constants.h"
#include "program/include/pword.h"
#include "program/include/typeahead.h"
#include "dos/pc.h"
#include "program/station/station.h"
#include "program/tx/keyer.h"
#include "program/tx/morse.h"
#include "program/tx/msgfiles.h"
#include "program/tx/tuneup.h"
#include "program/tx/txscreen.h"

namespace dos::program {

char pword[kPwordSize];

namespace {

// The serial port whose RTS line keys the transmitter. Modem control register, base + 4:
//
//   bit  7 6 5   4          3      2      1     0
//        0 0 0   loop-back  OUT2   OUT1   RTS   DTR
//
// Only RTS is changed, by read-modify-write; nothing else of the UART is touched.
constexpr int kCom1 = 0;
constexpr int kCom2 = 1;
constexpr unsigned kCom1Mcr = 0x3F8 + 4;
constexpr unsigned kCom2Mcr = 0x2F8 + 4;
constexpr unsigned char kRtsBit = 0x02;

// Keys compared by their low byte (the ASCII code): every Esc and Backspace variant counts.
constexpr int kAsciiEsc = 0x1B;
constexpr int kFirstTyped = 0x20;
constexpr int kLastTyped = 0x7E;

unsigned mcr_port() {
  switch (comp) {
    case kCom1:
      return kCom1Mcr;
    case kCom2:
      return kCom2Mcr;
    default:
      return 0;  // keyed by other means
  }
}

void keyline(bool keyed) {
  const unsigned port = mcr_port();
  if (port == 0) return;
  const unsigned char mcr = inp(port);
  outp(port, keyed ? static_cast<unsigned char>(mcr | kRtsBit)
                   : static_cast<unsigned char>(mcr & ~kRtsBit));
}

void echo() {
  clrscr();
  gotoxy(1, 1);
  printf("%s", pword);
}

// Applies the key table to one key code, every test in turn on the same code. True when the
// key ends the batch (a backspace).
bool txkey(int c, int& finish, int& mg, msgnames& msgfiles) {
  const int ascii = c & 0xFF;
  if (c == kKeyF6) {
    std::memset(pword, 0, sizeof pword);
    clrscr();
  }
  if (c == kKeyF2) sendmsgfile(msgfiles);
  if (c == kKeyF5) cwid();
  if (ascii == kAsciiEsc) finish = 1;
  if (c == kKeyF3) tuneup(mg, msgfiles);
  const std::size_t n = std::strlen(pword);
  if (ascii == kAsciiBackspace) {
    // Only what has not left the buffer can be taken back.
    if (n > 0) {
      pword[n - 1] = '\0';
      echo();
    }
    return true;
  }
  if (n < kPwordMax && ascii >= kFirstTyped && ascii <= kLastTyped) {
    pword[n] = static_cast<char>(ascii);
    pword[n + 1] = '\0';
    echo();
  }
  return false;
}

// At most one character leaves the buffer per pass, and only when the keyer is about to run
// out; without text (or once Esc is taken) a space keeps the transmission going.
void sendstep(int finish) {
  if (!queuelow()) return;
  if (pword[0] != '\0' && finish != 1) {
    transchar(static_cast<unsigned char>(pword[0]));
    std::memmove(pword, pword + 1, std::strlen(pword));
    clrscr();
    printf("%s", pword);
  } else {
    transchar(kSpace);
  }
}

}  // namespace

void hellschtx() {
  int finish = 0;
  int mg = 0;
  msgnames msgfiles = {};
  int c = 0;

  // The keyer replaces the receive sampler; its counters are armed while no handler runs.
  RESETTIMER();
  arm_keyer_counters();
  GRABTIMER();
  SETTIMERHANDLER(kTimerChannel, kTimerRate, txsampler);

  keyline(true);

  // What was typed on the receive screen goes out first.
  std::memset(pword, 0, sizeof pword);
  if (tacount > 0) {
    for (int i = 0; i < kPwordMax && type_ahead[i] != '\0'; ++i) pword[i] = type_ahead[i];
    tacount = 0;
    std::memset(type_ahead, 0, kTypeAheadSize);
  }

  drawtxscreen(kEntryHelp, mg, msgfiles, true);

  for (;;) {
    if (bioskey(1)) {
      do {
        c = bioskey(0);
        if (txkey(c, finish, mg, msgfiles)) break;
      } while (kbhit());
    }
    sendstep(finish);
    if (finish != 0) break;
  }

  keyline(false);
  window(1, 1, 80, 25);
  textbackground(kBlack);
  textcolor(kLightGrey);
  clrscr();
  // The keyer goes first, so that nothing keys the tone again after it is stopped. Pixels
  // still queued are dropped.
  RESETTIMER();
  FM_STOP_TONE(kToneChannel);
  emptyring();
  GRABTIMER();
  SETTIMERHANDLER(kTimerChannel, kTimerRate, rxsampler);
}

}  // namespace dos::program
