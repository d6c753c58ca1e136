#include "program/station/station.h"

#include <cctype>
#include <cstring>

#include "dos/pc.h"

namespace dos::program {

char callsign[kCallsignSize] = "X";
char txmech[kTxmechSize] = "NONE";
// No port until the file has been read: a station file that can be neither written nor read
// must not key a transmitter on COM1.
int comp = kComNone;

namespace {
constexpr const char* kFileName = "CALLSIGN.TXT";
constexpr const char* kNoCallsign = "X";

void cannot_open() {
  printf("Cannot open file CALLSIGN.TXT\n");
  printf("Press any key to return   :");
  getch();
}
}  // namespace

void getcs() {
  FILE* in = fopen(kFileName, "rt");
  if (!in) {
    cannot_open();
    return;
  }
  // A word too long for its field is not taken: the field keeps its value.
  fscanf(in, "%s\n", callsign);
  fscanf(in, "%s\n", txmech);
  if (std::strcmp(txmech, "COM1") == 0) {
    comp = 0;
  } else if (std::strcmp(txmech, "COM2") == 0) {
    comp = 1;
  } else {
    comp = kComNone;
  }
  fclose(in);
}

void savecs() {
  FILE* out = fopen(kFileName, "wt");
  if (!out) {
    cannot_open();
    return;
  }
  fprintf(out, "%s\n", callsign);
  fprintf(out, "%s\n", txmech);
  fclose(out);
  getcs();
}

bool validcs(char* entry) {
  for (std::size_t i = 0; i < std::strlen(entry); ++i) {
    entry[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[i])));
    unsigned char c = static_cast<unsigned char>(entry[i]);
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '/';
    if (!ok) return false;
  }
  return true;
}

void station_startup() {
  if (access(kFileName, 0) != 0) {
    savecs();
  } else {
    getcs();
  }
  if (std::strcmp(callsign, kNoCallsign) != 0) return;

  for (;;) {
    clrscr();
    gotoxy(10, 20);
    printf("Input Call Sign (figs, Lets or '/')     :");
    // An entry longer than the field is rejected like any other invalid entry.
    int got = scanf("%s", callsign);
    if (got < 0) {
      printf("\nNo call sign was entered: the input has ended.\n");
      exit(1);
    }
    if (got == 1 && validcs(callsign)) break;
  }
  savecs();
}

}  // namespace dos::program
