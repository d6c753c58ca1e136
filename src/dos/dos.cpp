// The runtime, BIOS and DOS services of the dos:: API that are not screen output: ports, the
// timer kit, the keyboard, delay, exit and files.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dos/dos_files.h"
#include "dos/dos_state.h"
#include "machine/machine.h"
#include "machine/regular_file.h"
#include "dos/pc.h"

namespace dos {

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
  if (State().pending_scan >= 0) return 1;
  uint16_t code = 0;
  Machine& m = Machine::Get();
  if (m.keyboard().Peek(code)) return 1;
  m.Idle();
  return m.keyboard().Peek(code) ? 1 : 0;
}

int getch() {
  int& pending_scan = State().pending_scan;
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

// A stream is read whole when it is opened, or written whole when it is closed: see
// dos/dos_files.h for why and how.
struct FILE {
  std::string path;  // as the program named it
  bool writing = false;
  // Reading: the file's bytes up to the cap, and the next one to hand out.
  std::string bytes;
  std::size_t next = 0;
  bool cut = false;  // the file goes on past the cap
  bool cut_noticed = false;
  // Writing: what the program has written (kept in `bytes`) goes to this new file, which then
  // takes the name.
  std::string temporary_path;
  int fd = -1;
};

namespace {

void (*save_step_hook)(SaveStep) = nullptr;

void Reached(SaveStep step) {
  if (save_step_hook) save_step_hook(step);
}

// The new file's name: hidden, in the same directory (a rename does not cross file systems),
// and never one the program looks for (not NAME, not *.msg).
constexpr const char* kTemporarySuffix = ".tmp";
// Names already taken are passed over; this many in a row means something else is wrong.
constexpr int kTemporaryAttempts = 16;

std::string RandomTag() {
  uint32_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<uint32_t> counter{0};
    value = static_cast<uint32_t>(::getpid()) * 2654435761u + counter++;
  }
  char tag[9];
  std::snprintf(tag, sizeof tag, "%08x", value);
  return tag;
}

// "dir/" of "dir/NAME", "" of "NAME".
std::string DirectoryPart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string Reason() { return std::strerror(errno); }

void FailedSave(const std::string& path, const std::string& reason) {
  Machine::Get().ReportError("cannot save " + path + " (" + reason + "): the file is left as it was");
}

FILE* OpenForReading(const char* path) {
  const auto refuse = [path] {
    Machine::Get().ReportError(std::string(path) + " is not a regular file: it is not read");
    errno = EINVAL;
    return nullptr;
  };
  const machine::RegularFile opened = machine::OpenRegularFile(path);
  using Problem = machine::RegularFile::Problem;
  // A missing file is the program's to tell about.
  if (opened.problem == Problem::kMissing) {
    errno = opened.error;
    return nullptr;
  }
  if (opened.problem == Problem::kDirectory || opened.problem == Problem::kNotRegular) return refuse();
  if (opened.problem == Problem::kSystem) {
    errno = opened.error;
    Machine::Get().ReportError(std::string("cannot read ") + path + ": " + Reason());
    return nullptr;
  }
  auto file = std::make_unique<FILE>();
  file->path = path;
  // One byte more than the cap tells whether the file goes on.
  const int error = machine::ReadUpTo(opened.fd, kMaxReadBytes + 1, &file->bytes);
  ::close(opened.fd);
  if (error != 0) {
    errno = error;
    Machine::Get().ReportError(std::string("cannot read ") + path + ": " + Reason());
    errno = EIO;
    return nullptr;
  }
  const std::size_t got = file->bytes.size();
  file->cut = got > kMaxReadBytes;
  file->bytes.resize(std::min(got, kMaxReadBytes));
  return file.release();
}

FILE* OpenForWriting(const char* path) {
  auto file = std::make_unique<FILE>();
  file->path = path;
  file->writing = true;
  const std::string directory = DirectoryPart(file->path);
  const std::string name = file->path.substr(directory.size());
  for (int attempt = 0; attempt < kTemporaryAttempts && file->fd < 0; ++attempt) {
    file->temporary_path = directory + "." + name + "." + RandomTag() + kTemporarySuffix;
    file->fd = ::open(file->temporary_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file->fd < 0 && errno != EEXIST) break;
  }
  if (file->fd < 0) {
    FailedSave(file->path, "cannot create a file beside it: " + Reason());
    return nullptr;
  }
  // The new file keeps the permissions of the file the name showed (through a link, the
  // link's target): a private file stays private.
  struct stat old;
  if (::stat(path, &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(file->fd, old.st_mode & 07777) != 0) {
    const std::string reason = Reason();
    ::close(file->fd);
    ::unlink(file->temporary_path.c_str());
    FailedSave(file->path, reason);
    return nullptr;
  }
  return file.release();
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The rename is only lasting once the directory has reached the disk too. A file system that
// cannot sync a directory still has the new file whole under its name, so a failure here is
// not a failed save.
void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int CloseWritten(FILE* file) {
  std::string failure;
  if (!WriteAll(file->fd, file->bytes)) {
    failure = Reason();
  } else if (::fsync(file->fd) != 0) {
    failure = Reason();
  }
  if (::close(file->fd) != 0 && failure.empty()) failure = Reason();
  file->fd = -1;
  if (failure.empty()) {
    Reached(SaveStep::kTemporaryWritten);
    if (::rename(file->temporary_path.c_str(), file->path.c_str()) != 0) failure = Reason();
  }
  if (!failure.empty()) {
    ::unlink(file->temporary_path.c_str());
    FailedSave(file->path, failure);
    return EOF;
  }
  Reached(SaveStep::kRenamed);
  SyncDirectory(DirectoryPart(file->path));
  return 0;
}

// The next byte read, or EOF at the end of what was read.
int NextByte(FILE* stream) {
  if (stream->writing) return EOF;
  if (stream->next < stream->bytes.size()) return static_cast<unsigned char>(stream->bytes[stream->next++]);
  if (stream->cut && !stream->cut_noticed) {
    stream->cut_noticed = true;
    Machine::Get().Say(stream->path + " is longer than " + std::to_string(kMaxReadBytes / 1024) +
                       " KiB: the rest of it is not read");
  }
  return EOF;
}

}  // namespace

namespace {
// Where a name the program opens is on the host: in the machine's directory for the program's
// files, unless it is absolute.
const std::string& FilesDir() {
  static const std::string kNone;
  const Machine* machine = Machine::Current();
  return machine != nullptr ? machine->options().files_dir : kNone;
}

std::string OnHost(const char* path) {
  const std::string& dir = FilesDir();
  if (dir.empty() || path[0] == '/') return path;
  return dir + "/" + path;
}
}  // namespace

int access(const char* path, int /*mode*/) { return ::access(OnHost(path).c_str(), F_OK) == 0 ? 0 : -1; }

FILE* fopen(const char* name, const char* mode) {
  const std::string on_host = OnHost(name);
  const char* path = on_host.c_str();
  // Text mode is the host's own: "wt" and "rt" are plain "w" and "r" here. The program only
  // reads a file or writes it anew.
  std::string host_mode;
  for (const char* p = mode; *p; ++p) {
    if (*p != 't' && *p != 'b') host_mode += *p;
  }
  if (host_mode == "r") return OpenForReading(path);
  if (host_mode == "w") return OpenForWriting(path);
  errno = EINVAL;
  return nullptr;
}

int fclose(FILE* stream) {
  if (!stream) return EOF;
  const int result = stream->writing ? CloseWritten(stream) : 0;
  delete stream;
  return result;
}

int fprintf(FILE* stream, const char* format, ...) {
  if (!stream->writing) {
    errno = EBADF;
    return -1;
  }
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length > 0) {
    const std::size_t start = stream->bytes.size();
    stream->bytes.resize(start + static_cast<std::size_t>(length) + 1);
    std::vsnprintf(stream->bytes.data() + start, static_cast<std::size_t>(length) + 1, format, args);
    stream->bytes.pop_back();  // the NUL
  }
  va_end(args);
  return length;
}

int fgetc(FILE* stream) { return NextByte(stream); }

int fread_word(FILE* stream, char* word, std::size_t size) {
  int c;
  do {
    c = NextByte(stream);
  } while (c != EOF && std::isspace(c));
  if (c == EOF) return -1;
  std::size_t length = 0;
  while (c != EOF && !std::isspace(c)) {
    if (length + 1 < size) word[length] = static_cast<char>(c);
    ++length;
    c = NextByte(stream);
  }
  if (size > 0) word[std::min(length, size - 1)] = '\0';
  // The "\n" of the format: skip the white space after the word.
  while (c != EOF && std::isspace(c)) c = NextByte(stream);
  if (c != EOF) --stream->next;
  return static_cast<int>(length);
}

// ---- Directory search --------------------------------------------------------------------------

namespace {
int hand_out(ffblk* block) {
  DosState& state = State();
  if (state.found_next >= state.found.size()) return -1;
  const auto& [name, size] = state.found[state.found_next++];
  std::snprintf(block->ff_name, sizeof block->ff_name, "%s", name.c_str());
  block->ff_fsize = size;
  return 0;
}
}  // namespace

int findfirst(const char* pattern, ffblk* block, int /*attrib*/) {
  DosState& state = State();
  std::vector<std::pair<std::string, long>>& found = state.found;
  found.clear();
  state.found_next = 0;
  const std::string& files_dir = FilesDir();
  const std::string directory = files_dir.empty() ? std::string(".") : files_dir;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const char* name = entry->d_name;
      if (::fnmatch(pattern, name, FNM_CASEFOLD) != 0) continue;
      struct stat info;
      if (::stat((directory + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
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

void SetSaveStepHook(void (*hook)(SaveStep step)) { save_step_hook = hook; }

}  // namespace dos
