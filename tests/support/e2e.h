// Runs the whole program, as a user would from the command line (headless, or in a window on
// SDL's off-screen driver), in a directory of its own, and reads back what it left: exit code,
// output, snapshots, traces.
#pragma once

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "program/tx/font.h"

namespace e2e {

namespace fs = std::filesystem;

struct Result {
  int code = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the largest resident memory the process had
};

// What a run's process is held to, set in the child before the program starts; 0 is no limit.
struct Limits {
  // A run that spins is ended by SIGXCPU after this much CPU time, rather than hanging the suite.
  rlim_t cpu_s = 0;
  rlim_t address_space_bytes = 0;
  // A file written past this size fails with EFBIG (SIGXFSZ is ignored), as on a full disk.
  rlim_t file_bytes = 0;
  // Standard output a pipe whose reader has gone, as after `| head`: writes to it fail with
  // EPIPE (SIGPIPE is ignored).
  bool stdout_reader_gone = false;
  // Anything else, in the child just before it becomes feldhell (its output already redirected).
  std::function<void()> in_child;
};

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What `fd` gives until its end, or (non-blocking) until nothing more is there now.
inline std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

inline void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh working directory per test, removed afterwards.
class Dir {
 public:
  Dir() {
    char pattern[] = "/tmp/feldhell-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Starts feldhell with the arguments in `dir`, standard input from /dev/null, its output to
// files there; returns its pid. `env` changes the environment it gets: "NAME=VALUE" sets a
// variable, a bare "NAME" removes it. `limits` holds it in.
inline pid_t Start(const Dir& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const Limits& limits = {}) {
  fs::path out = dir / ".stdout", err = dir / ".stderr";
  int gone[2] = {-1, -1};
  if (limits.stdout_reader_gone) {
    if (pipe(gone) != 0) return -1;
    close(gone[0]);
    std::error_code ec;
    fs::remove(out, ec);
  }
  pid_t pid = fork();
  if (pid == 0) {
    const auto limit = [](int resource, rlim_t value) {
      if (value == 0) return;
      const rlimit r{value, value};
      if (setrlimit(resource, &r) != 0) _exit(126);
    };
    limit(RLIMIT_CPU, limits.cpu_s);
    limit(RLIMIT_AS, limits.address_space_bytes);
    limit(RLIMIT_FSIZE, limits.file_bytes);
    // An ignored signal stays ignored in the program that exec starts.
    if (limits.file_bytes != 0) signal(SIGXFSZ, SIG_IGN);
    if (limits.stdout_reader_gone) signal(SIGPIPE, SIG_IGN);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    for (const std::string& entry : env) {
      const std::size_t equals = entry.find('=');
      if (equals == std::string::npos) {
        unsetenv(entry.c_str());
      } else {
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
      }
    }
    std::freopen("/dev/null", "r", stdin);
    if (limits.stdout_reader_gone) {
      dup2(gone[1], STDOUT_FILENO);
    } else {
      std::freopen(out.c_str(), "w", stdout);
    }
    std::freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    std::string binary = FELDHELL_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (limits.in_child) limits.in_child();
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  if (limits.stdout_reader_gone) close(gone[1]);
  return pid;
}

// Waits for a run Start began to end, and reads what it said.
inline Result Finish(const Dir& dir, pid_t pid) {
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(dir / ".stdout");
  r.err = ReadFile(dir / ".stderr");
  r.max_rss_kb = usage.ru_maxrss;
  return r;
}

// As Finish, for a run that may hang: one still going after `seconds` is killed (SIGKILL,
// which no handler of its own can turn into a clean end), and its code is 128 + SIGKILL.
inline Result FinishWithin(const Dir& dir, pid_t pid, int seconds) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    if (poll(&ended, 1, seconds * 1000) == 0) kill(pid, SIGKILL);
    close(fd);
  }
  return Finish(dir, pid);
}

// Runs feldhell to its end, as Start and Finish.
inline Result Run(const Dir& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, const Limits& limits = {}) {
  return Finish(dir, Start(dir, args, env, limits));
}

struct Png {
  int width = 0;
  int height = 0;
  bool indexed = false;
  std::vector<uint8_t> pixels;  // one byte per pixel: the colour index
  std::vector<std::array<uint8_t, 3>> palette;
  uint8_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Opens a PNG, reads its header and hands libpng's two structures to `read`, which reads the
// image into what it returns. A file that cannot be read (or fails part-way) gives T{}.
template <typename T, typename Read>
T ReadPngWith(const fs::path& path, Read read) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return T{};
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    std::fclose(f);
    return T{};
  }
  png_init_io(p, f);
  png_read_info(p, info);
  T result = read(p, info);
  png_destroy_read_struct(&p, &info, nullptr);
  std::fclose(f);
  return result;
}

inline Png ReadPng(const fs::path& path) {
  return ReadPngWith<Png>(path, [](png_structp p, png_infop info) {
    Png png;
    png.width = static_cast<int>(png_get_image_width(p, info));
    png.height = static_cast<int>(png_get_image_height(p, info));
    png.indexed = png_get_color_type(p, info) == PNG_COLOR_TYPE_PALETTE &&
                  png_get_bit_depth(p, info) == 8;
    png_colorp colours = nullptr;
    int count = 0;
    if (png_get_PLTE(p, info, &colours, &count)) {
      for (int i = 0; i < count; ++i) png.palette.push_back({colours[i].red, colours[i].green, colours[i].blue});
    }
    png.pixels.resize(static_cast<std::size_t>(png.width) * png.height);
    std::vector<png_bytep> rows(png.height);
    for (int y = 0; y < png.height; ++y) rows[y] = png.pixels.data() + static_cast<std::size_t>(y) * png.width;
    png_read_image(p, rows.data());
    return png;
  });
}

// Any PNG as 8-bit red, green, blue: palettes looked up, alpha dropped, 16-bit cut to 8.
struct RgbPng {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes a pixel, top row first
  std::array<uint8_t, 3> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline RgbPng ReadRgbPng(const fs::path& path) {
  return ReadPngWith<RgbPng>(path, [](png_structp p, png_infop info) {
    png_set_expand(p);
    png_set_strip_16(p);
    png_set_strip_alpha(p);
    png_set_gray_to_rgb(p);
    png_read_update_info(p, info);
    RgbPng png;
    png.width = static_cast<int>(png_get_image_width(p, info));
    png.height = static_cast<int>(png_get_image_height(p, info));
    if (png_get_rowbytes(p, info) != static_cast<std::size_t>(png.width) * 3) return RgbPng{};
    png.rgb.resize(static_cast<std::size_t>(png.width) * png.height * 3);
    std::vector<png_bytep> rows(png.height);
    for (int y = 0; y < png.height; ++y) rows[y] = png.rgb.data() + static_cast<std::size_t>(y) * png.width * 3;
    png_read_image(p, rows.data());
    return png;
  });
}

// The receiver's own rate, ticks of 487 timer clocks.
constexpr double kTickRate = 1193181.0 / 487.0;

// An 8-bit unsigned mono WAV at 2450 Hz: what the sampler takes byte for byte.
inline void WriteWav8(const fs::path& path, const std::vector<uint8_t>& samples) {
  SF_INFO info{};
  info.samplerate = 2450;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<short> s(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) s[i] = static_cast<short>((samples[i] - 128) * 256);
  sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size()));
  sf_close(f);
}

// Quiet noise in any format libsndfile writes (a fixed pseudo-random sequence): the receiver
// paints it white, and it compresses no better at the end of a file than at its start, so a
// FLAC cut at a fraction of its bytes keeps about that fraction of its sound. False when the
// file could not be written.
inline bool WriteNoise(const fs::path& path, int format, int rate, int channels, std::size_t frames) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) return false;
  std::vector<short> samples(frames * static_cast<std::size_t>(channels));
  uint32_t state = 12345;
  for (short& v : samples) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<short>(static_cast<int>(state >> 24) - 128);
  }
  const bool whole = sf_write_short(file, samples.data(), static_cast<sf_count_t>(samples.size())) ==
                     static_cast<sf_count_t>(samples.size());
  return sf_close(file) == 0 && whole;
}

// A steady tone at the tick rate, amplitude in 8-bit steps around mid-scale.
inline std::vector<uint8_t> Tone(double hz, double seconds, double amplitude) {
  std::size_t n = static_cast<std::size_t>(seconds * kTickRate);
  std::vector<uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<uint8_t>(std::lround(128 + amplitude * std::sin(2 * M_PI * hz * i / kTickRate)));
  }
  return s;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// The pixels the rasteriser makes of a text at normal speed: columns bottom row first.
inline std::vector<int> TextPixels(const std::string& text) {
  std::vector<int> pixels;
  for (unsigned char c : text) {
    if (c == ' ') {
      pixels.insert(pixels.end(), 70, 0);
      continue;
    }
    const dos::program::letel& glyph = dos::program::lets[c - 0x21];
    for (int k = 0; k < glyph.ncols; ++k) {
      for (int row = 0; row < 14; ++row) pixels.push_back((glyph.el[k] >> row) & 1);
    }
  }
  return pixels;
}

// Rising zero crossings, interpolated, give the frequency of 48 kHz samples over a stretch.
inline double MeasuredHz(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
  double first = -1;
  double last = -1;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      const double t = (i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  return crossings < 2 ? 0 : (crossings - 1) * 48000.0 / (last - first);
}

// The slave side of a fresh pseudo-terminal, open on our side for as long as it lives: it
// stands in for a serial port.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  std::string path_;
};

inline int Peak(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
  int peak = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) peak = std::max(peak, std::abs(int{s[i]}));
  return peak;
}

inline double Rms(const std::vector<int16_t>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

// The mean magnitude over a sliding window of `window` samples; `peak` gets its largest value.
inline std::vector<float> Envelope(const std::vector<float>& samples, int window, float* peak) {
  std::vector<float> envelope(samples.size());
  *peak = 0;
  double sum = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sum += std::fabs(samples[i]);
    if (i >= static_cast<std::size_t>(window)) sum -= std::fabs(samples[i - window]);
    envelope[i] = static_cast<float>(sum / window);
    *peak = std::max(*peak, envelope[i]);
  }
  return envelope;
}

// 48 kHz (or any rate) mono audio as floats, through libsndfile: 16-bit PCM when written.
inline void WriteMonoWav(const fs::path& path, const std::vector<float>& samples, int rate) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(f);
}

// The samples of a mono file and its rate; empty when it cannot be read or is not mono.
inline std::vector<float> ReadMonoWav(const fs::path& path, int* rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f || info.channels != 1) {
    if (f) sf_close(f);
    return {};
  }
  std::vector<float> samples(static_cast<std::size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  *rate = info.samplerate;
  return samples;
}

}  // namespace e2e
