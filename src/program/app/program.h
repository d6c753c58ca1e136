// The program's entry: start-up, the receive loop and its keys, shut-down.
#pragma once

namespace pc::fh {

int main();

}  // namespace pc::fh
