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
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Kernel geometry: nine taps, the centre one aligned with the output
// position, four on either side, so a kernel at dilation d spans
// kernel_span * d positions and reaches centre_tap * d beyond the output.
constexpr int kernel_length = 9;
constexpr int centre_tap = 4;
constexpr int kernel_span = kernel_length - 1;
constexpr int n_kernels = 84;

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

// Full unrolling of the short fixed loops keeps the nine taps' offsets and
// the counters in registers; GCC does not do it by itself at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#define VELKOR_UNROLL _Pragma("GCC unroll 16")
#elif defined(__clang__)
#define VELKOR_UNROLL _Pragma("unroll")
#else
#define VELKOR_UNROLL
#endif

// Series per tile. X is column-major, so the values of consecutive series at
// one position are contiguous: a tile of series convolves with one series per
// vector lane, reads each cache line of X it needs once per tap, and every
// lane does exactly the scalar arithmetic of its series.
constexpr int tile = 8;

// Stores the sums s of one output position of a tile and counts the NaN ones
// per lane, a count the compiler keeps in a vector register.
inline void store_sums(const double *s, double *out, std::int64_t *nans) {
  for (int l = 0; l < tile; ++l) {
    out[l] = s[l];
    nans[l] += s[l] != s[l];
  }
}

// One output position of a tile, every tap inside the series: the branch-free
// case, which the compiler vectorises across the lanes. xt points at the
// tile's values at position t, tap[j] is tap j's distance from t in doubles.
inline void convolve_interior(const double *xt, const std::int64_t *tap,
                              const double *w, double *out,
                              std::int64_t *nans) {
  double s[tile];
  for (int l = 0; l < tile; ++l) {
    s[l] = 0.0;
  }
  VELKOR_UNROLL
  for (int j = 0; j < kernel_length; ++j) {
    const double *xj = xt + tap[j];
    for (int l = 0; l < tile; ++l) {
      s[l] = s[l] + w[j] * xj[l];
    }
  }
  store_sums(s, out, nans);
}

// One output position near an end: taps outside the series are skipped.
inline void convolve_edge(const double *x, std::int64_t ld, std::int64_t n,
                          std::int64_t t, const double *w, std::int64_t d,
                          double *out, std::int64_t *nans) {
  double s[tile];
  for (int l = 0; l < tile; ++l) {
    s[l] = 0.0;
  }
  for (int j = 0; j < kernel_length; ++j) {
    const std::int64_t i = tap_index(t, j, d);
    if (i < 0 || i >= n) {
      continue;
    }
    const double *xj = x + i * ld;
    for (int l = 0; l < tile; ++l) {
      s[l] = s[l] + w[j] * xj[l];
    }
  }
  store_sums(s, out, nans);
}

// When two NaNs meet in an add, x86 returns the first operand's, and which
// operand comes first is the compiler's choice for s + w * x: the vectorised
// loops may put w * x first. So a NaN output is summed again here, for its
// lane l only, with the choice written out: a NaN sum stays the NaN it is, as
// when s is the first operand. With at most one NaN operand an add has only
// one answer, so every other output is already right.
double settled_nan(const double *x, std::int64_t ld, std::int64_t n,
                   std::int64_t t, const double *w, std::int64_t d, int l) {
  double s = 0.0;
  for (int j = 0; j < kernel_length; ++j) {
    const std::int64_t i = tap_index(t, j, d);
    if (i >= 0 && i < n && s == s) {
      s = s + w[j] * x[l + i * ld];
    }
  }
  return s;
}

// Same-length, zero-padded dilated convolution of a tile of series, output
// positions t_begin .. t_end - 1 only. Lane l's value at position i is
// x[l + ld * i]; its output at t goes to out[l + tile * (t - t_begin)].
// Taps that fall outside the series are skipped rather than multiplied by
// zero, and each output adds its products in order of tap, starting from
// +0.0, so that every caller gets the same bits (an all-zero window gives
// +0.0, never -0.0).
VELKOR_CLONES
void convolve_dilated(const double *x, std::int64_t ld, std::int64_t n,
                      const Kernel &kernel, int dilation, std::int64_t t_begin,
                      std::int64_t t_end, double *out) {
  const std::int64_t d = dilation;
  const std::int64_t reach = centre_tap * (d < 0 ? -d : d);
  // Positions whose taps all fall inside the series.
  const std::int64_t lo = std::min(std::max(t_begin, reach), t_end);
  const std::int64_t hi = std::max(std::min(t_end, n - reach), lo);
  // Local copies: stores into out cannot change them, so the weights and
  // offsets stay in registers. The offsets are only needed, and only sure to
  // fit, when there are interior positions (then kernel_span * |d| < n).
  double w[kernel_length];
  std::int64_t tap[kernel_length];
  for (int j = 0; j < kernel_length; ++j) {
    w[j] = kernel[j];
    tap[j] = lo < hi ? tap_index(0, j, d) * ld : 0;
  }
  std::int64_t nans[tile] = {};
  double *o = out;
  for (std::int64_t t = t_begin; t < lo; ++t, o += tile) {
    convolve_edge(x, ld, n, t, w, d, o, nans);
  }
  for (std::int64_t t = lo; t < hi; ++t, o += tile) {
    convolve_interior(x + t * ld, tap, w, o, nans);
  }
  for (std::int64_t t = hi; t < t_end; ++t, o += tile) {
    convolve_edge(x, ld, n, t, w, d, o, nans);
  }
  for (int l = 0; l < tile; ++l) {
    if (nans[l] == 0) {
      continue;
    }
    for (std::int64_t t = t_begin; t < t_end; ++t) {
      double &y = out[tile * (t - t_begin) + l];
      if (y != y) {
        y = settled_nan(x, ld, n, t, w, d, l);
      }
    }
  }
}

// Output positions per pass of the single-series convolution, so that its
// scratch is about the size of the series rather than tile times it.
constexpr std::int64_t series_chunk = 1024;

// Convolution of one series of n values (n fits an int) into y[0 .. n - 1].
// The series goes through the batch code with one position apart from the
// next (ld = 1): lane l then sees the series shifted by l, and only lane 0 is
// kept. Seven zeros after the copy keep the other lanes' reads inside it.
void convolve_series(const double *x, std::int64_t n, const Kernel &kernel,
                     int dilation, double *y) {
  std::vector<double> padded(static_cast<std::size_t>(n + tile - 1), 0.0);
  std::copy(x, x + n, padded.begin());
  std::vector<double> conv(static_cast<std::size_t>(tile * series_chunk));
  for (std::int64_t t0 = 0; t0 < n; t0 += series_chunk) {
    const std::int64_t t1 = std::min(n, t0 + series_chunk);
    convolve_dilated(padded.data(), 1, n, kernel, dilation, t0, t1,
                     conv.data());
    for (std::int64_t t = t0; t < t1; ++t) {
      y[t] = conv[static_cast<std::size_t>(tile * (t - t0))];
    }
  }
}

// Biases counted in one pass over the pooled values.
constexpr int bias_chunk = 4;

// Number of the n pooled values z (tile-major, as convolve_dilated writes
// them) strictly above each of bias_chunk biases, per lane. A comparison with
// NaN is false, so NaN values never count, and a NaN bias (also the filler of
// a short chunk) counts nothing.
VELKOR_CLONES
void count_above(const double *z, std::int64_t n, const double *b,
                 std::int64_t *h) {
  std::int64_t c[bias_chunk][tile] = {};
  for (std::int64_t u = 0; u < n; ++u) {
    const double *zu = z + u * tile;
    VELKOR_UNROLL
    for (int k = 0; k < bias_chunk; ++k) {
      for (int l = 0; l < tile; ++l) {
        c[k][l] += zu[l] > b[k];
      }
    }
  }
  std::copy(&c[0][0], &c[0][0] + bias_chunk * tile, h);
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
};

// One feature group, checked: its kernel is one of the bank, its columns lie
// within the result and the biases, and its pooled positions within the
// series.
struct Group {
  const Kernel *kernel;
  int dilation;
  std::int64_t pool_begin; // pooled positions: pool_begin .. pool_end - 1
  std::int64_t pool_end;
  std::int64_t first; // first feature column (and bias) of the group
  std::int64_t count; // number of features of the group
};

// A group that pools the whole convolution of series of ncol values, or only
// its central part.
Group make_group(const Kernel &kernel, int dilation, bool central, int ncol,
                 std::int64_t first, std::int64_t count) {
  const std::int64_t margin =
      central ? centre_tap * static_cast<std::int64_t>(dilation) : 0;
  return Group{&kernel, dilation, margin, ncol - margin, first, count};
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

// Writes one group's features into rows i0 .. i0 + m - 1 of the result
// (m <= tile). Lane l's value at position t is x[l + ld * t]; conv holds the
// tile's pooled convolutions.
void tile_features(const Batch &batch, const Group &g, const double *x,
                   std::int64_t ld, std::int64_t i0, int m, double *conv) {
  const std::int64_t n = g.pool_end - g.pool_begin;
  convolve_dilated(x, ld, batch.ncol, *g.kernel, g.dilation, g.pool_begin,
                   g.pool_end, conv);
  for (std::int64_t j = 0; j < g.count; j += bias_chunk) {
    const int k_max =
        static_cast<int>(std::min<std::int64_t>(bias_chunk, g.count - j));
    double b[bias_chunk];
    for (int k = 0; k < bias_chunk; ++k) {
      b[k] = k < k_max ? batch.biases[g.first + j + k]
                       : std::numeric_limits<double>::quiet_NaN();
    }
    std::int64_t h[bias_chunk * tile];
    count_above(conv, n, b, h);
    for (int k = 0; k < k_max; ++k) {
      double *col = batch.result + batch.nrow * (g.first + j + k) + i0;
      for (int l = 0; l < m; ++l) {
        col[l] = static_cast<double>(h[k * tile + l]) / static_cast<double>(n);
      }
    }
  }
}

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

// Copies rows i .. i + m - 1 of X (m <= tiles * tile) into consecutive
// tiles of out, tile-major: tile j holds rows i + tile * j onwards, its value
// at position t for lane l at out[tile * (n * j + t) + l]. Lanes past the
// last row are zero. Several tiles per pass read a longer run of each column
// of X at once: with a stride of a multiple of 4 KB (nrow a multiple of 512)
// one tile's 64 bytes per column were the only use of every page visited.
VELKOR_CLONES
void copy_tiles(const double *x, std::int64_t ld, std::int64_t n, int m,
                double *out) {
  double *o = static_cast<double *>(__builtin_assume_aligned(out, line_bytes));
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
// group, so that nothing in a region allocates. All are left uninitialised:
// every value is written before it is read.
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
  AlignedBuffer rows;   // the thread's block of rows, tiled; may be empty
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
                                  int n_threads) {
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
    if (hold) {
      s.rows = aligned_buffer(static_cast<std::size_t>(capacity * ncol));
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
void block_features(const Batch &batch, const Group &g, std::int64_t begin,
                    std::int64_t end, Scratch &s) noexcept {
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
                    tile, i0, static_cast<int>(std::min<std::int64_t>(
                                  tile, end - i0)),
                    s.conv.get());
    }
    return;
  }
  for (std::int64_t i0 = begin; i0 < end; i0 += tile * tiles) {
    const int m =
        static_cast<int>(std::min<std::int64_t>(tile * tiles, end - i0));
    copy_tiles(batch.X + i0, batch.nrow, batch.ncol, m, s.series.get());
    for (int j = 0; j * tile < m; ++j) {
      tile_features(batch, g, s.series.get() + per_tile * j, tile,
                    i0 + tile * j, std::min(tile, m - tile * j), s.conv.get());
    }
  }
}

// Runs one group over all rows, in one parallel region. Nothing in it
// allocates, throws or calls R.
void transform_group(const Batch &batch, const Group &g, int n_threads,
                     std::vector<Scratch> &scratch) {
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
    thread_block(batch.nrow, team, tn, begin, end);
    // A team never has more than n_threads threads, and a thread with rows
    // has tn < nrow, so its buffers exist.
    if (begin < end) {
      block_features(batch, g, begin, end,
                     scratch[static_cast<std::size_t>(tn)]);
    }
  }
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
void transform_batch(const Batch &batch, const std::vector<Group> &groups,
                     int n_threads) {
  prefer_huge_pages(batch.result,
                    static_cast<std::size_t>(batch.nrow) *
                        static_cast<std::size_t>(batch.n_features));
  zero_unwritten_columns(batch, groups);
  const int threads = region_threads(n_threads);
  std::vector<Scratch> scratch = make_scratch(batch, groups, threads);
  for (const Group &g : groups) {
    transform_group(batch, g, threads, scratch);
  }
}

} // namespace

#endif // VELKOR_MINIROCKET_CORE_H
