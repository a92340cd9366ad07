// Part 5 of the kernels' loops (kernel_loops.h), kernels 56 to 69.
#define VELKOR_KERNEL_PART 4
#include "kernel_loops.h"
