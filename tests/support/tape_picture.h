// Reading a tape's picture back: its geometry, and the labels drawn in its margin and its
// transmission bands, cell by cell against the 8x8 font.
#pragma once

#include <string>

#include "e2e.h"
#include "machine/fonts.h"

namespace tape_picture {

// A line is the band's 28 rows; a transmission's band 12; the margin 72 columns.
constexpr int kLineRows = 28;
constexpr int kTransmissionRows = 12;
constexpr int kMarginColumns = 72;
constexpr int kBandColumns = 629;
constexpr int kWidth = kMarginColumns + kBandColumns;
// Where the labels sit: a line's 10 rows down, a band's 2, both 4 columns in.
constexpr int kLabelLeft = 4;
constexpr int kLineLabelTop = 10;
constexpr int kTransmissionLabelTop = 2;

// The `count` characters drawn with the colour index `ink` from (x, y): digits, ':', '-',
// 'T', 'X' and blanks; '?' for a cell that is none of them.
inline std::string ReadLabel(const e2e::Png& png, int x, int y, int count, uint8_t ink) {
  std::string label;
  for (int i = 0; i < count; ++i) {
    char found = '?';
    for (char c : std::string("0123456789:-TX ")) {
      bool same = true;
      for (int row = 0; row < 8 && same; ++row) {
        for (int column = 0; column < 8 && same; ++column) {
          const bool set = machine::fonts::font8x8[static_cast<uint8_t>(c)][row] & (0x80 >> column);
          same = (png.at(x + i * 8 + column, y + row) == ink) == set;
        }
      }
      if (same) {
        found = c;
        break;
      }
    }
    label += found;
  }
  return label;
}

// "HH:MM:SS" in seconds; -1 when it is not of that form.
inline int Seconds(const std::string& label) {
  if (label.size() != 8 || label[2] != ':' || label[5] != ':') return -1;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (label[i] < '0' || label[i] > '9') return -1;
  return std::stoi(label.substr(0, 2)) * 3600 + std::stoi(label.substr(3, 2)) * 60 + std::stoi(label.substr(6, 2));
}

}  // namespace tape_picture
