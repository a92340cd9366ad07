// Part 6 of the kernels' loops (kernel_loops.h), kernels 70 to 83.
#define VELKOR_KERNEL_PART 5
#include "kernel_loops.h"
