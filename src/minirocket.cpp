// The MiniRocket core: the kernel bank, the dilated convolution, and the
// two operations R calls (one series, or a batch of series into features).
//
// Everything below the operations runs over raw pointers with no R types, so
// it can run on OpenMP worker threads. Only the operations touch Rcpp, and
// only on the thread that made the .Call.

#include <Rcpp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using Kernel = std::array<double, 9>;
using KernelBank = std::vector<Kernel>;

constexpr int n_kernels = 84;

KernelBank build_kernel_bank() {
  KernelBank bank;
  bank.reserve(n_kernels);
  // Lexicographic order of the positions (a, b, c) of the three 2.0 weights:
  // the fitted parameters name kernels by their rank in this order.
  for (int a = 0; a < 9; ++a) {
    for (int b = a + 1; b < 9; ++b) {
      for (int c = b + 1; c < 9; ++c) {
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
  // Taken as unsigned, a negative id (NA included) is larger than any valid one.
  return static_cast<unsigned int>(id) < static_cast<unsigned int>(n_kernels);
}

// Same-length, zero-padded dilated convolution. Taps that fall outside the
// series are skipped rather than multiplied by zero, and each output adds its
// products in order of tap, starting from +0.0, so that every caller gets the
// same bits (an all-zero window gives +0.0, never -0.0).
std::vector<double> convolve_dilated(const double *x, int n,
                                     const Kernel &kernel, int dilation) {
  std::vector<double> out(static_cast<std::size_t>(n));
  const std::int64_t d = dilation;
  for (std::int64_t t = 0; t < n; ++t) {
    double s = 0.0;
    for (int j = 0; j < 9; ++j) {
      // 64-bit, because t + 4 * d overflows an int for large dilations.
      const std::int64_t i = t + (j - 4) * d;
      if (i >= 0 && i < n) {
        s = s + kernel[j] * x[i];
      }
    }
    out[static_cast<std::size_t>(t)] = s;
  }
  return out;
}

// One feature group, as the driver hands it to every thread of its region.
struct Group {
  const double *X;
  std::int64_t nrow;
  int ncol;
  const double *biases;
  double *result;
  const Kernel *kernel;
  int dilation;
  int padding;
  std::int64_t margin; // convolution positions at each end with a tap outside
  std::int64_t first;  // first feature column (and bias) of the group
  std::int64_t count;  // number of features of the group
  std::int64_t central_length;
};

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

// Writes one group's features into row i of the result.
void series_features(const Group &g, std::int64_t i) {
  std::vector<double> s(static_cast<std::size_t>(g.ncol));
  for (std::int64_t t = 0; t < g.ncol; ++t) {
    s[static_cast<std::size_t>(t)] = g.X[i + g.nrow * t];
  }
  const std::vector<double> y =
      convolve_dilated(s.data(), g.ncol, *g.kernel, g.dilation);

  const double *z = y.data();
  std::int64_t n = g.ncol;
  if (g.padding != 0) {
    z += g.margin;
    n = g.central_length;
  }
  for (std::int64_t j = 0; j < g.count; ++j) {
    const std::int64_t col = g.first + j;
    const double b = g.biases[col];
    std::int64_t h = 0;
    // A comparison with NaN is false: NaN values and NaN biases never count.
    for (std::int64_t u = 0; u < n; ++u) {
      h += z[u] > b;
    }
    g.result[i + g.nrow * col] =
        static_cast<double>(h) / static_cast<double>(n);
  }
}

// Runs one group over all rows. Nothing here may throw or call R: a failed
// allocation is caught and reported through the return value.
bool transform_group(const Group &g, int n_threads) {
  bool failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(n_threads)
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
    thread_block(g.nrow, team, tn, begin, end);
    try {
      for (std::int64_t i = begin; i < end; ++i) {
        series_features(g, i);
      }
    } catch (...) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
      failed = true;
    }
  }
  return !failed;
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

} // namespace

// [[Rcpp::export]]
Rcpp::NumericVector minirocket_get_convolutions_cpp(Rcpp::NumericVector x,
                                                    int kernel_id,
                                                    int dilation) {
  const KernelBank &bank = kernel_bank();
  if (!valid_kernel_id(kernel_id)) {
    Rcpp::stop("kernel_id debe estar entre 0 y 83.");
  }
  if (x.size() > INT_MAX) {
    Rcpp::stop("x no puede tener m\u00e1s de 2147483647 valores.");
  }
  const int n = static_cast<int>(x.size());
  const std::vector<double> y =
      convolve_dilated(x.begin(), n, bank[kernel_id], dilation);
  return Rcpp::NumericVector(y.begin(), y.end());
}

// [[Rcpp::export]]
Rcpp::NumericMatrix minirocket_transform_cpp(Rcpp::NumericMatrix X,
                                             Rcpp::IntegerVector kernel_ids,
                                             Rcpp::IntegerVector dilations,
                                             Rcpp::IntegerVector padding_flags,
                                             Rcpp::IntegerVector bias_offsets,
                                             Rcpp::NumericVector biases,
                                             int n_threads) {
  const KernelBank &bank = kernel_bank();
  const std::int64_t nrow = X.nrow();
  const int ncol = X.ncol();
  const R_xlen_t n_groups = kernel_ids.size();
  if (dilations.size() != n_groups || padding_flags.size() != n_groups ||
      bias_offsets.size() != n_groups + 1) {
    Rcpp::stop("Las dimensiones de kernel_ids, dilations, padding_flags y "
               "bias_offsets son inconsistentes.");
  }
  // NA arrives as the most negative int, so it is refused here too.
  if (n_threads < 0) {
    Rcpp::stop("n_threads debe ser mayor o igual que 0.");
  }
  const int n_features = bias_offsets[n_groups];
  if (n_features < 0) {
    Rcpp::stop("bias_offsets y biases son inconsistentes.");
  }

  // Every group that will run is checked before the result exists, so that no
  // thread can read or write out of bounds and a refused call leaves nothing.
  std::vector<Group> groups;
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    const std::int64_t first = bias_offsets[g];
    const std::int64_t last = bias_offsets[g + 1];
    if (last <= first) {
      continue;
    }
    const int padding = padding_flags[g];
    if (padding != 0 && padding != 1) {
      Rcpp::stop("padding_flags debe contener solo los valores 0 y 1.");
    }
    const std::int64_t d = dilations[g];
    const std::int64_t central_length = ncol - 8 * d;
    if (padding == 1 && central_length <= 0) {
      // Series too short for a central part: the columns stay 0.
      continue;
    }
    if (padding == 1 && d < 0) {
      Rcpp::stop("dilations no puede ser negativa en un grupo con "
                 "padding_flags 1.");
    }
    if (!valid_kernel_id(kernel_ids[g])) {
      Rcpp::stop("kernel_ids debe contener valores entre 0 y 83.");
    }
    if (first < 0 || last > n_features || last > biases.size()) {
      Rcpp::stop("bias_offsets y biases son inconsistentes.");
    }
    groups.push_back(Group{nullptr, nrow, ncol, nullptr, nullptr,
                           &bank[kernel_ids[g]], dilations[g], padding, 4 * d,
                           first, last - first, central_length});
  }

  Rcpp::NumericMatrix result(static_cast<int>(nrow), n_features);
  const int threads = region_threads(n_threads);
  for (Group &g : groups) {
    g.X = X.begin();
    g.biases = biases.begin();
    g.result = result.begin();
    if (!transform_group(g, threads)) {
      throw std::bad_alloc();
    }
  }
  return result;
}
