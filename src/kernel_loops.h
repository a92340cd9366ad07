// The kernels' own loops: the arithmetic of one output position, in order of
// tap, for a tile of series at once, with each kernel's signs known at
// compile time.
//
// 84 kernels, each with a plain and a fused version, are 168 loops to
// compile, most of a build's time in one unit. So they are compiled in
// parts, each part a unit of its own (kernels_1.cpp to kernels_6.cpp) that a
// parallel make builds side by side, and the core calls them through
// convolve_part() and convolve_part_fused(). A loop's arithmetic is the
// same wherever it is compiled: the flags are the same, and without
// -ffast-math the compiler never reorders floating-point additions.
//
// Everything here is in the named namespace velkor, not an anonymous one as
// in the core, since the parts and the core must agree on one TileRun.

#ifndef VELKOR_KERNEL_LOOPS_H
#define VELKOR_KERNEL_LOOPS_H

#include <cstdint>
#include <utility>

namespace velkor {

// Kernel geometry: nine taps, the centre one aligned with the output
// position, four on either side, so a kernel at dilation d spans
// kernel_span * d positions and reaches centre_tap * d beyond the output.
constexpr int kernel_length = 9;
constexpr int centre_tap = 4;
constexpr int kernel_span = kernel_length - 1;
constexpr int n_kernels = 84;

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

// The loops are short and fixed; without these the compiler neither inlines
// the kernels' loops into their clones nor, where the buffers might overlap,
// vectorises across the lanes.
#if defined(__GNUC__)
#define VELKOR_INLINE inline __attribute__((always_inline))
#define VELKOR_RESTRICT __restrict__
#else
#define VELKOR_INLINE inline
#define VELKOR_RESTRICT
#endif

// The positions of kernel id's three 2.0 weights as bits 0 to 8, in the
// bank's order, for the kernels' signs to be known at compile time.
constexpr unsigned kernel_twos(int id) {
  int k = 0;
  for (int a = 0; a < kernel_length; ++a) {
    for (int b = a + 1; b < kernel_length; ++b) {
      for (int c = b + 1; c < kernel_length; ++c) {
        if (k++ == id) {
          return (1u << a) | (1u << b) | (1u << c);
        }
      }
    }
  }
  return 0;
}
static_assert(kernel_twos(0) == 0x7u && kernel_twos(6) == 0x103u &&
                  kernel_twos(83) == 0x1c0u,
              "kernel_twos follows the bank's order");

// Every weight is 2 or -1, so every product w * x is exact, and
// s + w * x is the rounding of one exact value, which additions reach too:
// s - x for a -1 tap, and s + x2 for a 2 tap, x2 = x + x being 2 * x bit for
// bit (it overflows exactly when 2 * x does). The loops below therefore add
// and subtract in place of nine multiplies, and give the same bits as the
// products would, NaN aside (see settled_nan): which of two NaNs an add
// returns is the compiler's choice.
//
// They keep the negated sum, n = -s: rounding to nearest is symmetric, so
// n - w * x rounds to exactly -(s + w * x), term by term in the same order.
// Negated, the sum of the first two terms needs one operation, x0 + x1 for
// two -1 taps, so an output takes eight rather than nine. The sums differ
// from the products' only in the sign of a zero (s starts from +0.0, n from
// the first term): n is zero exactly where s is, and neither a comparison
// with a bias nor 0.0 - n, which gives s back, tells the two zeros apart.
//
// Where the processor has fused multiply-adds and no value of the series
// doubles past the largest double (see doubling_exact), a 2 tap is
// fma(-2, x, n): one rounding of the exact n - 2x, the same bits as
// n - (x + x), with no doubling. The adds and the multiply-adds run on
// different units, so some -1 taps go to the multiply-adds too, fma(1, x, n),
// for the eight operations to be shared out evenly between them: the 2 taps
// take three, fused_minus_taps -1 taps more. -ffp-contract=off only keeps
// the compiler from fusing on its own.
constexpr int fused_minus_taps = 1;

constexpr bool is_two(unsigned twos, int j) { return (twos >> j & 1u) != 0; }

// A -1 tap past the first two, which the start takes together.
constexpr bool fused_tap(unsigned twos, int j) {
  int rank = 0;
  for (int i = 2; i < j; ++i) {
    rank += is_two(twos, i) ? 0 : 1;
  }
  return j >= 2 && !is_two(twos, j) && rank < fused_minus_taps;
}

// Takes tap j's term into the negated sums n of one output of a tile: v
// holds the tile's values at the tap's position, prev those at the previous
// tap's. Tap 0 does nothing: tap 1 starts n with both terms. The doubled
// value v + v is the same expression for every term that reads the
// position, so that where outputs are computed together the compiler
// doubles it once for them all.
template <unsigned Twos, bool Fused, int J>
VELKOR_INLINE void add_term(double *n, const double *v, const double *prev) {
  if constexpr (J == 0) {
    (void)n;
    (void)v;
    (void)prev;
  } else if constexpr (J == 1 && is_two(Twos, 0) && is_two(Twos, 1)) {
    for (int l = 0; l < tile; ++l) {
      n[l] = Fused ? __builtin_fma(-2.0, v[l], prev[l] * -2.0)
                   : (0.0 - (prev[l] + prev[l])) - (v[l] + v[l]);
    }
  } else if constexpr (J == 1 && is_two(Twos, 0)) {
    for (int l = 0; l < tile; ++l) {
      n[l] = Fused ? __builtin_fma(-2.0, prev[l], v[l])
                   : v[l] - (prev[l] + prev[l]);
    }
  } else if constexpr (J == 1 && is_two(Twos, 1)) {
    for (int l = 0; l < tile; ++l) {
      n[l] = Fused ? __builtin_fma(-2.0, v[l], prev[l])
                   : prev[l] - (v[l] + v[l]);
    }
  } else if constexpr (J == 1) {
    for (int l = 0; l < tile; ++l) {
      n[l] = prev[l] + v[l];
    }
  } else if constexpr (is_two(Twos, J)) {
    for (int l = 0; l < tile; ++l) {
      n[l] = Fused ? __builtin_fma(-2.0, v[l], n[l]) : n[l] - (v[l] + v[l]);
    }
  } else if constexpr (Fused && fused_tap(Twos, J)) {
    for (int l = 0; l < tile; ++l) {
      n[l] = __builtin_fma(1.0, v[l], n[l]);
    }
  } else {
    for (int l = 0; l < tile; ++l) {
      n[l] = n[l] + v[l];
    }
  }
}

template <unsigned Twos, bool Fused, int... J>
VELKOR_INLINE void add_terms(double *n, const double *xt,
                             const std::int64_t *tap,
                             std::integer_sequence<int, J...>) {
  (add_term<Twos, Fused, J>(n, xt + tap[J], xt + tap[J > 0 ? J - 1 : 0]),
   ...);
}

// One output position of a tile at a time, each output's terms in order of
// tap, in registers: xt points at the values at the run's first position,
// tap[j] is tap j's distance from an output's position in doubles, ld the
// distance between positions.
template <unsigned Twos, bool Fused>
VELKOR_INLINE void convolve_one(const double *VELKOR_RESTRICT xt,
                                std::int64_t ld, const std::int64_t *tap,
                                std::int64_t count,
                                double *VELKOR_RESTRICT out) {
  for (std::int64_t u = 0; u < count; ++u, xt += ld, out += tile) {
    double n[tile];
    add_terms<Twos, Fused>(n, xt, tap,
                           std::make_integer_sequence<int, kernel_length>{});
    for (int l = 0; l < tile; ++l) {
      out[l] = n[l];
    }
  }
}

// Outputs computed together, a dilation apart: outputs t, t + d, ...,
// t + (several - 1) d read positions t - 4d, t - 3d, ..., t + (several + 3) d,
// so that each position's values are loaded, and doubled, once for as many
// as nine terms instead of once per term: loaded once per term, the values
// would be what the additions wait for.
constexpr int several = 4;

// Adds the terms that read position t + (K - 4) d, K = 0 .. several + 7:
// tap K - i of output i, for the outputs that have one, in order of output;
// every output still takes its own terms in order of tap.
template <unsigned Twos, bool Fused, int K, int I>
VELKOR_INLINE void add_output_term(double *n, const double *v,
                                   const double *prev) {
  if constexpr (K - I >= 0 && K - I < kernel_length) {
    add_term<Twos, Fused, K - I>(n, v, prev);
  }
}

template <unsigned Twos, bool Fused, int K, int... I>
VELKOR_INLINE void add_position(double (*n)[tile], const double *v,
                                const double *prev,
                                std::integer_sequence<int, I...>) {
  (add_output_term<Twos, Fused, K, I>(n[I], v, prev), ...);
}

template <unsigned Twos, bool Fused, int... K>
VELKOR_INLINE void add_positions(double (*n)[tile], const double *const *base,
                                 std::int64_t step,
                                 std::integer_sequence<int, K...>) {
  // Position t + (K - 4) d from three bases 4d apart and 0 to 3 steps of d,
  // which the compiler keeps in a few registers rather than twelve.
  // prev, position K - 1, is read only by the taps 1 at K >= 1.
  (add_position<Twos, Fused, K>(
       n, base[K / 4] + (K % 4) * step,
       base[(K > 0 ? K - 1 : 0) / 4] + ((K > 0 ? K - 1 : 0) % 4) * step,
       std::make_integer_sequence<int, several>{}),
   ...);
}

// count output positions t of a tile, each with the several outputs
// t + i d: xt points at the values at the first t, step is d in doubles,
// and output t + i d goes to out[tile * (t - first + i d)]. Every position
// read is within the tile or its zeros.
template <unsigned Twos, bool Fused>
VELKOR_INLINE void convolve_several(const double *VELKOR_RESTRICT xt,
                                    std::int64_t ld, std::int64_t d,
                                    std::int64_t count,
                                    double *VELKOR_RESTRICT out) {
  const std::int64_t step = d * ld;
  const std::int64_t out_step = tile * d;
  for (std::int64_t u = 0; u < count; ++u, xt += ld, out += tile) {
    double n[several][tile];
    const double *base[3] = {xt - 4 * step, xt, xt + 4 * step};
    add_positions<Twos, Fused>(
        n, base, step,
        std::make_integer_sequence<int, several + kernel_span>{});
    // Unrolled, the sums go from their registers to out; as a loop, GCC
    // put them on the stack first and copied them out half a vector at a
    // time.
    VELKOR_UNROLL
    for (int i = 0; i < several; ++i) {
      VELKOR_UNROLL
      for (int l = 0; l < tile; ++l) {
        out[out_step * i + l] = n[i][l];
      }
    }
  }
}

// The arguments of one convolution of a tile, handed through the dispatch on
// kernel id: count output positions from the one x points at, to out;
// tap as for convolve_one; d the dilation when outputs can be computed
// several at a time (all their reads within the tile and its zeros), else
// 0; fusable when every value doubles exactly (doubling_exact).
struct TileRun {
  const double *x;
  std::int64_t ld;
  const std::int64_t *tap;
  std::int64_t d;
  std::int64_t count;
  double *out;
  bool fusable;
};

template <unsigned Twos, bool Fused>
VELKOR_INLINE void convolve_kernel(const TileRun &r) {
  std::int64_t u = 0;
  if (r.d > 0) {
    // Blocks of several * d outputs: d positions, each with its several.
    const std::int64_t block = several * r.d;
    for (; u + block <= r.count; u += block) {
      convolve_several<Twos, Fused>(r.x + u * r.ld, r.ld, r.d, r.d,
                                    r.out + tile * u);
    }
  }
  convolve_one<Twos, Fused>(r.x + u * r.ld, r.ld, r.tap, r.count - u,
                            r.out + tile * u);
}

// The parts: part p holds kernels p * kernels_per_part onwards.
constexpr int kernel_parts = 6;
constexpr int kernels_per_part = n_kernels / kernel_parts;
static_assert(kernels_per_part * kernel_parts == n_kernels,
              "every kernel belongs to one part");

template <int Part> void convolve_part(int kernel_id, const TileRun &r);

// With fused multiply-adds, where GCC on x86 can choose them at run time:
// the core's clones cannot, since their AVX2 one may run where there is none.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) &&         \
    defined(__GLIBC__)
#define VELKOR_FUSED 1
#define VELKOR_FUSED_TARGET __attribute__((target("avx2,fma")))
template <int Part>
VELKOR_FUSED_TARGET void convolve_part_fused(int kernel_id, const TileRun &r);
#endif

// The definitions, in a part's own unit only, so that no other unit compiles
// the loops again.
#ifdef VELKOR_KERNEL_PART

template <bool Fused, int First, int... I>
VELKOR_INLINE void dispatch_kernel(int id, const TileRun &r,
                                   std::integer_sequence<int, I...>) {
  // One compare per kernel, once per tile and group.
  (void)((id == First + I &&
          (convolve_kernel<kernel_twos(First + I), Fused>(r), true)) ||
         ...);
}

// The kernel's own loops, for the baseline processor: every processor with
// AVX2 has fused multiply-adds too and takes the version below, where it is
// built (one set of the kernels' loops per processor takes long to compile).
template <int Part> void convolve_part(int kernel_id, const TileRun &r) {
  dispatch_kernel<false, Part * kernels_per_part>(
      kernel_id, r, std::make_integer_sequence<int, kernels_per_part>{});
}
template void convolve_part<VELKOR_KERNEL_PART>(int, const TileRun &);

#ifdef VELKOR_FUSED
template <int Part>
VELKOR_FUSED_TARGET void convolve_part_fused(int kernel_id, const TileRun &r) {
  dispatch_kernel<true, Part * kernels_per_part>(
      kernel_id, r, std::make_integer_sequence<int, kernels_per_part>{});
}
template void convolve_part_fused<VELKOR_KERNEL_PART>(int, const TileRun &);
#endif

#endif // VELKOR_KERNEL_PART

} // namespace velkor

#endif // VELKOR_KERNEL_LOOPS_H
