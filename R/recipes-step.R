# Layer: the API, for tidymodels. A recipes step that fits the transform in
# prep() and computes the features in bake(). recipes is suggested, not
# imported: its generics get these methods through the delayed S3
# registration of NAMESPACE, when (and only if) recipes is loaded.

#' MiniRocket features in a recipe
#'
#' `step_minirocket()` adds to a recipe a step that
#' replaces time series by their MiniRocket features. `recipes::prep()` fits
#' the transform ([minirocket_fit()]) on the training rows only, so that
#' resampling and tuning in tidymodels never let a test fold's series choose
#' the biases; `recipes::bake()` computes the features
#' ([minirocket_transform()]) of any rows.
#'
#' @section The series:
#' The selected columns hold one series per row, in one of two layouts:
#' * several numeric columns, one per time point, read in the order of the
#'   selection (the UCR layout: `all_numeric_predictors()` selects them in
#'   the data's order), so that each row is one series of one length;
#'   names that are numbers, or one stem followed by numbers, are read in
#'   the order of the numbers, as every velkor function reads them (see
#'   [velkor-input-forms]), with a message when the selection holds them in
#'   another order;
#' * one list-column whose elements are the series: numeric vectors, of any
#'   lengths, or channel x time matrices (see [velkor-input-forms]).
#'
#' Missing values are refused unless `missing_values = "interpolate"`, as in
#' [minirocket_fit()]; the fitted step fills new rows the same way.
#'
#' @section Features:
#' The new columns are named by `prefix` and zero-padded numbers
#' (`minirocket_0001`, ..., `minirocket_9996`), in the order of the
#' columns of [minirocket_transform()], and have the role `"predictor"`. The
#' features are the transform's own, bit for bit, whatever `n_threads`.
#'
#' @section Tidying:
#' When you `tidy()` this step after `prep()`, a tibble
#' with one row per feature: `terms` (the new column), `group`, `kernel`,
#' `dilation`, `pooling`, `bias`, `channels` (a list) and `id`, as
#' [minirocket_feature_map()] describes them. Before `prep()` the tibble has
#' one row per selector, with `NA` in the feature fields.
#'
#' @section Tuning:
#' `num_features` is tunable: `tunable()` gives it the parameter
#' [minirocket_num_features()], whose values are multiples of 84 (from 84
#' to 19992), so that every value a grid or a search proposes is the
#' number of features fitted, and tuning reports the model it fitted.
#'
#' @param recipe A recipe object; the step is added to its sequence of
#'   operations.
#' @param ... One or more selector functions choosing the columns of the
#'   series (see `?recipes::selections`).
#' @param role The role of the new feature columns.
#' @param trained A logical: has the step been prepped? Set by `prep()`.
#' @param num_features,max_dilations_per_kernel,seed,reference_length,missing_values,normalise
#'   The arguments of [minirocket_fit()], used by `prep()`.
#'   `reference_length` applies to a list-column only.
#' @param n_threads,parallel The arguments of [minirocket_transform()],
#'   used when the features are computed (in `prep()` for the training rows
#'   and in `bake()`); they do not change the features.
#' @param prefix The start of the new columns' names.
#' @param keep_original_cols A logical: keep the series' columns next to the
#'   features?
#' @param transform The fitted transform, set by `prep()`.
#' @param columns The names of the selected columns, set by `prep()`.
#' @param skip A logical: should the step be skipped when the recipe is baked
#'   by `recipes::bake()`? Steps are always applied by `recipes::prep()`.
#' @param id A character string that is unique to this step.
#' @return An updated version of `recipe` with the new step added to the
#'   sequence of any existing operations.
#' @seealso [minirocket_fit()], [minirocket_transform()],
#'   [velkor-mlr3] for mlr3.
#' @examples
#' if (requireNamespace("recipes", quietly = TRUE)) {
#'   library(recipes)
#'   train <- cbf_data(n_per_class = 10, seed = 1)
#'   test <- cbf_data(n_per_class = 5, seed = 2)
#'   wide <- function(d) data.frame(class = d$y, d$x)   # X1 ... X128
#'
#'   rec <- recipe(class ~ ., data = wide(train)) |>
#'     step_minirocket(all_numeric_predictors(), num_features = 168,
#'                     seed = 1, n_threads = 1)
#'   rec
#'   prepped <- prep(rec)
#'   baked <- bake(prepped, new_data = wide(test))
#'   dim(baked)   # class and 168 features
#'   tidy(prepped, number = 1)
#'
#'   # Series of several lengths, in a list-column.
#'   ragged <- data.frame(class = factor(rep(c("a", "b"), 4)))
#'   ragged$series <- lapply(20 + 5 * (1:8), rnorm)
#'   rec2 <- recipe(class ~ series, data = ragged) |>
#'     step_minirocket(series, num_features = 84, seed = 1, n_threads = 1)
#'   dim(bake(prep(rec2), new_data = NULL))
#' }
#' @export
step_minirocket <- function(recipe, ..., role = "predictor", trained = FALSE,
                            num_features = 10000,
                            max_dilations_per_kernel = 32, seed = NULL,
                            reference_length = NULL,
                            missing_values = c("refuse", "interpolate"),
                            normalise = c("none", "series"),
                            n_threads = NULL, parallel = NULL,
                            prefix = "minirocket_",
                            keep_original_cols = FALSE, transform = NULL,
                            columns = NULL, skip = FALSE,
                            id = recipes::rand_id("minirocket")) {
  if (!is.character(prefix) || length(prefix) != 1L || is.na(prefix)) {
    signal_error(gettext("prefix must be a single string.", domain = "R-velkor"),
                 "argument")
  }
  if (!isTRUE(keep_original_cols) && !isFALSE(keep_original_cols)) {
    signal_error(gettext("keep_original_cols must be TRUE or FALSE.",
                         domain = "R-velkor"), "argument")
  }
  recipes::add_step(recipe, step_minirocket_new(
    terms = rlang::enquos(...), role = role, trained = trained,
    num_features = num_features,
    max_dilations_per_kernel = max_dilations_per_kernel, seed = seed,
    reference_length = reference_length,
    missing_values = match.arg(missing_values),
    normalise = check_normalise(normalise), n_threads = n_threads,
    parallel = parallel, prefix = prefix,
    keep_original_cols = keep_original_cols, transform = transform,
    columns = columns, skip = skip, id = id))
}

step_minirocket_new <- function(terms, role, trained, num_features,
                                max_dilations_per_kernel, seed,
                                reference_length, missing_values, normalise,
                                n_threads, parallel, prefix,
                                keep_original_cols, transform, columns, skip,
                                id) {
  recipes::step("minirocket", terms = terms, role = role, trained = trained,
                num_features = num_features,
                max_dilations_per_kernel = max_dilations_per_kernel,
                seed = seed, reference_length = reference_length,
                missing_values = missing_values, normalise = normalise,
                n_threads = n_threads, parallel = parallel, prefix = prefix,
                keep_original_cols = keep_original_cols,
                transform = transform, columns = columns, skip = skip,
                id = id)
}

#' @exportS3Method recipes::prep
prep.step_minirocket <- function(x, training, info = NULL, ...) {
  columns <- recipes::recipes_eval_select(x$terms, training, info)
  transform <- NULL
  columns <- series_columns(columns, "step_minirocket()")
  if (length(columns)) {
    transform <- minirocket_fit(
      x = frame_series(training, columns, "step_minirocket()"),
      num_features = x$num_features,
      max_dilations_per_kernel = x$max_dilations_per_kernel,
      seed = x$seed, reference_length = x$reference_length,
      missing_values = x$missing_values,
      normalise = if (is.null(x$normalise)) "none" else x$normalise)
  }
  step_minirocket_new(
    terms = x$terms, role = x$role, trained = TRUE,
    num_features = x$num_features,
    max_dilations_per_kernel = x$max_dilations_per_kernel, seed = x$seed,
    reference_length = x$reference_length,
    missing_values = x$missing_values, normalise = x$normalise,
    n_threads = x$n_threads, parallel = x$parallel, prefix = x$prefix,
    keep_original_cols = x$keep_original_cols, transform = transform,
    columns = columns, skip = x$skip, id = x$id)
}

#' @exportS3Method recipes::bake
bake.step_minirocket <- function(object, new_data, ...) {
  columns <- object$columns
  if (!length(columns)) {
    return(new_data)
  }
  recipes::check_new_data(columns, object, new_data)
  width <- object$transform$num_features
  features <- if (nrow(new_data) == 0L) {
    matrix(numeric(0), 0L, width)
  } else {
    minirocket_transform(
      object = object$transform,
      x = frame_series(new_data, columns, "step_minirocket()"),
      n_threads = object$n_threads, parallel = object$parallel)
  }
  features <- as.data.frame(features, optional = TRUE)
  names(features) <- feature_columns(width, object$prefix)
  features <- tibble::as_tibble(features)
  clash <- intersect(names(features), setdiff(names(new_data), columns))
  if (length(clash)) {
    signal_error(gettextf("step_minirocket() would name its features as columns the data already has (%s): give it another prefix.",
      paste(utils::head(clash, 3L), collapse = ", "), domain = "R-velkor"),
      "argument")
  }
  new_data <- recipes::remove_original_cols(new_data, object, columns)
  tibble::as_tibble(c(as.list(new_data), as.list(features)))
}

#' @export
print.step_minirocket <- function(x, width = max(20, options()$width - 35),
                                  ...) {
  recipes::print_step(x$columns, x$terms, x$trained,
                      title = paste0(gettext("MiniRocket features from",
                                             domain = "R-velkor"), " "),
                      width = width)
  invisible(x)
}

#' @exportS3Method generics::tidy
tidy.step_minirocket <- function(x, ...) {
  if (recipes::is_trained(x) && !is.null(x$transform)) {
    map <- minirocket_feature_map(object = x$transform)
    out <- tibble::tibble(
      terms = feature_columns(nrow(map), x$prefix), group = map$group,
      kernel = map$kernel, dilation = map$dilation, pooling = map$pooling,
      bias = map$bias, channels = unclass(map$channels))
  } else {
    terms <- if (recipes::is_trained(x)) character() else
      recipes::sel2char(x$terms)
    n <- length(terms)
    out <- tibble::tibble(
      terms = terms, group = rep(NA_integer_, n),
      kernel = rep(NA_integer_, n), dilation = rep(NA_integer_, n),
      pooling = rep(NA_character_, n), bias = rep(NA_real_, n),
      channels = rep(list(NULL), n))
  }
  out$id <- rep(x$id, nrow(out))
  out
}

#' @exportS3Method generics::tunable
tunable.step_minirocket <- function(x, ...) {
  tibble::tibble(
    name = "num_features",
    call_info = list(list(pkg = "velkor", fun = "minirocket_num_features")),
    source = "recipe", component = "step_minirocket", component_id = x$id)
}

#' The number of MiniRocket features, as a tuning parameter
#'
#' A `dials` parameter for `num_features` whose values are multiples of 84
#' (the transform has 84 kernels, and [minirocket_fit()] rounds any other
#' count down to one): the values a grid or a search proposes are the
#' numbers of features fitted. It is the parameter `tunable()` gives for
#' [step_minirocket()]'s `num_features`.
#'
#' The parameter's own scale is the number of features per kernel (its
#' range prints as such, from 1 to 238 by default); its values come back
#' as numbers of features, multiples of 84.
#'
#' @param range The smallest and largest number of features: multiples of
#'   84 from 84 to 100000 (others are rounded to the nearest multiple).
#' @return A quantitative parameter of the dials package (class
#'   `"quant_param"`).
#' @examples
#' if (requireNamespace("dials", quietly = TRUE)) {
#'   p <- minirocket_num_features()
#'   dials::grid_regular(p, levels = 4)
#'   dials::value_seq(minirocket_num_features(c(840, 10080)), 3)
#' }
#' @export
minirocket_num_features <- function(range = c(84L, 19992L)) {
  if (!requireNamespace("dials", quietly = TRUE) ||
      !requireNamespace("scales", quietly = TRUE)) {
    signal_error(gettext("minirocket_num_features() needs the packages dials and scales, which are not installed: install them with install.packages(\"dials\").",
                         domain = "R-velkor"), "dependency")
  }
  per_kernel <- if (is.numeric(range) && length(range) == 2L &&
                    !anyNA(range)) round(range / n_kernels)
  if (is.null(per_kernel) || per_kernel[1L] < 1 ||
      per_kernel[2L] * n_kernels > max_features ||
      per_kernel[1L] > per_kernel[2L]) {
    signal_error(gettextf("range must be two increasing numbers of features from 84 to %d, not %s.",
                          max_features, shown_value(range),
                          domain = "R-velkor"),
                 "argument")
  }
  per_84 <- scales::trans_new(
    "features per kernel (x 84)",
    transform = function(x) x / n_kernels,
    inverse = function(x) n_kernels * round(x))
  dials::new_quant_param(
    type = "integer", range = as.integer(per_kernel),
    inclusive = c(TRUE, TRUE), trans = per_84,
    label = c(num_features = "# MiniRocket features"), finalize = NULL)
}

#' @exportS3Method generics::required_pkgs
required_pkgs.step_minirocket <- function(x, ...) {
  "velkor"
}
