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
#'   gives classes, decision scores (`type = "decision"`) or class
#'   probabilities (`type = "prob"`), calibrated for the ridge on its exact
#'   leave-one-out scores.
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
#' * Every call reports its progress through `progressr` as one bar,
#'   labelled with the phase under way (the transform, a block at a time,
#'   from local work and from future workers alike; a model's training and
#'   scoring). Nothing shows until a handler is enabled, e.g.
#'   `progressr::handlers(global = TRUE)`.
#'
#' **Messages and conditions.** Messages are English, or Spanish in a
#' Spanish session (`LANGUAGE=es`); every error is a `velkor_error` and
#' every warning a `velkor_warning`, with a subclass per kind, so that a
#' program catches them by class (see [velkor-conditions]).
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

#' Memory and linear algebra of velkor's models
#'
#' How much memory the models of [minirocket_classifier()],
#' [minirocket_regressor()] and [features_classifier()] hold while they fit,
#' how `method = "auto"` decides to stream, and how the ridge runs on R's
#' reference BLAS.
#'
#' @section Memory:
#' The in-memory models (`"ridge"`, `"logistic"`) hold the training
#' features while they fit: \eqn{8 n p} bytes, 80 kB per series at 9996
#' features. The logistic model needs about twice that while fitting (a
#' copy with one series per column, for fast minibatches), and peaks were
#' measured at 2.9 times the features (21,000 x 300 and 50,000 x 500); the
#' estimate below takes 2.9 for both models. The ridge keeps no
#' standardised copy: beside the features it holds a block of 256
#' standardised columns and three \eqn{n \times n} matrices (the Gram
#' matrix and its eigendecomposition), and each forked process of the Gram
#' matrix one \eqn{n \times n} matrix of its own. Before the transform starts, a named in-memory model whose
#' estimate exceeds the memory available is refused with a message saying
#' how many series or features would fit. `"auto"` takes `"stream"` when
#' the estimate exceeds three quarters of the memory available. The memory
#' available is what the system reports (`MemAvailable` on Linux; elsewhere
#' it is not known and the in-memory models are taken), or less where the
#' process's address-space limit (`ulimit -v`) leaves less (where velkor
#' cannot tell how much of that limit is in use, it says so once, with a
#' message of class `velkor_message_memory`); the option
#' `velkor.memory` (bytes) sets it instead.
#'
#' `"stream"` holds the series, a few blocks of features (at most 512 MB
#' each, or 512 MB shared among the forked processes of the first pass,
#' held about three times over while they become counts), the held-back
#' series' features (at most 2048 series; not when the forked processes
#' score them), each minibatch's features (shared among the forked
#' processes that make its pieces) and the weights; what it does not grow
#' with is the training set times the features. Its cache of counts
#' (\eqn{n p} bytes for series of at most 255 points, twice that up to
#' 65,535) is kept in memory up to 1 GB (or half the memory available, if
#' less; the option `velkor.cache_memory`, in bytes, sets the limit), where
#' the forked processes share it with the session rather than copy it.
#' A larger cache goes to a file in a folder of its own in the session's
#' temporary folder (the option `velkor.cache_dir` names another folder),
#' both readable by the user alone, written in the first
#' pass and removed when the fit ends: the system keeps what it can of the
#' file in memory it gives back whenever other programs want it, so
#' reading it costs little more than reading memory (bench/models.R), and
#' the disk needs room for it (10 GB for a million series of 150 points).
#' With `options(velkor.cache_dir = FALSE)` there is no file, and every
#' epoch transforms the training series again, which costs one transform
#' of the training set per epoch, and so does the final pass that scores
#' the training series for `fitted()`.
#'
#' The fitted model itself keeps only the transform, the coefficients
#' (\eqn{p} per class) and the training classes, given and fitted.
#'
#' @section Forked processes:
#' The forked processes of a fit (see [velkor-threads]) end with it, on an
#' error or an interrupt too. Each fit that forks also forks a guard that
#' waits on a pipe only the session writes to: if the session dies, by any
#' signal (a job scheduler's `SIGKILL` at its time limit, say), the guard
#' kills the fit's processes at once, even one busy in a long computation,
#' and removes the fit's files. These live in folders named
#' `velkor-<kind>-<process id>-...` of the system's temporary folder (and,
#' for a cache's file, of `velkor.cache_dir`), readable by the user alone;
#' a folder left by a session killed together with its guard is removed by
#' the next fit that makes one there. The processes of the streamed fit
#' talk with the session through named pipes in such a folder: no network
#' port is opened, so no other program can reach them. Where no such folder
#' can be made (a temporary folder that cannot be written), the fit says so
#' once, with a message of class `velkor_message_pool`, and its session does
#' the minibatches' work itself (the first pass still runs on forked
#' processes, without a guard): the same model, more slowly.
#'
#' @section Linear algebra:
#' R's reference BLAS, the default of R on Linux and Windows, runs on one
#' thread. With it, the Gram matrix is computed in parts of 1280 features,
#' and from 1000 series on, on a machine of four processors or more, each
#' penalty gets one Cholesky factorisation in place of one serial
#' eigendecomposition. When the Gram matrix is large
#' enough to repay starting them, its parts and the factorisations run on
#' forked processes, up to the thread count (see [velkor-threads]; none on
#' Windows, where R cannot fork). The parts are added in a fixed order, so
#' the model is the same whatever ran them. The
#' first ridge fit of a session whose linear algebra takes more than 5 s on
#' a reference BLAS says so once, with how to switch (on Debian and Ubuntu,
#' installing `libopenblas0-pthread` is enough).
#'
#' @name velkor-memory
NULL

# The session's state, the one environment velkor keeps between calls:
#   * pid: the process that loaded velkor, a sign of a fork for children
#     that no parallel function made (in_forked_child());
#   * capped: the thread cap was said (threads.R); address_space_told: the
#     address-space limit could not be read, and that was said (utils.R);
#   * blas_noted: the note on a slow reference BLAS was given (ridge.R);
#   * young_bytes: the garbage left since the last collection in a forked
#     worker (collect_young()); primed: the process whose allocator
#     prime_allocator() primed;
#   * processors, processors_key: the machine's counts of processors as
#     read (machine_processors()), and the settings they were read under;
#   * pilot_rates: one thread's time per pooled value, by transform and
#     length, as the session last measured it (pilot.R): the pilot's
#     yardstick, kept between calls so that only a session's first long
#     call for a key pays for the probe;
#   * mlr3: the mlr3 classes, made once a session (mlr3.R).
.velkor_state <- new.env(parent = emptyenv())
.velkor_state$pilot_rates <- new.env(parent = emptyenv())
.velkor_state$mlr3 <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  .velkor_state$pid <- Sys.getpid()
  register_frameworks()
  invisible()
}
