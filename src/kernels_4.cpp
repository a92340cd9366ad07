// The kernels' loops for kernels 42 to 55, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 3
#include "kernel_loops.h"
