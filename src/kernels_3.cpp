// The kernels' loops for kernels 28 to 41, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 2
#include "kernel_loops.h"
