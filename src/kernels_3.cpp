// Part 3 of the kernels' loops (kernel_loops.h), kernels 28 to 41.
#define VELKOR_KERNEL_PART 2
#include "kernel_loops.h"
