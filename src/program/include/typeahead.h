// What the operator types while receiving, sent later by transmit mode: a NUL-terminated
// string of tacount characters; every byte from tacount on is 0.
#pragma once

namespace dos::program {

constexpr int kTypeAheadSize = 321;
constexpr int kTypeAheadMax = 319;

extern char type_ahead[kTypeAheadSize];
extern int tacount;

}  // namespace dos::program
