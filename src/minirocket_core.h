// The MiniRocket core: the kernel bank, the dilated convolution, and the
// batch transform of series into features, all over raw pointers.
//
// Nothing here knows R. minirocket.cpp includes this header before any R
// header, so a use of R or Rcpp in the core does not compile: the loops below
// run on OpenMP worker threads, where R must never be called. The header
// stays in src/ rather than inst/include/ because it is no interface for other
// packages, only the other half of one compiled unit; its functions have
// internal linkage so that the compiler sees, inlines and clones them as one
// unit, and a second unit that included it would get its own copies.
//
// Failures are exceptions, thrown only on the calling thread: everything a
// parallel region needs is checked and allocated before the first region, so
// nothing inside a region can fail.

#ifndef VELKOR_MINIROCKET_CORE_H
#define VELKOR_MINIROCKET_CORE_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "kernel_loops.h"

namespace {

using namespace velkor;

using Kernel = std::array<double, kernel_length>;
using KernelBank = std::vector<Kernel>;

KernelBank build_kernel_bank() {
  KernelBank bank;
  bank.reserve(n_kernels);
  // Lexicographic order of the positions (a, b, c) of the three 2.0 weights:
  // the fitted parameters name kernels by their rank in this order.
  for (int a = 0; a < kernel_length; ++a) {
    for (int b = a + 1; b < kernel_length; ++b) {
      for (int c = b + 1; c < kernel_length; ++c) {
        Kernel k;
        k.fill(-1.0);
        k[a] = 2.0;
        k[b] = 2.0;
        k[c] = 2.0;
        bank.push_back(k);
      }
    }
  }
  return bank;
}

// A function-local static gives the thread-safe one-time build we need: a
// second thread waits for the first, and a build that throws is retried by the
// next caller. Its destructor is registered only once the build succeeded.
const KernelBank &kernel_bank() {
  static const KernelBank bank = build_kernel_bank();
  return bank;
}

bool valid_kernel_id(int id) {
  // Taken as unsigned, a negative id (NA included) is larger than any valid
  // one.
  return static_cast<unsigned int>(id) < static_cast<unsigned int>(n_kernels);
}

// Position read by tap j of the kernel centred at position t. In 64 bits,
// because t + centre_tap * d overflows an int for large dilations.
inline std::int64_t tap_index(std::int64_t t, int j, std::int64_t d) {
  return t + (j - centre_tap) * d;
}

// The number of positions whose taps all fall inside a series of ncol values,
// the central part that a padding flag of 1 pools; 0 or less when the kernel
// spans the whole series.
inline std::int64_t central_length(std::int64_t ncol, std::int64_t d) {
  return ncol - kernel_span * d;
}

// The hot functions get a clone for AVX2 and one for AVX-512 next to the
// baseline one, chosen at load time for the CPU at hand (glibc's ifunc). The
// clones run the same additions in the same order; -ffp-contract=off holds in
// every clone, so the multiplies are never fused into the adds. Elsewhere
// (other compilers, systems or architectures) there is just the one build.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&         \
    defined(__GLIBC__)
#define VELKOR_CLONES                                                          \
  __attribute__((target_clones("default", "avx2", "avx512f")))
#else
#define VELKOR_CLONES
#endif

// The kernel's loops, from its part (kernel_loops.h).
template <bool Fused, int... Parts>
void dispatch_part(int kernel_id, const TileRun &r,
                   std::integer_sequence<int, Parts...>) {
  const int part = kernel_id / kernels_per_part;
  if constexpr (Fused) {
#ifdef VELKOR_FUSED
    (void)((part == Parts &&
            (convolve_part_fused<Parts>(kernel_id, r), true)) ||
           ...);
#endif
  } else {
    (void)((part == Parts && (convolve_part<Parts>(kernel_id, r), true)) ||
           ...);
  }
}

#ifdef VELKOR_FUSED
bool fused_available() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return available;
}
#endif

// Series with a value that doubles past the largest double take the plain
// loops, where x + x overflows as 2 * x does: such values are not data one
// meets, and a third set of the kernels' loops would take as long again to
// compile.
void convolve_kernel_run(int kernel_id, const TileRun &r) {
  constexpr auto parts = std::make_integer_sequence<int, kernel_parts>{};
#ifdef VELKOR_FUSED
  if (r.fusable && fused_available()) {
    dispatch_part<true>(kernel_id, r, parts);
    return;
  }
#endif
  dispatch_part<false>(kernel_id, r, parts);
}

// The zeros the convolution needs on either side of a series of n values at
// dilation d when it pools positions pool_begin onwards: a tap reads up to
// 4 |d| positions beyond an output, and a tap beyond n positions is taken
// as one n positions away, where all it reads is zero (convolve_tile).
std::int64_t zeros_needed(std::int64_t n, int dilation,
                          std::int64_t pool_begin) {
  const std::int64_t d = dilation;
  const std::int64_t reach = centre_tap * (d < 0 ? -d : d);
  return pool_begin < reach ? std::min(n, reach) : 0;
}

// Whether 2 * x overflows for no value of x[0 .. n - 1], so that a 2 tap may
// be fused: fma(-2, x, n) rounds the exact n - 2x once, finite where 2 * x
// would be infinite. A finite value overflows when doubled exactly when its
// magnitude is 2^1023 or more; infinities and NaN double to themselves.
bool doubling_exact(const double *x, std::int64_t n) {
  constexpr double half_range = 0x1p1023;
  bool exact = true;
  for (std::int64_t i = 0; i < n; ++i) {
    const double a = x[i] < 0 ? -x[i] : x[i];
    exact &= !(a >= half_range && a <= std::numeric_limits<double>::max());
  }
  return exact;
}

// Same-length, zero-padded dilated convolution of a tile of series, output
// positions t_begin .. t_end - 1 only. Lane l's value at position i is
// x[l + ld * i]; its negated output, n = -s (see add_term), at t goes to
// out[l + tile * (t - t_begin)]. Every position that these outputs read
// outside 0 .. n - 1 (up to 4 |d| beyond them, at most n) holds a zero: x
// has zeros there, as many as zeros_needed(n, dilation, t_begin) when the
// outputs reach an end. Each output takes its terms in order of tap, so
// that every caller gets the same bits, up to the sign of a zero.
//
// A tap outside the series reads one of those zeros rather than being
// skipped, with the same bits up to the sign of a zero: n + 0.0 and n - 0.0
// are n for any nonzero n, infinities included, and a zero for a zero. So
// every output runs the one loop, with no test, near the ends as in the
// middle. fusable: doubling_exact holds for the series. A NaN output comes
// out of it with either NaN where two meet; callers that return
// convolutions settle them (settled_nan).
void convolve_tile(int kernel_id, const double *x, std::int64_t ld,
                   std::int64_t n, int dilation, std::int64_t t_begin,
                   std::int64_t t_end, bool fusable, double *out) {
  const std::int64_t d = dilation;
  std::int64_t tap[kernel_length];
  for (int j = 0; j < kernel_length; ++j) {
    // A tap n or more positions away misses the series at every output.
    const std::int64_t offset = std::min(n, std::max(-n, tap_index(0, j, d)));
    tap[j] = offset * ld;
  }
  // Outputs several at a time read up to 4 d beyond each end: within the
  // zeros when 4 d <= n.
  const bool grouped = d > 0 && centre_tap * d <= n;
  const TileRun r{x + t_begin * ld, ld,  tap, grouped ? d : 0,
                  t_end - t_begin,  out, fusable};
  convolve_kernel_run(kernel_id, r);
}

// When two NaNs meet in an add, x86 returns the first operand's, and which
// operand comes first is the compiler's choice in the vectorised loops. So
// a NaN output is summed again here, for its lane l only, with the choice
// written out: a NaN sum stays the NaN it is, as when s is the first
// operand. With at most one NaN operand an add has only one answer, so every
// other output is already right. The transform needs none of this: a NaN
// never exceeds a bias, whichever NaN it is.
double settled_nan(const double *x, std::int64_t ld, std::int64_t n,
                   std::int64_t t, const Kernel &w, std::int64_t d, int l) {
  double s = 0.0;
  for (int j = 0; j < kernel_length; ++j) {
    const std::int64_t i = tap_index(t, j, d);
    if (i >= 0 && i < n && s == s) {
      s = s + w[j] * x[l + i * ld];
    }
  }
  return s;
}

// Output positions per pass of the single-series convolution, so that its
// scratch is about the size of the series rather than tile times it.
constexpr std::int64_t series_chunk = 1024;

// Convolution of one series of n values (n fits an int) into y[0 .. n - 1].
// The series goes through the batch code with one position apart from the
// next (ld = 1): lane l then sees the series shifted by l, and only lane 0 is
// kept. Seven zeros more after the series keep the other lanes' reads inside
// the copy.
void convolve_series(const double *x, std::int64_t n, int kernel_id,
                     int dilation, double *y) {
  const Kernel &kernel = kernel_bank()[static_cast<std::size_t>(kernel_id)];
  const std::int64_t zeros = zeros_needed(n, dilation, 0);
  const std::int64_t positions = (2 * zeros + n + 2 * tile - 2) / tile;
  std::vector<double> padded(static_cast<std::size_t>(tile * positions), 0.0);
  std::copy(x, x + n, padded.begin() + zeros);
  const double *xs = padded.data() + zeros;
  const bool fusable = doubling_exact(x, n);
  std::vector<double> conv(static_cast<std::size_t>(tile * series_chunk));
  for (std::int64_t t0 = 0; t0 < n; t0 += series_chunk) {
    const std::int64_t t1 = std::min(n, t0 + series_chunk);
    convolve_tile(kernel_id, xs, 1, n, dilation, t0, t1, fusable,
                  conv.data());
    for (std::int64_t t = t0; t < t1; ++t) {
      // 0.0 - n is s, and +0.0 where s is zero, as the sum from +0.0 is.
      const double v = conv[static_cast<std::size_t>(tile * (t - t0))];
      y[t] = v == v ? 0.0 - v : settled_nan(xs, 1, n, t, kernel, dilation, 0);
    }
  }
}

// Biases counted in one pass over the pooled values, at most: four biases'
// counters of a tile fill half the vector registers of AVX2.
constexpr int bias_chunk = 4;

// Number of the n pooled values s strictly above each of the K biases b,
// per lane, into h, from their negations z (tile-major, as convolve_tile
// writes them): s > b exactly when -s < -b, whatever the signs of zeros. A
// comparison with NaN is false, so NaN values never count, and a NaN bias
// counts nothing.
template <int K>
VELKOR_INLINE void count_above_k(const double *z, std::int64_t n,
                                 const double *b, std::int64_t *h) {
  std::int64_t c[K][tile] = {};
  double neg_b[K];
  for (int k = 0; k < K; ++k) {
    neg_b[k] = -b[k];
  }
  for (std::int64_t u = 0; u < n; ++u) {
    const double *zu = z + u * tile;
    VELKOR_UNROLL
    for (int k = 0; k < K; ++k) {
      for (int l = 0; l < tile; ++l) {
        c[k][l] += zu[l] < neg_b[k];
      }
    }
  }
  std::copy(&c[0][0], &c[0][0] + K * tile, h);
}

// The same for k biases, 1 <= k <= bias_chunk: a group's last pass counts
// only the biases it has left, rather than filling the pass with NaN.
VELKOR_CLONES
void count_above(const double *z, std::int64_t n, const double *b, int k,
                 std::int64_t *h) {
  switch (k) {
  case 1:
    count_above_k<1>(z, n, b, h);
    break;
  case 2:
    count_above_k<2>(z, n, b, h);
    break;
  case 3:
    count_above_k<3>(z, n, b, h);
    break;
  default:
    count_above_k<bias_chunk>(z, n, b, h);
    break;
  }
}

// The series of one call and where their features go, the same for every
// group: X is nrow x ncol and the result nrow x n_features, both column-major.
struct Batch {
  const double *X;
  std::int64_t nrow;
  int ncol;
  const double *biases;
  double *result;
  int n_features;
  bool fusable = false; // doubling_exact holds for X
};

// One feature group, checked: its kernel is one of the bank, its columns lie
// within the result and the biases, and its pooled positions within the
// series.
struct Group {
  int kernel_id;
  int dilation;
  std::int64_t pool_begin; // pooled positions: pool_begin .. pool_end - 1
  std::int64_t pool_end;
  std::int64_t first; // first feature column (and bias) of the group
  std::int64_t count; // number of features of the group
};

// A group that pools the whole convolution of series of ncol values, or only
// its central part.
Group make_group(int kernel_id, int dilation, bool central, int ncol,
                 std::int64_t first, std::int64_t count) {
  const std::int64_t margin =
      central ? centre_tap * static_cast<std::int64_t>(dilation) : 0;
  return Group{kernel_id, dilation, margin, ncol - margin, first, count};
}

// Contiguous block of rows of thread tn out of n_threads, the split of an
// OpenMP static schedule with no chunk size: the first r threads take one row
// more than the others.
void thread_block(std::int64_t nrow, int n_threads, int tn, std::int64_t &begin,
                  std::int64_t &end) {
  const std::int64_t q = nrow / n_threads;
  const std::int64_t r = nrow % n_threads;
  if (tn < r) {
    begin = tn * (q + 1);
    end = begin + q + 1;
  } else {
    begin = tn * q + r;
    end = begin + q;
  }
}

// A tile's room between zeros.
struct Padded {
  double *buffer;
  std::int64_t zeros;
};

// Writes one group's features into rows i0 .. i0 + m - 1 of the result
// (m <= tile). Lane l's value at position t is x[tile * t + l]; padded has
// room for a tile with zeros on either side, as many as any group needs,
// and those zeros in place; conv takes the tile's pooled convolutions.
void tile_features(const Batch &batch, const Group &g, const double *x,
                   std::int64_t i0, int m, const Padded &padded, double *conv) {
  const std::int64_t n = g.pool_end - g.pool_begin;
  const std::int64_t ncol = batch.ncol;
  const std::int64_t r = zeros_needed(ncol, g.dilation, g.pool_begin);
  if (r == 0) {
    convolve_tile(g.kernel_id, x, tile, ncol, g.dilation, g.pool_begin,
                  g.pool_end, batch.fusable, conv);
  } else {
    // Only the groups that pool the ends need zeros (these pool every
    // position), so only their tiles are copied between zeros, and only the
    // values that the outputs within r of an end read, when the middle
    // reads none of the zeros: held with the zeros, the tiles took half as
    // much memory more, and 4096 x 500 went slower for it.
    double *middle = padded.buffer + tile * padded.zeros;
    const std::int64_t ends = 4 * r <= ncol ? r : ncol;
    const std::int64_t reach = std::min(ncol, 2 * ends);
    std::memcpy(middle, x, sizeof(double) * tile * reach);
    if (reach < ncol) {
      std::memcpy(middle + tile * (ncol - reach), x + tile * (ncol - reach),
                  sizeof(double) * tile * reach);
    }
    convolve_tile(g.kernel_id, middle, tile, ncol, g.dilation, 0, ends,
                  batch.fusable, conv);
    if (ends < ncol) {
      convolve_tile(g.kernel_id, x, tile, ncol, g.dilation, ends, ncol - ends,
                    batch.fusable, conv + tile * ends);
      convolve_tile(g.kernel_id, middle, tile, ncol, g.dilation, ncol - ends,
                    ncol, batch.fusable, conv + tile * (ncol - ends));
    }
  }
  for (std::int64_t j = 0; j < g.count; j += bias_chunk) {
    const int k_max =
        static_cast<int>(std::min<std::int64_t>(bias_chunk, g.count - j));
    std::int64_t h[bias_chunk * tile];
    count_above(conv, n, batch.biases + g.first + j, k_max, h);
    for (int k = 0; k < k_max; ++k) {
      double *col = batch.result + batch.nrow * (g.first + j + k) + i0;
      for (int l = 0; l < m; ++l) {
        col[l] = static_cast<double>(h[k * tile + l]) / static_cast<double>(n);
      }
    }
  }
}

// The features of one group for one series on its own, row i of the
// result. A tile of series with one lane in use does a whole tile's work
// for one series, eight times its share; here the eight lanes instead take
// eight consecutive output positions of the one series: lane l of output u
// is position pool_begin + tile * u + l. x is the series between zeros (as
// many before it as any group needs, as many and a tile more after it), so
// every tap reads the series or a zero, as in convolve_tile. Every output
// still takes its terms in order of tap, with the same bits; the lanes past
// the pooled positions are set to NaN, which no bias counts, and the counts
// of the eight lanes are added.
void series_features(const Batch &batch, const Group &g, const double *x,
                     std::int64_t i, double *conv) {
  const std::int64_t n = g.pool_end - g.pool_begin;
  const std::int64_t ncol = batch.ncol;
  const std::int64_t d = g.dilation;
  std::int64_t tap[kernel_length];
  for (int j = 0; j < kernel_length; ++j) {
    tap[j] = std::min(ncol, std::max(-ncol, tap_index(0, j, d)));
  }
  const std::int64_t outputs = (n + tile - 1) / tile;
  const TileRun r{x + g.pool_begin, tile, tap, 0, outputs, conv,
                  batch.fusable};
  convolve_kernel_run(g.kernel_id, r);
  for (std::int64_t p = n; p < tile * outputs; ++p) {
    conv[p] = std::numeric_limits<double>::quiet_NaN();
  }
  for (std::int64_t j = 0; j < g.count; j += bias_chunk) {
    const int k_max =
        static_cast<int>(std::min<std::int64_t>(bias_chunk, g.count - j));
    std::int64_t h[bias_chunk * tile];
    count_above(conv, outputs, batch.biases + g.first + j, k_max, h);
    for (int k = 0; k < k_max; ++k) {
      std::int64_t above = 0;
      for (int l = 0; l < tile; ++l) {
        above += h[k * tile + l];
      }
      batch.result[batch.nrow * (g.first + j + k) + i] =
          static_cast<double>(above) / static_cast<double>(n);
    }
  }
}

// Rows of a last tile that take series_features() one by one rather than a
// tile: each cost about a third of a tile's time at 150 points (the lanes'
// loads unaligned, and no outputs computed a dilation apart), so up to
// three rows beat a tile (bench/results/2026-12-18-fast.md).
constexpr std::int64_t single_series_rows = 3;

// Tiles are copied to a buffer aligned to a cache line: read in place, a
// tile's values at one position straddle two lines of X whenever its first
// row is not on a line boundary, and when nrow is a multiple of 512 the
// positions of a tile lie a power of two apart, all in the same few cache
// sets, so that they evict one another and every tap goes to memory.
constexpr std::size_t line_bytes = 64;

struct AlignedDelete {
  void operator()(double *p) const {
    ::operator delete[](p, std::align_val_t(line_bytes));
  }
};
using AlignedBuffer = std::unique_ptr<double[], AlignedDelete>;

AlignedBuffer aligned_buffer(std::size_t n) {
  return AlignedBuffer(static_cast<double *>(
      ::operator new[](n * sizeof(double), std::align_val_t(line_bytes))));
}

// The result is written once, by the workers, and a fresh page costs a page
// fault at its first write: tens of thousands of them for a result of some
// tens of MB, a large share of the transform on a virtual machine. Transparent
// huge pages make that one fault per huge page, so a result smaller than one
// is not advised. Only a hint: where it is not available the pages stay small.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

void prefer_huge_pages(double *p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const long page_size = sysconf(_SC_PAGESIZE);
  if (n * sizeof(double) < huge_page_bytes || page_size <= 0) {
    return;
  }
  // madvise takes whole pages: the advice covers the pages inside the result.
  const std::uintptr_t page = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t begin =
      (reinterpret_cast<std::uintptr_t>(p) + page - 1) / page * page;
  const std::uintptr_t end =
      reinterpret_cast<std::uintptr_t>(p + n) / page * page;
  if (end > begin) {
    madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)p;
  (void)n;
#endif
}

// A buffer of n doubles, on whole huge pages, advised as such, once it
// takes one: the held rows are as large as the thread's share of X and
// fresh at every call, and a page fault per 4 KB of them was most of the
// cost of a call on many rows and few groups (a slice of a long call).
// Smaller ones are plain aligned buffers, since a huge page to zero would
// cost a small call more than its faults.
struct HugeDelete {
  std::size_t align = line_bytes;
  void operator()(double *p) const {
    ::operator delete[](p, std::align_val_t(align));
  }
};
using HugeBuffer = std::unique_ptr<double[], HugeDelete>;

HugeBuffer huge_buffer(std::size_t n) {
  std::size_t bytes = n * sizeof(double);
  if (bytes < huge_page_bytes) {
    return HugeBuffer(static_cast<double *>(
        ::operator new[](bytes, std::align_val_t(line_bytes))));
  }
  bytes = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  HugeBuffer b(static_cast<double *>(
                   ::operator new[](bytes, std::align_val_t(huge_page_bytes))),
               HugeDelete{huge_page_bytes});
  prefer_huge_pages(b.get(), bytes / sizeof(double));
  return b;
}

// A pointer that the compiler may take to be aligned to n bytes, so that it
// neither tests for alignment nor peels a loop's first elements; where the
// compiler has no such hint, the pointer as it is.
#if defined(__GNUC__)
#define VELKOR_ASSUME_ALIGNED(p, n) __builtin_assume_aligned((p), (n))
#else
#define VELKOR_ASSUME_ALIGNED(p, n) (p)
#endif

// Copies rows i .. i + m - 1 of X (m <= tiles * tile) into consecutive
// tiles of out, tile-major: tile j holds rows i + tile * j onwards, its value
// at position t for lane l at out[tile * (n * j + t) + l]. Lanes past the
// last row are zero. Several tiles per pass read a longer run of each column
// of X at once: with a stride of a multiple of 4 KB (nrow a multiple of 512),
// a tile alone would use 64 bytes of every page it visits.
VELKOR_CLONES
void copy_tiles(const double *x, std::int64_t ld, std::int64_t n, int m,
                double *out) {
  double *o = static_cast<double *>(VELKOR_ASSUME_ALIGNED(out, line_bytes));
  const int whole = m / tile;
  const int rest = m - whole * tile;
  for (std::int64_t t = 0; t < n; ++t) {
    const double *xt = x + ld * t;
    for (int j = 0; j < whole; ++j) {
      std::memcpy(o + tile * (n * j + t), xt + tile * j, sizeof(double) * tile);
    }
    if (rest > 0) {
      double *ot = o + tile * (n * whole + t);
      for (int l = 0; l < tile; ++l) {
        ot[l] = l < rest ? xt[tile * whole + l] : 0.0;
      }
    }
  }
}

// Tiles copied per pass: up to max_tiles_per_pass (a 512-byte run of each
// column), within about pass_bytes of scratch, so that long series still take
// one tile at a time.
constexpr int max_tiles_per_pass = 8;
constexpr std::int64_t pass_bytes = std::int64_t{1} << 18;

int tiles_per_pass(std::int64_t ncol) {
  const std::int64_t fit =
      pass_bytes / (static_cast<std::int64_t>(sizeof(double)) * tile *
                    std::max<std::int64_t>(1, ncol));
  return static_cast<int>(std::max<std::int64_t>(
      1, std::min<std::int64_t>(max_tiles_per_pass, fit)));
}

// One thread's buffers, made before the first region and reused by every
// group, so that nothing in a region allocates. All but the zeros of padded
// are left uninitialised: every value is written before it is read.
//
// rows holds the thread's whole block of rows as consecutive tiles, copied
// in the first region that needs them and read in place by every later
// group: copied once per call rather than once per group, a fifth of one
// thread's time at 1000 x 500. held_begin .. held_end - 1 are the rows it
// holds (none yet: both -1), so that a region whose team split the rows
// otherwise copies again rather than reads another thread's rows.
struct Scratch {
  AlignedBuffer series; // tiles_per_pass tiles of rows copied from X
  AlignedBuffer conv;   // one tile's pooled convolutions, for any group
  AlignedBuffer padded; // one tile between zeros, for the groups that pool
                        // the ends
  HugeBuffer rows;      // the thread's block of rows, tiled; may be empty
  AlignedBuffer single; // one series between zeros (series_features())
  std::int64_t rows_capacity = 0; // rows that rows has room for
  std::int64_t held_begin = -1;
  std::int64_t held_end = -1;
};

// The tiled copies of the threads' blocks together take about as much memory
// as X; beyond this many bytes, tiles are copied pass by pass instead, as
// for a call on a huge X with few features.
constexpr std::int64_t held_rows_bytes = std::int64_t{256} << 20;

// Buffers for the threads that will have rows: no more than the rows, since
// thread tn's block is empty when tn >= nrow, and none when no group runs.
std::vector<Scratch> make_scratch(const Batch &batch,
                                  const std::vector<Group> &groups,
                                  std::int64_t zeros, int n_threads) {
  std::vector<Scratch> scratch;
  if (groups.empty()) {
    return scratch;
  }
  std::int64_t pooled = 0;
  for (const Group &g : groups) {
    pooled = std::max(pooled, g.pool_end - g.pool_begin);
  }
  const std::int64_t ncol = std::max(1, batch.ncol);
  const std::size_t series_size = static_cast<std::size_t>(tile) *
                                  tiles_per_pass(batch.ncol) *
                                  static_cast<std::size_t>(ncol);
  const std::size_t conv_size = static_cast<std::size_t>(tile * pooled);
  const std::int64_t slots = std::min<std::int64_t>(n_threads, batch.nrow);
  // A block's rows rounded up to whole tiles: the widest block has
  // ceil(nrow / n_threads) rows.
  const std::int64_t widest = (batch.nrow + n_threads - 1) / n_threads;
  const std::int64_t capacity = (widest + tile - 1) / tile * tile;
  const bool hold = slots * capacity * ncol <=
                    held_rows_bytes / static_cast<std::int64_t>(sizeof(double));
  scratch.resize(static_cast<std::size_t>(slots));
  for (Scratch &s : scratch) {
    s.series = aligned_buffer(series_size);
    s.conv = aligned_buffer(conv_size);
    const std::size_t padded_size =
        static_cast<std::size_t>(tile * (ncol + 2 * zeros));
    s.padded = aligned_buffer(padded_size);
    std::fill_n(s.padded.get(), padded_size, 0.0);
    const std::size_t single_size =
        static_cast<std::size_t>(ncol + 2 * zeros + tile);
    s.single = aligned_buffer(single_size);
    std::fill_n(s.single.get(), single_size, 0.0);
    if (hold) {
      s.rows = huge_buffer(static_cast<std::size_t>(capacity * ncol));
      s.rows_capacity = capacity;
    }
  }
  return scratch;
}

// Rows begin .. end - 1 of one group, a tile at a time (a short last tile
// has zero lanes, which are never written out). The tiles come from the
// thread's held copy of its rows, made here if it does not hold them yet;
// without room for them, a few tiles at a time are copied into the pass
// buffer and convolved from there.
void block_features(const Batch &batch, const Group &g, std::int64_t zeros,
                    std::int64_t begin, std::int64_t end, Scratch &s) noexcept {
  // A last tile with few rows: each of its series on its own.
  const std::int64_t rest = (end - begin) % tile;
  if (rest > 0 && rest <= single_series_rows) {
    double *x = s.single.get() + zeros;
    for (std::int64_t i = end - rest; i < end; ++i) {
      for (std::int64_t t = 0; t < batch.ncol; ++t) {
        x[t] = batch.X[i + batch.nrow * t];
      }
      series_features(batch, g, x, i, s.conv.get());
    }
    end -= rest;
    if (end == begin) {
      return;
    }
  }
  const Padded padded{s.padded.get(), zeros};
  const int tiles = tiles_per_pass(batch.ncol);
  const std::int64_t per_tile = static_cast<std::int64_t>(tile) * batch.ncol;
  const bool held = s.held_begin == begin && s.held_end == end;
  if (!held && end - begin <= s.rows_capacity) {
    // Copied in passes of a few tiles, the runs of X that suit the cache.
    for (std::int64_t i0 = begin; i0 < end; i0 += tile * tiles) {
      const int m =
          static_cast<int>(std::min<std::int64_t>(tile * tiles, end - i0));
      copy_tiles(batch.X + i0, batch.nrow, batch.ncol, m,
                 s.rows.get() + per_tile * ((i0 - begin) / tile));
    }
    s.held_begin = begin;
    s.held_end = end;
  }
  if (s.held_begin == begin && s.held_end == end) {
    for (std::int64_t i0 = begin; i0 < end; i0 += tile) {
      tile_features(batch, g, s.rows.get() + per_tile * ((i0 - begin) / tile),
                    i0,
                    static_cast<int>(std::min<std::int64_t>(tile, end - i0)),
                    padded, s.conv.get());
    }
    return;
  }
  for (std::int64_t i0 = begin; i0 < end; i0 += tile * tiles) {
    const int m =
        static_cast<int>(std::min<std::int64_t>(tile * tiles, end - i0));
    copy_tiles(batch.X + i0, batch.nrow, batch.ncol, m, s.series.get());
    for (int j = 0; j * tile < m; ++j) {
      tile_features(batch, g, s.series.get() + per_tile * j, i0 + tile * j,
                    std::min(tile, m - tile * j), padded, s.conv.get());
    }
  }
}

// The result's pages, a share per thread, mapped before the first group
// writes them. Each huge page holds some columns of every thread's rows, so
// the threads that fill a group would otherwise wait on one another's faults
// in every region, and where the kernel or the hypervisor makes a page's
// first touch dear (a fresh process's first call on a virtual machine) those
// waits were most of the call. The kernel zero-fills the pages; no cell is
// written here. Only a hint: without MADV_POPULATE_WRITE (Linux 5.14) the
// writes fault the pages in.
void populate_share(const Batch &batch, int team, int tn) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const std::uintptr_t page = huge_page_bytes;
  const std::size_t n = static_cast<std::size_t>(batch.nrow) *
                        static_cast<std::size_t>(batch.n_features);
  if (n * sizeof(double) < 4 * huge_page_bytes) {
    return;
  }
  const std::uintptr_t first =
      (reinterpret_cast<std::uintptr_t>(batch.result) + page - 1) / page;
  const std::uintptr_t last =
      reinterpret_cast<std::uintptr_t>(batch.result + n) / page;
  if (last <= first) {
    return;
  }
  const std::uintptr_t pages = last - first;
  const std::uintptr_t begin = first + pages * tn / team;
  const std::uintptr_t end = first + pages * (tn + 1) / team;
  if (end > begin) {
    madvise(reinterpret_cast<void *>(begin * page), (end - begin) * page,
            MADV_POPULATE_WRITE);
  }
#else
  (void)batch;
  (void)team;
  (void)tn;
#endif
}

// Runs one group over all rows, in one parallel region. Nothing in it
// allocates, throws or calls R.
void transform_group(const Batch &batch, const Group &g, std::int64_t zeros,
                     int n_threads, std::vector<Scratch> &scratch,
                     bool populate) {
#ifdef _OPENMP
#pragma omp parallel num_threads(n_threads)
#else
  (void)n_threads;
#endif
  {
    int team = 1;
    int tn = 0;
#ifdef _OPENMP
    team = omp_get_num_threads();
    tn = omp_get_thread_num();
#endif
    std::int64_t begin = 0;
    std::int64_t end = 0;
    if (populate) {
      populate_share(batch, team, tn);
    }
    thread_block(batch.nrow, team, tn, begin, end);
    // A team never has more than n_threads threads, and a thread with rows
    // has tn < nrow, so its buffers exist.
    if (begin < end) {
      block_features(batch, g, zeros, begin, end,
                     scratch[static_cast<std::size_t>(tn)]);
    }
  }
}

// Only the columns no group writes are zeroed here; the others are first
// touched by the threads that fill them, so that their pages are mapped in
// parallel rather than zeroed once more on this thread.
void zero_unwritten_columns(const Batch &batch,
                            const std::vector<Group> &groups) {
  std::vector<char> written(static_cast<std::size_t>(batch.n_features), 0);
  for (const Group &g : groups) {
    std::fill_n(written.begin() + g.first, g.count, 1);
  }
  for (int j = 0; j < batch.n_features; ++j) {
    if (!written[static_cast<std::size_t>(j)]) {
      std::fill_n(batch.result + batch.nrow * j, batch.nrow, 0.0);
    }
  }
}

// Threads for each region. 0 means the runtime's default, which is what a
// region without a num_threads clause would get. The count is capped at the
// processors available: more never speeds up this CPU-bound work, and a count
// in the millions makes the OpenMP runtime abort the whole R process.
int region_threads(int n_threads) {
#ifdef _OPENMP
  const int requested = n_threads == 0 ? omp_get_max_threads() : n_threads;
  return std::max(1, std::min(requested, omp_get_num_procs()));
#else
  (void)n_threads;
  return 1;
#endif
}

// Fills every cell of the batch's result, uninitialised on entry: the groups'
// features, one region per group, and 0.0 in the columns of no group. The
// groups are checked (see Group) and n_threads is 0 or more.
void transform_batch(const Batch &given, const std::vector<Group> &groups,
                     int n_threads) {
  Batch batch = given;
  batch.fusable =
      !groups.empty() &&
      doubling_exact(batch.X, batch.nrow * static_cast<std::int64_t>(batch.ncol));
  prefer_huge_pages(batch.result,
                    static_cast<std::size_t>(batch.nrow) *
                        static_cast<std::size_t>(batch.n_features));
  zero_unwritten_columns(batch, groups);
  const int threads = region_threads(n_threads);
  // Room for the zeros of the group that needs the most.
  std::int64_t zeros = 0;
  for (const Group &g : groups) {
    zeros = std::max(zeros, zeros_needed(batch.ncol, g.dilation, g.pool_begin));
  }
  std::vector<Scratch> scratch = make_scratch(batch, groups, zeros, threads);
  bool populate = threads > 1;
  for (const Group &g : groups) {
    transform_group(batch, g, zeros, threads, scratch, populate);
    populate = false;
  }
}

} // namespace

#endif // VELKOR_MINIROCKET_CORE_H
