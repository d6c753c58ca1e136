/* A stand-in for a serial port's modem lines on a pseudo-terminal, loaded with LD_PRELOAD.
 *
 * A pty has no RTS or DTR: the kernel answers the modem-line ioctls with ENOTTY. This library
 * takes those calls for every /dev/pts/N the process opens and keeps the two lines itself, as
 * the serial driver would: both go up when the tty is opened. Each change is appended to the
 * file named by FELDHELL_SHIM_LOG, one line per event:
 *
 *     open rts=1 dtr=1        the tty was opened (the driver raises both lines)
 *     bic rts=0 dtr=0         TIOCMBIC, TIOCMBIS, TIOCMSET: the state after the call
 *     close rts=0 dtr=0       the tty was closed, with the state it had
 *
 * FELDHELL_SHIM_ON_RTS makes the moment RTS first goes up the moment something ends the
 * process, to see that the lines are lowered on the way out:
 *     "kill N"   sends signal N to the process (taken by whichever thread waits for it)
 *     "raise N"  raises signal N in the calling thread, as a fault would
 *
 * Everything here is async-signal-safe: it is called from the program's signal handlers.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

enum { kMaxFd = 1024 };

static int tracked[kMaxFd];
static int lines[kMaxFd];
static int rts_seen;

static int (*real_open)(const char*, int, ...);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);

static void Resolve(void) {
  if (!real_open) real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  if (!real_close) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
}

static void Log(const char* event, int state) {
  const char* path = getenv("FELDHELL_SHIM_LOG");
  if (!path) return;
  char line[64];
  size_t n = 0;
  for (const char* p = event; *p && n < 40; ++p) line[n++] = *p;
  const char* rest = " rts=";
  for (const char* p = rest; *p; ++p) line[n++] = *p;
  line[n++] = (state & TIOCM_RTS) ? '1' : '0';
  rest = " dtr=";
  for (const char* p = rest; *p; ++p) line[n++] = *p;
  line[n++] = (state & TIOCM_DTR) ? '1' : '0';
  line[n++] = '\n';
  int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t wrote = write(fd, line, n);
  (void)wrote;
  real_close(fd);
}

static void OnRtsUp(void) {
  if (rts_seen) return;
  rts_seen = 1;
  const char* what = getenv("FELDHELL_SHIM_ON_RTS");
  if (!what) return;
  if (strncmp(what, "kill ", 5) == 0) kill(getpid(), atoi(what + 5));
  if (strncmp(what, "raise ", 6) == 0) raise(atoi(what + 6));
}

static int Track(const char* path, int fd) {
  if (fd >= 0 && fd < kMaxFd && strncmp(path, "/dev/pts/", 9) == 0) {
    tracked[fd] = 1;
    lines[fd] = TIOCM_RTS | TIOCM_DTR;
    Log("open", lines[fd]);
  }
  return fd;
}

static int OpenWith(const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) mode = va_arg(args, mode_t);
  Resolve();
  return Track(path, real_open(path, flags, mode));
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = OpenWith(path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  int fd = OpenWith(path, flags, args);
  va_end(args);
  return fd;
}

int close(int fd) {
  Resolve();
  if (fd >= 0 && fd < kMaxFd && tracked[fd]) {
    Log("close", lines[fd]);
    tracked[fd] = 0;
  }
  return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  Resolve();
  if (fd < 0 || fd >= kMaxFd || !tracked[fd]) return real_ioctl(fd, request, arg);
  int* bits = (int*)arg;
  int before = lines[fd];
  switch (request) {
    case TIOCMGET:
      *bits = lines[fd];
      return 0;
    case TIOCMBIS:
      lines[fd] |= *bits & (TIOCM_RTS | TIOCM_DTR);
      Log("bis", lines[fd]);
      break;
    case TIOCMBIC:
      lines[fd] &= ~*bits;
      Log("bic", lines[fd]);
      break;
    case TIOCMSET:
      lines[fd] = *bits & (TIOCM_RTS | TIOCM_DTR);
      Log("set", lines[fd]);
      break;
    default:
      return real_ioctl(fd, request, arg);
  }
  if (!(before & TIOCM_RTS) && (lines[fd] & TIOCM_RTS)) OnRtsUp();
  return 0;
}
