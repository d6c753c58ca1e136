// The text screen's characters in a terminal: code page 437, the VGA's own, as Unicode and
// UTF-8, both ways.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// The Unicode character a code page 437 byte shows, and its UTF-8 form; 0 shows as a blank.
char32_t Cp437ToUnicode(uint8_t character);
std::string Cp437ToUtf8(uint8_t character);
// The byte 0x80..0xFF that shows this character, if any.
std::optional<uint8_t> Cp437ByteFor(char32_t code_point);
// Appends the UTF-8 bytes of one code point.
void AppendUtf8(char32_t c, std::string& out);

}  // namespace host
