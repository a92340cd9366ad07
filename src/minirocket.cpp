// The two operations R calls, one series or a batch of series into features:
// they check the arguments, with the messages the user reads, make the R
// result, and hand raw pointers to the core. Only these functions touch Rcpp,
// and only on the thread that made the .Call.

// The core comes before any R header, so that it cannot use R.
#include "minirocket_core.h"

#include <Rcpp.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

// The checks that need no group. The lengths come first: every other check
// reads bias_offsets[n_groups].
void check_transform_arguments(const Rcpp::IntegerVector &kernel_ids,
                               const Rcpp::IntegerVector &dilations,
                               const Rcpp::IntegerVector &padding_flags,
                               const Rcpp::IntegerVector &bias_offsets,
                               int n_threads) {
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
  if (bias_offsets[n_groups] < 0) {
    Rcpp::stop("bias_offsets y biases son inconsistentes.");
  }
}

// Every group that will run is checked before the result exists, so that no
// thread can read or write out of bounds and a refused call leaves nothing.
// Groups with no features, or with no central part to pool, are left out:
// their columns stay 0.
std::vector<Group> plan_groups(int ncol, const Rcpp::IntegerVector &kernel_ids,
                               const Rcpp::IntegerVector &dilations,
                               const Rcpp::IntegerVector &padding_flags,
                               const Rcpp::IntegerVector &bias_offsets,
                               R_xlen_t n_biases) {
  const R_xlen_t n_groups = kernel_ids.size();
  const std::int64_t n_features = bias_offsets[n_groups];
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
    const int d = dilations[g];
    if (padding == 1 && central_length(ncol, d) <= 0) {
      continue;
    }
    if (padding == 1 && d < 0) {
      Rcpp::stop("dilations no puede ser negativa en un grupo con "
                 "padding_flags 1.");
    }
    if (!valid_kernel_id(kernel_ids[g])) {
      Rcpp::stop("kernel_ids debe contener valores entre 0 y 83.");
    }
    if (first < 0 || last > n_features || last > n_biases) {
      Rcpp::stop("bias_offsets y biases son inconsistentes.");
    }
    groups.push_back(
        make_group(kernel_ids[g], d, padding == 1, ncol, first, last - first));
  }
  return groups;
}

} // namespace

// [[Rcpp::export]]
Rcpp::NumericVector minirocket_get_convolutions_cpp(Rcpp::NumericVector x,
                                                    int kernel_id,
                                                    int dilation) {
  kernel_bank();
  if (!valid_kernel_id(kernel_id)) {
    Rcpp::stop("kernel_id debe estar entre 0 y 83.");
  }
  if (x.size() > INT_MAX) {
    Rcpp::stop("x no puede tener m\u00e1s de 2147483647 valores.");
  }
  // Made before the core's scratch: an R allocation that fails leaves by a
  // long jump, which would skip the scratch's destructors.
  Rcpp::NumericVector y(x.size());
  convolve_series(x.begin(), x.size(), kernel_id, dilation, y.begin());
  return y;
}

// [[Rcpp::export]]
Rcpp::NumericMatrix minirocket_transform_cpp(Rcpp::NumericMatrix X,
                                             Rcpp::IntegerVector kernel_ids,
                                             Rcpp::IntegerVector dilations,
                                             Rcpp::IntegerVector padding_flags,
                                             Rcpp::IntegerVector bias_offsets,
                                             Rcpp::NumericVector biases,
                                             int n_threads) {
  kernel_bank();
  check_transform_arguments(kernel_ids, dilations, padding_flags, bias_offsets,
                            n_threads);
  const std::vector<Group> groups =
      plan_groups(X.ncol(), kernel_ids, dilations, padding_flags, bias_offsets,
                  biases.size());
  const int n_features = bias_offsets[kernel_ids.size()];
  Rcpp::NumericMatrix result = Rcpp::no_init_matrix(X.nrow(), n_features);
  const Batch batch{X.begin(),      X.nrow(),       X.ncol(),
                    biases.begin(), result.begin(), n_features};
  transform_batch(batch, groups, n_threads);
  return result;
}
