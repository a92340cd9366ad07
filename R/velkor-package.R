#' velkor: MiniRocket time-series classification and regression
#'
#' velkor classifies time series, and predicts numbers from them, with
#' MiniRocket (Dempster, Schmidt and Webb, KDD 2021). A compiled,
#' multi-threaded core convolves every series with 84 fixed kernels of length 9
#' at a range of dilations and pools each convolution into PPV features (the
#' share of values above a bias); a linear model on those features is a
#' strong, fast baseline with no tuning and no deep learning. The features are
#' the same, bit for bit, at every thread count and wherever they are
#' computed.
#'
#' @section Functions by task:
#' **Data.**
#' * [ucr_read()] reads a file of the UCR archive (label first, then the
#'   values; tabs, commas or spaces).
#' * [ts_read()] reads a `.ts` file of the time-series archive (the UEA
#'   multivariate archive's format: several channels, variable lengths,
#'   missing values, class labels or a numeric target).
#' * [cbf_data()] generates the Cylinder-Bell-Funnel data, for trials with no
#'   file at all.
#'
#' **Transform.**
#' * [minirocket_fit()] chooses the dilations, the biases and, for several
#'   channels, the channels of each group, from a training set.
#' * [minirocket_transform()] computes the feature matrix of any set of
#'   series of the fitted form, one row per case, to feed another model.
#'
#' **Models.**
#' * [minirocket_classifier()] fits the transform and a classifier in one
#'   call: a ridge classifier whose penalty is chosen by exact leave-one-out
#'   error (`method = "ridge"`), or, for large training sets, a multinomial
#'   logistic regression trained by minibatches (`method = "logistic"`);
#'   `method = "auto"` picks by the size of the training set. `predict()`
#'   gives classes, decision scores (`type = "decision"`) or, for the
#'   logistic model, class probabilities (`type = "prob"`).
#' * [minirocket_regressor()] fits the transform and a ridge regression of a
#'   numeric target; `predict()` gives a numeric vector.
#'
#' **Parallel work.**
#' * Every function that computes features takes `n_threads` (see Threads
#'   below).
#' * `parallel = "future"` (or the option `velkor.parallel`) sends blocks of
#'   cases to the workers of the user's `future` plan: local processes,
#'   other machines or a scheduler. The result is identical to the local one,
#'   and `predict()` brings back only each block's predictions. The default,
#'   `"threads"`, works in the R process itself. `future` is a suggested
#'   package, needed only for this.
#' * Long transforms report progress through `progressr`, a block at a time,
#'   from local work and from future workers alike. Nothing shows until a
#'   handler is enabled, e.g. `progressr::handlers(global = TRUE)`.
#'
#' @section Input forms:
#' The fitting, transform and model functions take the series in any of these
#' forms, and the readers return them:
#' * a numeric matrix, or a data frame of numeric columns: univariate series
#'   of one length, one per row;
#' * a numeric array `x[case, channel, time]`: several channels, one length;
#' * a list of numeric vectors: univariate series of different lengths;
#' * a list of numeric matrices, channels in rows and time in columns:
#'   several channels (the same number in every case), different lengths;
#' * a numeric vector: one univariate series;
#' * a `ts` object of several series: its columns are the series (R's
#'   convention).
#'
#' Missing values are refused: impute them first. A transform or a
#' prediction gets the form the model was fitted on, with the same number of
#' channels, and, for a model fitted on series of one length, that length.
#'
#' @section Threads:
#' `n_threads` is resolved in this order, the first that is set winning: the
#' argument, the option `velkor.threads`, the environment variable
#' `VELKOR_NUM_THREADS`, and otherwise the cores this process may use
#' ([parallelly::availableCores()]: container quotas, batch allocations,
#' `mc.cores`), less those that other programs keep busy at the moment of
#' the call, and at least one. A process forked by R (for example by
#' `parallel::mclapply()`) runs the transform on one thread, because the GNU
#' OpenMP runtime can hang there. The features, and so every prediction, do
#' not depend on the thread count. With `parallel = "future"`, each worker
#' uses the count the caller set or, if none, its own default there, which
#' future limits to one thread on its multisession and cluster workers. See
#' the section Threads of [minirocket_transform()].
#'
#' @section Reproducibility:
#' With a `seed`, a fit (the transform, and the model's own random choices)
#' is reproducible, and the caller's random state is left as it was. A seed
#' reproduces a fit only under the same [RNGkind()].
#'
#' @examples
#' train <- cbf_data(n_per_class = 10, seed = 1)
#' test <- cbf_data(n_per_class = 20, seed = 2)
#' model <- minirocket_classifier(train$x, train$y, num_features = 840,
#'                                seed = 1, n_threads = 1)
#' mean(predict(model, test$x, n_threads = 1) == test$y)
#' @useDynLib velkor, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
