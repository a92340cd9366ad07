// Part 2 of the kernels' loops (kernel_loops.h), kernels 14 to 27.
#define VELKOR_KERNEL_PART 1
#include "kernel_loops.h"
