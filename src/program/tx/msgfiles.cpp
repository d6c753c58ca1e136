#include "program/tx/msgfiles.h"

#include <cstdio>
#include <cstring>

#include "dos/pc.h"
#include "program/tx/keyer.h"

namespace dos::program {

namespace {

constexpr char kPattern[] = "*.msg";

// The directory search's record.
dos::ffblk ffblk;

// Takes one key whole: an extended key comes from getch() as 0 and then its scan code, and a
// half left behind would look like a waiting key to kbhit() later on.
int takekey() {
  const int key = getch();
  if (key == 0) getch();
  return key;
}

}  // namespace

int msgsearch(msgnames& names) {
  std::memset(names, 0, sizeof names);
  int count = 0;
  for (int done = findfirst(kPattern, &ffblk, FA_NORMAL); done == 0 && count < kMsgFiles;
       done = findnext(&ffblk)) {
    if (std::strlen(ffblk.ff_name) >= static_cast<std::size_t>(kMsgNameSize)) continue;
    std::strcpy(names[count], ffblk.ff_name);
    ++count;
  }
  return count;
}

int listmsgfiles(msgnames& msgfiles, bool store) {
  msgnames found;
  const int count = msgsearch(found);
  if (count == 0) {
    printf("\n\n There are No .MSG files available \n\n:");
  } else {
    printf("\n\n.MSG files available :\n\n");
    for (int k = 1; k <= count; ++k) printf("%i %s\n", k, found[k - 1]);
  }
  if (store) std::memcpy(msgfiles, found, sizeof found);
  return count;
}

bool appendmsgfile(const char* name, char* buffer) {
  FILE* in = fopen(name, "rt");
  if (!in) return false;
  std::size_t n = std::strlen(buffer);
  while (n < static_cast<std::size_t>(kPwordMax)) {
    const int c = fgetc(in);
    if (c == EOF) break;
    if (c == '\0') continue;
    buffer[n] = static_cast<char>(c);
    ++n;
    buffer[n] = '\0';
  }
  fclose(in);
  return true;
}

void sendmsgfile(const msgnames& msgfiles) {
  // The receiving station sees blank columns while the operator picks the file.
  while (!kbhit()) {
    if (queuelow()) transchar(kSpace);
  }
  const int k = takekey() - '0';
  if (k < 1 || k > kMsgFiles || msgfiles[k - 1][0] == '\0') return;
  const char* name = msgfiles[k - 1];
  if (!appendmsgfile(name, pword)) {
    // The console's printf has no "%." conversion; the characters stand as they are.
    printf("Cannot open file %s%%.TXT\n", name);
    printf("Press any key to continue  :");
    takekey();
  }
}

}  // namespace dos::program
