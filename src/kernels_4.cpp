// Part 4 of the kernels' loops (kernel_loops.h), kernels 42 to 55.
#define VELKOR_KERNEL_PART 3
#include "kernel_loops.h"
