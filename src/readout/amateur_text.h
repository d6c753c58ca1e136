// Amateur text breaks ties: where the band shows a glyph that could be one character or
// another about as well (a Q or an O, a 5 or an S, a 0 or an O, a 1 or an I), the word it
// stands in tells which an operator sends: call signs (DL1ABC, K1A, 2E0XYZ, G4XYZ/P), Q codes,
// reports (599, 5NN, 579), numbers, and the words and abbreviations of a contact (CQ DE K PSE
// TNX ...). Only a tie is broken, and only between the readings the band shows: a glyph read
// clearly is written as read, and one with no candidate stays '_'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "readout/candidates.h"

namespace readout {

// How much a word looks like amateur text, higher likelier: 3 a word of a contact, a Q code, a
// call sign or a report; 2 a number (with a unit or the time's Z after it: 100W, 1830Z); 1 a
// word of letters; 0 anything else. Marks of punctuation at its end (CPY?) are left out.
int AmateurClass(std::string_view word);

// What is written for the glyphs of one word, a character each: the best reading of each glyph
// that stands out from its next by kLeastMargin; for the others, the readings within that
// margin of their best are tried together, and where one combination of them makes likelier
// amateur text than every other, its characters are written; '_' where the word tells nothing
// (or the combinations are too many to try).
std::string ReadWord(const std::vector<const CharCandidates*>& word);

}  // namespace readout
