// The receive and transmit settings the operator changes with keys. They last for the run
// only; nothing stores them.
#pragma once

namespace dos::program {

extern int sens_level;  // receive sensitivity, 1..6
extern int threshold;   // receive threshold subtracted from every pixel
extern int grey;        // -1 grey palette, 0 colour palette
extern int dubble;      // 1 sends every column twice (slow speed), else normal speed
extern int mgain;       // twice the microphone volume field, even 0..62

}  // namespace dos::program
