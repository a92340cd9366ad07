// The kernels' loops for kernels 56 to 69, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 4
#include "kernel_loops.h"
