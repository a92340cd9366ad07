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
#'   series of the fitted form, one row per case, to feed another model;
#'   [minirocket_feature_map()] says what each column is (kernel, dilation,
#'   bias, channels).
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
#' * [features_classifier()] and [features_regressor()] fit the same models
#'   on features you already have (cached for cross-validation, or computed
#'   in chunks).
#'
#' **Parallel work.**
#' * Every function that computes features takes `n_threads` (see
#'   [velkor-threads]).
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
#' @inheritSection velkor-input-forms Input forms
#'
#' @inheritSection velkor-threads Threads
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
