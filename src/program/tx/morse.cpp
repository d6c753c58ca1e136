#include "program/tx/morse.h"

#include "program/card/fm.h"
#include "program/include/constants.h"
#include "dos/pc.h"
#include "program/station/station.h"
#include "program/tx/keyer.h"

namespace dos::program {

// Per character: the pattern; index, code, character and what is sent in the comment.
const int8_t letts[kMorseCodes] = {
    0x33,  //  0  0x2C  ,  --..--
    0x00,  //  1  0x2D  -  (nothing)
    0x15,  //  2  0x2E  .  .-.-.-
    0x12,  //  3  0x2F  /  -..-.
    0x1F,  //  4  0x30  0  -----
    0x0F,  //  5  0x31  1  .----
    0x07,  //  6  0x32  2  ..---
    0x03,  //  7  0x33  3  ...--
    0x01,  //  8  0x34  4  ....-
    0x00,  //  9  0x35  5  .....
    0x10,  // 10  0x36  6  -....
    0x18,  // 11  0x37  7  --...
    0x1C,  // 12  0x38  8  ---..
    0x1E,  // 13  0x39  9  ----.
    0x05,  // 14  0x3A  :  ...-.-
    0x0A,  // 15  0x3B  ;  .-.-.
    0x21,  // 16  0x3C  <  -....-
    0x11,  // 17  0x3D  =  -...-
    0x16,  // 18  0x3E  >  .-.--.
    0x0C,  // 19  0x3F  ?  ..--..
    0x00,  // 20  0x40  @  (nothing)
    0x01,  // 21  0x41  A  .-
    0x08,  // 22  0x42  B  -...
    0x0A,  // 23  0x43  C  -.-.
    0x04,  // 24  0x44  D  -..
    0x00,  // 25  0x45  E  .
    0x02,  // 26  0x46  F  ..-.
    0x06,  // 27  0x47  G  --.
    0x00,  // 28  0x48  H  ....
    0x00,  // 29  0x49  I  ..
    0x07,  // 30  0x4A  J  .---
    0x05,  // 31  0x4B  K  -.-
    0x04,  // 32  0x4C  L  .-..
    0x03,  // 33  0x4D  M  --
    0x02,  // 34  0x4E  N  -.
    0x07,  // 35  0x4F  O  ---
    0x06,  // 36  0x50  P  .--.
    0x0D,  // 37  0x51  Q  --.-
    0x02,  // 38  0x52  R  .-.
    0x00,  // 39  0x53  S  ...
    0x01,  // 40  0x54  T  -
    0x01,  // 41  0x55  U  ..-
    0x01,  // 42  0x56  V  ...-
    0x03,  // 43  0x57  W  .--
    0x09,  // 44  0x58  X  -..-
    0x0B,  // 45  0x59  Y  -.--
    0x0C,  // 46  0x5A  Z  --..
};

const int16_t length[kMorseCodes] = {
    6, 0, 6, 5,                    // , - . /
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5,  // 0 .. 9
    6, 5, 6, 5, 6, 6, 0,           // : ; < = > ? @
    2, 4, 4, 3, 1, 4, 3, 4, 2,     // A B C D E F G H I
    4, 3, 4, 2, 2, 3, 4, 4, 3,     // J K L M N O P Q R
    3, 1, 3, 4, 3, 4, 4, 4,        // S T U V W X Y Z
};

namespace {

constexpr char kPrefix[] = "DE ";

int add_step(cwstep* steps, int count, int max_steps, bool tone, int ms) {
  if (count < max_steps) steps[count++] = cwstep{tone, ms};
  return count;
}

}  // namespace

int cwschedule(const char* text, cwstep* steps, int max_steps) {
  int count = 0;
  for (int i = 0; i < kCwTextMax && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == kSpace) {
      count = add_step(steps, count, max_steps, false, kWordGapMs);
      continue;
    }
    // Outside the tables (lower case, '!', '[', codes above 0x7F...): no element, so the
    // tables are never indexed with it; only the character gap is kept.
    if (c >= kMorseFirstCode && c < kMorseFirstCode + kMorseCodes) {
      const int index = c - kMorseFirstCode;
      for (int k = length[index]; k >= 1; --k) {
        const bool dash = (letts[index] >> (k - 1)) & 1;
        count = add_step(steps, count, max_steps, true, dash ? kDashMs : kDotMs);
        count = add_step(steps, count, max_steps, false, kElementGapMs);
      }
    }
    count = add_step(steps, count, max_steps, false, kCharacterGapMs);
  }
  return count;
}

void cwid() {
  RESETTIMER();

  char text[kCwTextMax + 2] = {};
  int n = 0;
  for (const char* p = kPrefix; *p; ++p) text[n++] = *p;
  // The call sign from the station file is not checked; take at most its 9 characters.
  for (int i = 0; i < kCallsignSize - 1 && callsign[i] != '\0'; ++i) text[n++] = callsign[i];

  cwstep steps[kCwStepsMax];
  const int count = cwschedule(text, steps, kCwStepsMax);
  for (int i = 0; i < count; ++i) {
    if (steps[i].tone) {
      // Every element starts the tone afresh, even when the keyer left it sounding.
      FM_PLAY_TONE(kToneChannel, kToneHz, kToneVolume);
      delay(static_cast<unsigned>(steps[i].ms));
      FM_STOP_TONE(kToneChannel);
    } else {
      delay(static_cast<unsigned>(steps[i].ms));
    }
  }

  // The tone is off: the keyer must switch it on again at its next on pixel.
  tone_on = 0;
  GRABTIMER();
  SETTIMERHANDLER(kTimerChannel, kTimerRate, txsampler);
}

}  // namespace dos::program
