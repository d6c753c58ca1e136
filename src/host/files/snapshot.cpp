// Screen snapshots. The PNG keeps the colour indices as its pixel values and the colours they
// show as its palette, so a test can check both what was drawn and how it looked. Pictures
// that are no longer indices (the window's, scaled) are saved as plain RGB.

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "host/files/snapshot.h"

#include "host/files/replacing_file.h"

#include "machine/outputs_underway.h"
#include "machine/vga.h"

namespace host {
namespace {

// libpng reports errors through longjmp; the message is kept for the caller.
struct PngErrors {
  std::string message;
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  errors->message = message;
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// What libpng is given: rows of 8-bit colour indices with their palette, or of 8-bit RGB.
struct PngImage {
  int width = 0;
  int height = 0;
  int bytes_per_pixel = 1;
  const uint8_t* pixels = nullptr;  // rows of width * bytes_per_pixel bytes, top row first
  const png_color* palette = nullptr;  // null for RGB
  int palette_size = 0;
};

// Kept apart from SaveSnapshot so that no C++ object with a destructor lives across setjmp.
bool WritePng(std::FILE* file, const PngImage& image, PngErrors* errors) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, OnPngError, OnPngWarning);
  if (!png) {
    errors->message = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    errors->message = "out of memory";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               image.palette != nullptr ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image.palette != nullptr) png_set_PLTE(png, info, image.palette, image.palette_size);
  png_write_info(png, info);
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * image.bytes_per_pixel;
  for (int y = 0; y < image.height; ++y)
    png_write_row(png, image.pixels + static_cast<std::size_t>(y) * row_bytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool WritePngTo(std::FILE* file, const PngImage& image, const std::string& name, std::string* error) {
  PngErrors errors;
  if (!WritePng(file, image, &errors)) {
    *error = "cannot write " + name + ": " + errors.message;
    return false;
  }
  return true;
}

bool SavePng(const PngImage& image, const std::string& path, std::string* error) {
  ReplacingFile out(path, "the picture " + path);
  std::FILE* file = out.Open(error);
  if (!file) return false;
  if (!WritePngTo(file, image, path, error)) return false;
  return out.Commit(error);
}

bool SaveText(std::string rows, const std::string& path, std::string* error) {
  // Character 0 shows as a blank cell; keep the file free of NUL bytes.
  for (char& c : rows)
    if (c == '\0') c = ' ';
  return WriteWhole(path, rows, "the picture " + path, error);
}

// The screen as one moment showed it: the program may be drawing while we look. A screen
// that keeps changing is taken as the last try found it.
struct Screen {
  machine::Vga::Picture picture;
  std::string rows;  // text mode only
  bool text_mode = false;
  png_color palette[16] = {};
};

void TakeScreen(const machine::Vga& vga, Screen* screen) {
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const uint64_t generation = vga.generation();
    screen->text_mode = vga.mode() == machine::Vga::Mode::Text;
    screen->picture = vga.Render();
    if (screen->text_mode) screen->rows = vga.TextRows();
    if (vga.generation() == generation) break;
  }
  for (int i = 0; i < 16; ++i) {
    const auto& colour = screen->picture.colours[i];
    screen->palette[i] = {colour[0], colour[1], colour[2]};
  }
}

PngImage IndexedImage(const Screen& screen) {
  return PngImage{screen.picture.width, screen.picture.height, 1, screen.picture.pixels.data(), screen.palette, 16};
}

}  // namespace

bool SaveSnapshot(const machine::Vga& vga, const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  Screen screen;
  TakeScreen(vga, &screen);
  if (!SavePng(IndexedImage(screen), path, error)) return false;
  if (screen.text_mode && !SaveText(screen.rows, path + ".txt", error)) return false;
  return true;
}

bool SaveRgbPng(int width, int height, const std::vector<uint8_t>& rgb, const std::string& path,
                std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * height * 3) {
    *error = "cannot write " + path + ": no picture";
    return false;
  }
  return SavePng(PngImage{width, height, 3, rgb.data(), nullptr, 0}, path, error);
}

}  // namespace host
