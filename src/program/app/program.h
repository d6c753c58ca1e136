// The program's entry: start-up, the receive loop and its keys, shut-down.
#pragma once

namespace dos::program {

int main();

}  // namespace dos::program
