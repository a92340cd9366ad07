/* What one feature group's parallel region costs when it does no work, on
   one thread and on more, beside a bare system call: GNU OpenMP wakes the
   team's barrier with a futex call at the end of every region, even a
   region of one thread, and allocates and frees a one-thread team each
   time. Times are microseconds per region or call, best of three rounds.

     gcc -O2 -fopenmp bench/regions.c -o /tmp/regions && /tmp/regions
*/
#include <linux/futex.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

int main(void) {
  /* Regions of several threads are counted fewer: on a busy machine one
     of eight threads can cost milliseconds. */
  const int n = 200000;
  const int m = 500;
  int word = 0;
  volatile double sink = 0;
  double best[5] = {1e9, 1e9, 1e9, 1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    double a = now();
    for (int i = 0; i < n; ++i) {
      syscall(SYS_getppid);
    }
    double b = now();
    for (int i = 0; i < n; ++i) {
      syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 0x7fffffff, 0, 0, 0);
    }
    double c = now();
    for (int i = 0; i < n; ++i) {
#pragma omp parallel num_threads(1)
      { sink += 1; }
    }
    double d = now();
    for (int i = 0; i < m; ++i) {
#pragma omp parallel num_threads(2)
      { sink += 1; }
    }
    double e = now();
    for (int i = 0; i < m; ++i) {
#pragma omp parallel num_threads(8)
      { sink += 1; }
    }
    double f = now();
    double t[5] = {(b - a) / n, (c - b) / n, (d - c) / n, (e - d) / m,
                   (f - e) / m};
    for (int k = 0; k < 5; ++k) {
      if (t[k] < best[k]) best[k] = t[k];
    }
  }
  printf("getppid %.3f, futex wake %.3f, region of 1 thread %.3f, of 2 %.3f, "
         "of 8 %.3f (microseconds)\n",
         best[0], best[1], best[2], best[3], best[4]);
  return 0;
}
