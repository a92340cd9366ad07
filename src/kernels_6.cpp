// The kernels' loops for kernels 70 to 83, one of six units compiled side by
// side (kernel_loops.h).
#define VELKOR_KERNEL_PART 5
#include "kernel_loops.h"
