// The kernels' loops for kernels 14 to 27, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 1
#include "kernel_loops.h"
