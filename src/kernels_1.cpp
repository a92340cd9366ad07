// Part 1 of the kernels' loops (kernel_loops.h), kernels 0 to 13.
#define VELKOR_KERNEL_PART 0
#include "kernel_loops.h"
