// The PC services the program is written against: I/O ports, the timer kit, the graphics and
// console libraries, the BIOS keyboard and video services, DOS files, delay and exit. The
// program lives in dos::program, so an unqualified call such as printf() or getch() finds these
// declarations before the C library's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos {

// ---- I/O ports ------------------------------------------------------------------------------
unsigned char inp(unsigned port);
void outp(unsigned port, unsigned char value);

// ---- Timer kit --------------------------------------------------------------------------------
// Handlers are called from the timer "interrupt" with the machine's interrupt lock held.
using TimerHandler = void (*)();
void GRABTIMER();
int SETTIMERHANDLER(int Channel, int Rate, TimerHandler Handler);
void RESETTIMER();

// ---- Runtime ----------------------------------------------------------------------------------
// exit() unwinds the program's thread back to the machine, which then runs the routines
// registered with atexit() (last registered first).
[[noreturn]] void exit(int code);
int atexit(void (*routine)());
// Blocks for that many milliseconds of machine time.
void delay(unsigned milliseconds);

// Lets machine time pass while the program waits for something a timer handler or a key will
// bring: one timer tick, or until a key arrives, whichever comes first. Never spins on the host.
void idle();

// ---- BIOS keyboard ----------------------------------------------------------------------------
// bioskey(0): waits for and takes a key (scan code * 256 + ASCII). bioskey(1): the waiting key
// without taking it, 0 when none. bioskey(2): shift flags (always 0 here).
int bioskey(int cmd);
int kbhit();
// Takes one key's ASCII code without echo; an extended key gives 0 first and its scan code on
// the next call, as the DOS runtime does. When the input has ended it returns at once with 0.
int getch();

// ---- BIOS video, int 10h ----------------------------------------------------------------------
union REGS {
  struct {
    uint16_t ax, bx, cx, dx, si, di, cflag;
  } x;
  struct {
    uint8_t al, ah, bl, bh, cl, ch, dl, dh;
  } h;
};
// Only interrupt 0x10 is served: AX=0x1010 sets colour register BX to (DH, CH, CL), each 0..63.
int int86(int intno, REGS* in, REGS* out);

// ---- Graphics library (640x480, 16 colours) ----------------------------------------------------
constexpr int VGA = 9;
constexpr int VGAHI = 2;
constexpr int grOk = 0;
constexpr int grNotDetected = -2;
constexpr int MAXCOLORS = 15;

struct palettetype {
  unsigned char size;
  signed char colors[MAXCOLORS + 1];
};

void initgraph(int* graphdriver, int* graphmode, const char* pathtodriver);
int graphresult();
void closegraph();
void getpalette(palettetype* palette);
void setallpalette(const palettetype* palette);
void setpalette(int colornum, int color);
void setcolor(int color);
void outtextxy(int x, int y, const char* text);
void putpixel(int x, int y, int color);
// Fills the rectangle (corners included) with the background colour 0.
void clearrect(int left, int top, int right, int bottom);
void getimage(int left, int top, int right, int bottom, void* bitmap);
void putimage(int left, int top, const void* bitmap, int op);
constexpr int COPY_PUT = 0;
void moveto(int x, int y);
int getx();
int gety();

// ---- Console library (the 80x25 text screen) ---------------------------------------------------
void clrscr();
void gotoxy(int x, int y);  // column and row, counted from 1, inside the current window
void window(int left, int top, int right, int bottom);
void textcolor(int color);
void textbackground(int color);
// Goes to the text screen at the cursor, in the current colours, inside the window.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reads the next blank-delimited word typed at the console. Lines are typed with echo and can
// be corrected with Backspace until Enter; words left on a line wait for the next read.
// Stores at most size - 1 characters and a NUL. Returns the length of the whole word (which may
// be size or more: then the word was too long and only its start is stored), or -1 when the
// input has ended before a word was complete.
int read_word(char* word, std::size_t size);

// scanf with "%s" into a character array: bounded by the array. Returns 1 when a word that fits
// was stored, 0 when the word was longer than the array holds (the array then holds ""), and
// -1 (EOF) at the end of the input.
template <std::size_t N>
int scanf(const char* /*format: "%s"*/, char (&word)[N]) {
  int length = read_word(word, N);
  if (length < 0) return -1;
  if (static_cast<std::size_t>(length) >= N) {
    word[0] = '\0';
    return 0;
  }
  return 1;
}

// ---- DOS files --------------------------------------------------------------------------------
// access(name, 0): 0 when the file exists in the current directory, else -1.
int access(const char* path, int mode);

struct ffblk {
  char ff_name[256];
  long ff_fsize;
};
constexpr int FA_NORMAL = 0;
// Regular files of the current directory whose names match the pattern ("*.msg" matches any
// name ending in .msg, in any case), in name order.
int findfirst(const char* pattern, ffblk* block, int attrib);
int findnext(ffblk* block);

// Text files. The stream type is the machine's own; the program only passes it around.
// fopen takes "r" or "w" ("rt", "wt"): a regular file read, at most its first 64 KiB; a file
// written anew, which takes the name whole at fclose or not at all (fclose then returns EOF).
// dos/dos_files.h tells how.
struct FILE;
FILE* fopen(const char* path, const char* mode);
int fclose(FILE* stream);
int fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fgetc(FILE* stream);
// Skips white space (blanks, tabs, CR, LF) and reads the next word; then skips the white space
// after it. Same bounds and results as read_word.
int fread_word(FILE* stream, char* word, std::size_t size);

// fscanf with "%s\n" into a character array: 1 when a word that fits was stored, 0 when the word
// was too long (the array is left as it was), -1 at the end of the file.
template <std::size_t N>
int fscanf(FILE* stream, const char* /*format: "%s\n"*/, char (&word)[N]) {
  char buffer[N];
  int length = fread_word(stream, buffer, N);
  if (length < 0) return -1;
  if (static_cast<std::size_t>(length) >= N) return 0;
  for (std::size_t i = 0; i < N; ++i) word[i] = buffer[i];
  return 1;
}

}  // namespace dos
