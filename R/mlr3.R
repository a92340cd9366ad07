# Layer: the API, for mlr3. A pipe operator "minirocket" for mlr3pipelines
# and the learners "classif.minirocket" and "regr.minirocket", built and
# added to mlr3's dictionaries when those packages load: their classes
# inherit from classes of the suggested packages, so they can only be made
# once those are there, and loading velkor without them costs nothing.

#' velkor in mlr3
#'
#' With mlr3 loaded, velkor's models are the learners
#' `lrn("classif.minirocket")` and `lrn("regr.minirocket")`; with
#' mlr3pipelines loaded, `po("minirocket")` is a task preprocessing operator
#' that replaces the series by their MiniRocket features, for any learner
#' after it. They join mlr3's dictionaries when those packages load, before
#' or after velkor.
#'
#' @section The series:
#' A task holds one series per row, one numeric column per time point. mlr3
#' lists a task's features sorted by name (`V1`, `V10`, `V100`, `V2`, ...);
#' velkor reads the columns in the order of the task's data, except that
#' names that are numbers, or one stem followed by numbers (`V1` to `V150`,
#' `X1` to `X128`, `t001` to `t500`), are read in the order of the numbers,
#' as every velkor function reads them (see [velkor-input-forms]), with a
#' message when the data holds them in another order. Missing values follow
#' `missing_values`, as in [minirocket_fit()]: the learners have mlr3's
#' property `"missings"` only with `missing_values = "interpolate"`, so that
#' by default mlr3 refuses a task with missing values before training.
#'
#' @section The learners:
#' `"classif.minirocket"` fits [minirocket_classifier()]: the model its
#' `method` names (by default the ridge below 2000 series, the logistic
#' model from 2000 on), whatever the `predict_type`. With
#' `predict_type = "prob"` it gives the model's probabilities (for the
#' ridge, calibrated on its leave-one-out scores; see
#' [predict.minirocket_classifier()]) beside its classes, the most probable
#' class being the predicted one. `"regr.minirocket"` fits
#' [minirocket_regressor()]. Their
#' parameters are velkor's arguments, with velkor's defaults:
#' `num_features`, `seed`, `method`, `alphas`, `max_dilations_per_kernel`,
#' `missing_values`, `normalise` (training) and `n_threads`, `parallel`
#' (training and prediction).
#'
#' @section The pipe operator:
#' `po("minirocket")` fits [minirocket_fit()] on the training task, with the
#' parameters `num_features`, `max_dilations_per_kernel`, `seed`,
#' `missing_values` and `normalise`, and computes the features
#' ([minirocket_transform()], with `n_threads` and `parallel`) of the
#' training task and of every task it predicts on. The features, named `minirocket_0001`, ..., replace the
#' numeric and integer features (or those of `affect_columns`). With mlr3fda
#' installed, a task's functional-data column (`tfd_reg` or `tfd_irreg`)
#' is a series per row instead, its values read in the order of their
#' arguments (their spacing is not used): a regular column is one length,
#' an irregular one has series of their own lengths (see "Series of
#' different lengths" in [minirocket_fit()]). A task with a functional
#' column gives the operator that column, and its numeric features are left
#' as they are; with several, `affect_columns` chooses one.
#'
#' @name velkor-mlr3
#' @seealso [step_minirocket()] for tidymodels.
#' @examples
#' if (requireNamespace("mlr3", quietly = TRUE)) {
#'   library(mlr3)
#'   train <- cbf_data(n_per_class = 10, seed = 1)
#'   data <- data.frame(class = train$y, train$x)
#'   task <- as_task_classif(data, target = "class")
#'   learner <- lrn("classif.minirocket", num_features = 168, seed = 1,
#'                  n_threads = 1)
#'   rr <- resample(task, learner, rsmp("cv", folds = 3))
#'   rr$aggregate(msr("classif.acc"))
#'
#'   if (requireNamespace("mlr3pipelines", quietly = TRUE)) {
#'     library(mlr3pipelines)
#'     graph <- po("minirocket", num_features = 168, seed = 1,
#'                 n_threads = 1) %>>% lrn("classif.rpart")
#'     as_learner(graph)$train(task)
#'   }
#' }
NULL

# R6 gives the methods of a class `self` and `super`.
utils::globalVariables(c("self", "super"))

# Called by .onLoad: each framework's objects are made when it loads, or at
# once if it is already loaded.
register_frameworks <- function() {
  on_namespace_load("mlr3", register_mlr3_learners)
  on_namespace_load("mlr3pipelines", register_mlr3_pipeop)
  invisible()
}

# A framework that fails to take velkor's objects (a version whose classes
# changed) warns, and leaves velkor itself loaded and usable.
on_namespace_load <- function(pkg, fun) {
  guarded <- function(...) {
    tryCatch(fun(), error = function(e) {
      signal_warning(gettextf("velkor's objects could not join %s: %s", pkg,
                              conditionMessage(e), domain = "R-velkor"),
                     "dependency")
    })
  }
  setHook(packageEvent(pkg, "onLoad"), guarded, action = "append")
  if (isNamespaceLoaded(pkg)) {
    guarded()
  }
}

register_mlr3_learners <- function() {
  learners <- mlr3::mlr_learners
  learners$add("classif.minirocket", mlr3_learner_class("classif"))
  learners$add("regr.minirocket", mlr3_learner_class("regr"))
  invisible()
}

register_mlr3_pipeop <- function() {
  mlr3pipelines::mlr_pipeops$add("minirocket", mlr3_pipeop_class())
  invisible()
}

# The parameters that are velkor's arguments, shared by the learners and the
# pipe operator; `which` picks those that each takes.
mlr3_params <- function(which) {
  p <- list(
    num_features = paradox::p_int(lower = 84L, upper = 100000L,
                                  default = 10000L, tags = "train"),
    max_dilations_per_kernel = paradox::p_int(lower = 1L, default = 32L,
                                              tags = "train"),
    seed = paradox::p_int(default = NULL, special_vals = list(NULL),
                          tags = "train"),
    missing_values = paradox::p_fct(c("refuse", "interpolate"),
                                    default = "refuse", tags = "train"),
    normalise = paradox::p_fct(c("none", "series"), default = "none",
                               tags = "train"),
    alphas = paradox::p_uty(tags = "train"),
    method = paradox::p_fct(c("auto", "ridge", "logistic", "stream"),
                            default = "auto", tags = "train"),
    method_regr = paradox::p_fct(c("auto", "ridge", "stream"),
                                 default = "auto", tags = "train"),
    n_threads = paradox::p_int(lower = 0L, default = NULL,
                               special_vals = list(NULL, "auto"),
                               tags = c("train", "predict")),
    parallel = paradox::p_fct(c("threads", "future"), default = NULL,
                              special_vals = list(NULL),
                              tags = c("train", "predict")))
  p <- p[which]
  names(p)[names(p) == "method_regr"] <- "method"
  do.call(paradox::ps, p)
}

# The task's numeric features as a series matrix, in the order of the time
# points (series_columns()); `cols` replays the training order at
# prediction.
task_series <- function(task, cols = NULL, caller = "velkor") {
  if (is.null(cols)) {
    cols <- series_columns(data_order(task$feature_names,
                                      task$backend$colnames), caller)
  }
  data <- task$data(cols = cols)
  list(x = frame_series(data, cols, "velkor's mlr3 learners"), cols = cols)
}

mlr3_learner_class <- function(type) {
  if (!is.null(.velkor_state$mlr3[[type]])) {
    return(.velkor_state$mlr3[[type]])
  }
  classif <- type == "classif"
  params <- c("num_features", "seed",
              if (classif) "method" else "method_regr", "alphas",
              "max_dilations_per_kernel", "missing_values", "normalise",
              "n_threads", "parallel")
  super <- if (classif) mlr3::LearnerClassif else mlr3::LearnerRegr
  cls <- R6::R6Class(
    if (classif) "LearnerClassifMiniRocket" else "LearnerRegrMiniRocket",
    inherit = super,
    public = list(
      initialize = function() {
        super$initialize(
          id = paste0(type, ".minirocket"),
          param_set = mlr3_params(params),
          feature_types = c("numeric", "integer"),
          predict_types = if (classif) c("response", "prob") else "response",
          properties = c(if (classif) c("twoclass", "multiclass"),
                         "missings"),
          packages = "velkor",
          label = "MiniRocket",
          man = "velkor::velkor-mlr3")
      }
    ),
    active = list(
      # "missings" holds only while missing_values = "interpolate": by
      # default missing values are refused, and mlr3 then says so before
      # training, as for any learner without the property.
      properties = function(rhs) {
        if (!missing(rhs)) {
          super$properties <- rhs
          return(invisible(self))
        }
        props <- super$properties
        if (!identical(self$param_set$values$missing_values, "interpolate")) {
          props <- setdiff(props, "missings")
        }
        props
      }
    ),
    private = list(
      .train = function(task) {
        args <- self$param_set$get_values(tags = "train")
        s <- task_series(task, caller = self$id)
        fit <- if (classif) minirocket_classifier else minirocket_regressor
        model <- do.call(fit, c(list(x = s$x, y = task$truth()), args))
        # The call do.call() builds holds the training data itself; mlr3
        # trains again through the learner, never through update().
        model$call <- NULL
        list(model = model, cols = s$cols)
      },
      .predict = function(task) {
        args <- self$param_set$get_values(tags = "predict")
        x <- task_series(task, self$model$cols)$x
        if (!classif) {
          return(list(response = unname(stats::predict(
            self$model$model, newdata = x, n_threads = args$n_threads,
            parallel = args$parallel))))
        }
        if (self$predict_type == "prob") {
          # The classes come from the scores, as predict() gives them, so
          # that a tie of probabilities never picks another class.
          model <- self$model$model
          scores <- stats::predict(model, newdata = x, type = "decision",
                                   n_threads = args$n_threads,
                                   parallel = args$parallel)
          prob <- class_probabilities(model, scores)
          rownames(prob) <- NULL
          return(list(response = unname(as_classes(model, scores)),
                      prob = prob))
        }
        list(response = unname(stats::predict(
          self$model$model, newdata = x, type = "class",
          n_threads = args$n_threads, parallel = args$parallel)))
      }
    )
  )
  .velkor_state$mlr3[[type]] <- cls
  cls
}

mlr3_pipeop_class <- function() {
  if (!is.null(.velkor_state$mlr3$pipeop)) {
    return(.velkor_state$mlr3$pipeop)
  }
  cls <- R6::R6Class(
    "PipeOpMiniRocket",
    inherit = mlr3pipelines::PipeOpTaskPreproc,
    public = list(
      initialize = function(id = "minirocket", param_vals = list()) {
        super$initialize(
          id = id,
          param_set = mlr3_params(c("num_features",
                                    "max_dilations_per_kernel", "seed",
                                    "missing_values", "normalise",
                                    "n_threads", "parallel")),
          param_vals = param_vals, packages = "velkor",
          # mlr3fda adds the functional types to mlr3's when it loads.
          feature_types = intersect(
            c("numeric", "integer", functional_types),
            mlr3::mlr_reflections$task_feature_types))
      }
    ),
    private = list(
      .select_cols = function(task) {
        types <- task$feature_types
        functional <- types$id[types$type %in% functional_types]
        if (length(functional) > 1L) {
          signal_error(gettextf("po(\"minirocket\") takes one functional column at a time, and the task has %d: choose one with affect_columns.",
            length(functional), domain = "R-velkor"), "input")
        }
        if (length(functional)) {
          return(functional)
        }
        cols <- types$id[types$type %in% c("numeric", "integer")]
        data_order(cols, task$backend$colnames)
      },
      .train_dt = function(dt, levels, target) {
        args <- self$param_set$get_values(tags = "train")
        cols <- series_columns(names(dt), "po(\"minirocket\")")
        x <- frame_series(dt, cols, "po(\"minirocket\")")
        fit_args <- args[setdiff(names(args), c("n_threads", "parallel"))]
        transform <- do.call(minirocket_fit, c(list(x = x), fit_args))
        self$state <- list(transform = transform, cols = cols)
        pipeop_features(transform, x, args)
      },
      .predict_dt = function(dt, levels) {
        args <- self$param_set$get_values(tags = "predict")
        # A state from before the order was kept: the data's own.
        cols <- if (is.null(self$state$cols)) names(dt) else self$state$cols
        x <- frame_series(dt, cols, "po(\"minirocket\")")
        pipeop_features(self$state$transform, x, args)
      }
    )
  )
  .velkor_state$mlr3$pipeop <- cls
  cls
}

# mlr3fda's feature types: regular and irregular functional data.
functional_types <- c("tfd_reg", "tfd_irreg")

pipeop_features <- function(transform, x, args) {
  features <- minirocket_transform(object = transform, x = x,
                                   n_threads = args$n_threads,
                                   parallel = args$parallel)
  dimnames(features) <- list(NULL, feature_columns(ncol(features),
                                                   "minirocket_"))
  features
}
