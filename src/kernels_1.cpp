// The kernels' loops for kernels 0 to 13, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 0
#include "kernel_loops.h"
