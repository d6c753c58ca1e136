// Message files: prepared texts in the current directory, listed on the transmit screen and
// sent with F2 and the file's number.
#pragma once

#include "program/include/pword.h"

namespace dos::program {

// The message-file names offered by F2 for one visit to transmit mode: entry k - 1 is the name
// listed with number k, "" when nothing is listed there.
constexpr int kMsgFiles = 6;
constexpr int kMsgNameSize = 15;  // 14 characters and the NUL
using msgnames = char[kMsgFiles][kMsgNameSize];

// Finds the message files: regular files of the current directory whose names end in .msg in
// any case, in name order. A name of more than 14 characters is passed over (it is neither
// listed nor numbered): it does not fit an entry, and a shortened name would not open the file.
// Only the first six names that fit are kept, the room the list has above the echo window;
// the others are not listed. Fills every entry of `names` ("" past the last one found) and
// returns how many were found, 0..6.
int msgsearch(msgnames& names);

// Prints the list at the cursor, numbered from 1 (or the line saying there is none), and
// copies the names into msgfiles when `store` is true. Returns how many are listed.
int listmsgfiles(msgnames& msgfiles, bool store);

// Appends the characters of the named file, as read, to the NUL-terminated `buffer` of
// kPwordSize bytes until it holds kPwordMax characters; the rest of the file is not read.
// NUL bytes of the file are passed over: they would end the text early. False when the file
// cannot be opened (the buffer is unchanged).
bool appendmsgfile(const char* name, char* buffer);

// F2: keeps the transmission going with spaces until a key is pressed; a digit of a listed
// file appends that file to pword. Any other key (0, 7, a letter, a number with no file
// listed, a function key) is taken and ignored: nothing is added.
void sendmsgfile(const msgnames& msgfiles);

}  // namespace dos::program
