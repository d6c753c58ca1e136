// The start-up values of the operator's settings.
#include "program/include/settings.h"

namespace dos::program {

int sens_level = 3;
int threshold = 0;
int grey = -1;
int dubble = 0;
int mgain = 0;

}  // namespace dos::program
