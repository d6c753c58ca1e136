// The runtime, BIOS and DOS services of the pc:: API that are not screen output: ports, the
// timer kit, the keyboard, delay, exit and files.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/pc.h"

namespace pc {

using machine::Machine;

unsigned char inp(unsigned port) { return Machine::Get().ports().Read(static_cast<uint16_t>(port)); }

void outp(unsigned port, unsigned char value) {
  Machine::Get().ports().Write(static_cast<uint16_t>(port), value);
}

void GRABTIMER() { Machine::Get().GrabTimer(); }

int SETTIMERHANDLER(int Channel, int Rate, TimerHandler Handler) {
  return Machine::Get().SetTimerHandler(Channel, Rate, Handler);
}

void RESETTIMER() { Machine::Get().ResetTimer(); }

void exit(int code) { Machine::Get().Exit(code); }

int atexit(void (*routine)()) { return Machine::Get().AtExit(routine); }

void delay(unsigned milliseconds) { Machine::Get().DelayMicros(uint64_t{milliseconds} * 1000); }

void idle() { Machine::Get().Idle(); }

// ---- Keyboard --------------------------------------------------------------------------------

namespace {
// getch() hands out an extended key in two calls: 0, then its scan code.
int pending_scan = -1;
}  // namespace

int bioskey(int cmd) {
  Machine& m = Machine::Get();
  uint16_t code = 0;
  switch (cmd) {
    case 0:
      while (!m.keyboard().Pop(code)) {
        if (m.InputEnded()) return 0;
        m.Idle();
      }
      return code;
    case 1:
      if (m.keyboard().Peek(code)) return code;
      // A poll that finds nothing lets time pass, so that polling loops never spin.
      m.Idle();
      return m.keyboard().Peek(code) ? code : 0;
    default:
      return 0;
  }
}

int kbhit() {
  if (pending_scan >= 0) return 1;
  uint16_t code = 0;
  Machine& m = Machine::Get();
  if (m.keyboard().Peek(code)) return 1;
  m.Idle();
  return m.keyboard().Peek(code) ? 1 : 0;
}

int getch() {
  if (pending_scan >= 0) {
    int scan = pending_scan;
    pending_scan = -1;
    return scan;
  }
  int code = bioskey(0);
  if (code == 0) return 0;  // the input has ended
  int ascii = code & 0xFF;
  if (ascii == 0 || ascii == 0xE0) {
    pending_scan = (code >> 8) & 0xFF;
    return 0;
  }
  return ascii;
}

// ---- Files -----------------------------------------------------------------------------------

struct FILE {
  std::FILE* stream;
};

int access(const char* path, int /*mode*/) { return ::access(path, F_OK) == 0 ? 0 : -1; }

FILE* fopen(const char* path, const char* mode) {
  // Text mode is the host's own: "wt" and "rt" are plain "w" and "r" here.
  std::string host_mode;
  for (const char* p = mode; *p; ++p) {
    if (*p != 't') host_mode += *p;
  }
  std::FILE* stream = std::fopen(path, host_mode.c_str());
  if (!stream) return nullptr;
  return new FILE{stream};
}

int fclose(FILE* stream) {
  if (!stream) return -1;
  int result = std::fclose(stream->stream);
  delete stream;
  return result;
}

int fprintf(FILE* stream, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = std::vfprintf(stream->stream, format, args);
  va_end(args);
  return result;
}

int fgetc(FILE* stream) { return std::fgetc(stream->stream); }

int fread_word(FILE* stream, char* word, std::size_t size) {
  int c;
  do {
    c = std::fgetc(stream->stream);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return -1;
  std::size_t length = 0;
  while (c != EOF && !std::isspace(c)) {
    if (length + 1 < size) word[length] = static_cast<char>(c);
    ++length;
    c = std::fgetc(stream->stream);
  }
  if (size > 0) word[std::min(length, size - 1)] = '\0';
  // The "\n" of the format: skip the white space after the word.
  while (c != EOF && std::isspace(c)) c = std::fgetc(stream->stream);
  if (c != EOF) std::ungetc(c, stream->stream);
  return static_cast<int>(length);
}

// ---- Directory search --------------------------------------------------------------------------

namespace {
// The names found by the last findfirst, in name order, and the next one to hand out.
std::vector<std::pair<std::string, long>> found;
std::size_t found_next = 0;

int hand_out(ffblk* block) {
  if (found_next >= found.size()) return -1;
  const auto& [name, size] = found[found_next++];
  std::snprintf(block->ff_name, sizeof block->ff_name, "%s", name.c_str());
  block->ff_fsize = size;
  return 0;
}
}  // namespace

int findfirst(const char* pattern, ffblk* block, int /*attrib*/) {
  found.clear();
  found_next = 0;
  if (DIR* dir = ::opendir(".")) {
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (::fnmatch(pattern, name, FNM_CASEFOLD) != 0) continue;
      struct stat info;
      if (::stat(name, &info) != 0 || !S_ISREG(info.st_mode)) continue;
      // A name that does not fit the block could not be opened again by it.
      if (std::string(name).size() >= sizeof block->ff_name) continue;
      found.emplace_back(name, static_cast<long>(info.st_size));
    }
    ::closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return hand_out(block);
}

int findnext(ffblk* block) { return hand_out(block); }

}  // namespace pc
