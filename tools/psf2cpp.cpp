// psf2cpp: turns a PSF console font into the 256 glyphs of code page 437 as a C++ table.
//
//   psf2cpp IN.psf NAME HEIGHT OUT.cpp
//
// The console fonts order their glyphs their own way and say which Unicode characters each
// glyph shows in a table after the bitmaps. The VGA's character generator is indexed by the
// code page 437 byte, so each byte is looked up through its Unicode code point. Writes
//   namespace machine::fonts { extern const uint8_t NAME[256][HEIGHT] = {...}; }
// with one byte per glyph row, bit 7 the leftmost pixel. A character the font lacks is blank.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Code page 437, byte -> Unicode. 0x00..0x1F and 0x7F are the graphic characters the PC's
// character generator shows for them (0x00 is a blank cell).
constexpr uint32_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 0x08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 0x18
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 0x28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 0x38
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 0x48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,  // 0x58
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 0x68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,  // 0x78
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// Pointers that fonts often carry under their geometric-shape names instead.
constexpr struct {
  uint32_t code;
  uint32_t alternative;
} kAlternatives[] = {
    {0x25BA, 0x25B6},  // black right-pointing pointer -> triangle
    {0x25C4, 0x25C0},  // black left-pointing pointer -> triangle
};

struct Font {
  uint32_t glyph_count = 0;
  uint32_t bytes_per_glyph = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  std::vector<uint8_t> bitmaps;
  std::map<uint32_t, uint32_t> glyph_of;  // Unicode code point -> glyph number
};

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

uint32_t Le32(const std::vector<uint8_t>& data, std::size_t at) {
  return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
}

void Need(const std::vector<uint8_t>& data, std::size_t end, const char* what) {
  if (data.size() < end) Fail(std::string("file ends inside the ") + what);
}

// PSF1 header: 0x36 0x04, mode, bytes per glyph (the height; glyphs are 8 wide).
//   mode bit 0: 512 glyphs instead of 256   bit 1: a Unicode table follows the bitmaps
// Unicode table: per glyph, 16-bit little-endian code points, 0xFFFE starts a sequence of
// combining characters (skipped: a cell shows one character), 0xFFFF ends the glyph's list.
Font ReadPsf1(const std::vector<uint8_t>& data) {
  constexpr std::size_t kHeaderBytes = 4;
  constexpr uint8_t kMode512 = 0x01, kModeHasTable = 0x02, kModeHasSequences = 0x04;
  Need(data, kHeaderBytes, "header");
  Font font;
  const uint8_t mode = data[2];
  font.glyph_count = (mode & kMode512) ? 512 : 256;
  font.bytes_per_glyph = data[3];
  font.height = data[3];
  font.width = 8;
  const std::size_t bitmap_end = kHeaderBytes + std::size_t{font.glyph_count} * font.bytes_per_glyph;
  Need(data, bitmap_end, "glyph bitmaps");
  font.bitmaps.assign(data.begin() + kHeaderBytes, data.begin() + bitmap_end);
  if (!(mode & (kModeHasTable | kModeHasSequences))) Fail("the font has no Unicode table");

  std::size_t at = bitmap_end;
  for (uint32_t glyph = 0; glyph < font.glyph_count; ++glyph) {
    bool in_sequence = false;
    for (;;) {
      Need(data, at + 2, "Unicode table");
      const uint32_t code = data[at] | data[at + 1] << 8;
      at += 2;
      if (code == 0xFFFF) break;
      if (code == 0xFFFE) {
        in_sequence = true;
        continue;
      }
      if (!in_sequence) font.glyph_of.emplace(code, glyph);
    }
  }
  return font;
}

// Decodes one UTF-8 character at `at`, moving past it.
uint32_t DecodeUtf8(const std::vector<uint8_t>& data, std::size_t& at, std::size_t end) {
  const uint8_t lead = data[at++];
  int extra = 0;
  uint32_t code = 0;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    code = lead & 0x07;
  } else {
    Fail("bad UTF-8 in the Unicode table");
  }
  for (int i = 0; i < extra; ++i) {
    if (at >= end || (data[at] & 0xC0) != 0x80) Fail("bad UTF-8 in the Unicode table");
    code = code << 6 | (data[at++] & 0x3F);
  }
  return code;
}

// PSF2 header, little-endian 32-bit words: magic 0x864AB572, version, header size, flags
// (bit 0: a Unicode table follows), glyph count, bytes per glyph, height, width.
// Unicode table: per glyph, UTF-8 characters; 0xFE starts a sequence, 0xFF ends the list.
Font ReadPsf2(const std::vector<uint8_t>& data) {
  constexpr std::size_t kHeaderWords = 8;
  constexpr uint32_t kFlagHasTable = 0x01;
  Need(data, kHeaderWords * 4, "header");
  Font font;
  const uint32_t header_bytes = Le32(data, 8);
  const uint32_t flags = Le32(data, 12);
  font.glyph_count = Le32(data, 16);
  font.bytes_per_glyph = Le32(data, 20);
  font.height = Le32(data, 24);
  font.width = Le32(data, 28);
  if (font.width == 0 || font.width > 8) Fail("only fonts 1 to 8 pixels wide are supported");
  if (font.height == 0 || font.bytes_per_glyph < font.height) Fail("bad glyph size in the header");
  const uint64_t bitmap_end = uint64_t{header_bytes} + uint64_t{font.glyph_count} * font.bytes_per_glyph;
  if (bitmap_end > data.size()) Fail("file ends inside the glyph bitmaps");
  font.bitmaps.assign(data.begin() + header_bytes, data.begin() + static_cast<std::ptrdiff_t>(bitmap_end));
  if (!(flags & kFlagHasTable)) Fail("the font has no Unicode table");

  std::size_t at = static_cast<std::size_t>(bitmap_end);
  for (uint32_t glyph = 0; glyph < font.glyph_count; ++glyph) {
    bool in_sequence = false;
    for (;;) {
      Need(data, at + 1, "Unicode table");
      if (data[at] == 0xFF) {
        ++at;
        break;
      }
      if (data[at] == 0xFE) {
        ++at;
        in_sequence = true;
        continue;
      }
      const uint32_t code = DecodeUtf8(data, at, data.size());
      if (!in_sequence) font.glyph_of.emplace(code, glyph);
    }
  }
  return font;
}

Font ReadFont(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot open " + path);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() >= 2 && data[0] == 0x36 && data[1] == 0x04) return ReadPsf1(data);
  if (data.size() >= 4 && Le32(data, 0) == 0x864AB572) return ReadPsf2(data);
  Fail(path + " is not a PSF font");
}

std::string Generate(const Font& font, const std::string& name, uint32_t height) {
  if (font.height != height)
    Fail("the font is " + std::to_string(font.height) + " rows high, not " + std::to_string(height));
  std::ostringstream out;
  out << "// Generated by psf2cpp: code page 437 glyphs, one byte per row, bit 7 leftmost.\n"
      << "#include <cstdint>\n\n"
      << "namespace machine::fonts {\n\n"
      << "extern const uint8_t " << name << "[256][" << height << "] = {\n";
  for (int byte = 0; byte < 256; ++byte) {
    out << "    {";
    auto found = font.glyph_of.find(kCp437[byte]);
    for (const auto& alt : kAlternatives)
      if (found == font.glyph_of.end() && alt.code == kCp437[byte]) found = font.glyph_of.find(alt.alternative);
    for (uint32_t row = 0; row < height; ++row) {
      uint8_t bits = 0;
      // Glyphs up to 8 wide keep one byte per row, the leftmost pixel in bit 7.
      if (found != font.glyph_of.end()) bits = font.bitmaps[std::size_t{found->second} * font.bytes_per_glyph + row];
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", bits);
      out << hex << (row + 1 < height ? ", " : "");
    }
    char comment[16];
    std::snprintf(comment, sizeof comment, "0x%02X", byte);
    out << "},  // " << comment << "\n";
  }
  out << "};\n\n}  // namespace machine::fonts\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: psf2cpp IN.psf NAME HEIGHT OUT.cpp\n");
    return 2;
  }
  try {
    const std::string in_path = argv[1], name = argv[2], out_path = argv[4];
    char* end = nullptr;
    const unsigned long height = std::strtoul(argv[3], &end, 10);
    if (*argv[3] == '\0' || *end != '\0' || height == 0 || height > 64) Fail(std::string("bad height ") + argv[3]);
    const std::string text = Generate(ReadFont(in_path), name, static_cast<uint32_t>(height));
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) Fail("cannot write " + out_path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "psf2cpp: %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
