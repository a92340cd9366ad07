# Below every layer: the one way velkor signals an error, a warning or a
# note. Nothing here calls another velkor function.
#
# signal_error(), signal_warning() and signal_message() take a message the
# caller has already translated and formatted, with gettextf(fmt, ...,
# domain = "R-velkor"), gettext() or ngettext(), and format nothing
# themselves. That is deliberate: R's catalogue tools (tools::xgettext(),
# and so tools::update_pkg_po() and `make po`) collect msgids only from
# calls named gettext(), gettextf(), ngettext(), stop(), warning() and
# message(). A helper that formatted its own fmt would hide every message
# from them, and a plain refresh of the catalogue would then drop the
# translations; with the translation written at the call, R's own tools
# see every message as they see any package's.

#' Conditions velkor signals
#'
#' Every error velkor's R code raises inherits from `velkor_error`, and every
#' warning from `velkor_warning`, with one subclass per kind of problem, so
#' that a program can handle one kind apart without matching the text, which
#' follows the user's language (see "Language" below). None carries the call
#' that raised it: the message names the argument or the file.
#'
#' @section Errors:
#' \describe{
#'   \item{`velkor_error_argument`}{An argument, option or environment
#'     variable is of the wrong type or out of range, an argument is not
#'     taken by the method, or a choice does not apply to this model.}
#'   \item{`velkor_error_values`}{Series, labels or targets hold values
#'     velkor cannot use: `NA` (with `missing_values = "refuse"`), infinite
#'     or too large values, empty labels, a single class.}
#'   \item{`velkor_error_input`}{The form or layout of the input: not a
#'     numeric matrix, array or list, no series, channels or lengths that
#'     differ between cases or from the training series, named columns
#'     other than the training ones, or features of another transform.}
#'   \item{`velkor_error_model`}{An object is not a fitted transform or model
#'     of the kind the function takes, or one of its fields is damaged.}
#'   \item{`velkor_error_file`}{A file that `ucr_read()` or `ts_read()` reads
#'     is missing or malformed, or the file of a streamed fit's cache could
#'     not be made or written.}
#'   \item{`velkor_error_memory`}{A model would need more memory than is
#'     available (see [velkor-memory]).}
#'   \item{`velkor_error_worker`}{A future worker or a forked process failed
#'     or stopped without returning its block.}
#'   \item{`velkor_error_dependency`}{A suggested package that the call needs
#'     is not installed.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`velkor_warning_layout`}{Cases with more channels than points,
#'     most likely a transposed array or list of matrices.}
#'   \item{`velkor_warning_labels`}{The labels of `y` are numbers with many
#'     distinct values: perhaps a regression.}
#'   \item{`velkor_warning_label_column`}{A column of the series equals `y`
#'     or maps one to one onto its classes (the labels recoded).}
#'   \item{`velkor_warning_id_column`}{The first column of the series counts
#'     up in row order, like a row index or an id.}
#'   \item{`velkor_warning_new_data`}{The series given to `predict()` lie far
#'     outside the training series: shifted, in other units, or far
#'     shorter or longer (see [predict.minirocket_classifier()]).}
#'   \item{`velkor_warning_column_scale`}{A column of the series takes values
#'     far larger than the others, like a timestamp or a code.}
#'   \item{`velkor_warning_threads`}{A thread count beyond the machine's
#'     processors, capped at them (said once a session).}
#'   \item{`velkor_warning_file`}{A file's text is not valid UTF-8; its bytes
#'     are read as they are.}
#'   \item{`velkor_warning_dependency`}{A modelling framework (mlr3,
#'     recipes) loaded, but velkor's objects could not join it.}
#' }
#' The note on a slow ridge fit with R's reference BLAS is a message of class
#' `velkor_message_blas`; the note that time columns named by numbers out
#' of order are read in the order of the numbers, of class
#' `velkor_message_column_order`; the note that the address-space limit
#' could not be taken into account (see [velkor-memory]), of class
#' `velkor_message_memory`; and the note that a streamed fit's forked
#' processes could not start, of class `velkor_message_pool`.
#'
#' @section The compiled routines:
#' The compiled module checks its own arguments again and refuses a call with
#' fixed Spanish sentences, whatever the language of the session, for
#' example `"kernel_ids debe contener valores entre 0 y 83."` (kernel_ids
#' must hold values from 0 to 83) or
#' `"bias_offsets y biases son inconsistentes."` (bias_offsets and biases
#' disagree). Programs that call the module rely on these texts, so they stay
#' as they are. velkor's R functions check every argument first, so such a
#' refusal reaches a user only from a transform or model edited past those
#' checks, or as `std::bad_alloc` when the module cannot allocate its
#' scratch memory; either comes through as a plain R error, without the
#' classes above.
#'
#' @section Language:
#' velkor's messages, progress texts and the labels of its `print()`,
#' `summary()` and `plot()` methods are written in English and translated
#' through R's message catalogues: a session whose language is Spanish
#' (`LANGUAGE=es` in the environment, or `Sys.setLanguage("es")`) reads them
#' in Spanish.
#'
#' @examples
#' x <- matrix(rnorm(40), 4)
#' x[2, 3] <- NA
#' tryCatch(minirocket_fit(x),
#'          velkor_error_values = function(e) "an NA in the series",
#'          velkor_error = function(e) "another problem")
#' @name velkor-conditions
NULL

# Signals the error `msg` (already translated and formatted by the caller,
# see above) of kind `kind`, one of the documented kinds (condition_kinds):
# class velkor_error_<kind>, then velkor_error. The condition is built
# before stop() sees it, so that the catalogue tools, which read every
# string inside a stop(), find no class names there.
signal_error <- function(msg, kind) {
  cond <- velkor_condition(msg, kind, "error")
  stop(cond)
}

# The warning `msg` of kind `kind`, classed likewise, so that a caller who
# knows the case can muffle that one warning and no other.
signal_warning <- function(msg, kind) {
  cond <- velkor_condition(msg, kind, "warning")
  warning(cond)
}

# A note (message()) of kind `kind`, for a caller who wants to silence it.
signal_message <- function(msg, kind) {
  cond <- velkor_condition(paste0(msg, "\n"), kind, "message")
  message(cond)
}

# The kinds of each type of condition, as ?velkor-conditions documents
# them: a kind not listed is a mistake in velkor, caught where it is made.
condition_kinds <- list(
  error = c("argument", "values", "input", "model", "file", "memory",
            "worker", "dependency"),
  warning = c("layout", "labels", "label_column", "id_column",
              "column_scale", "new_data", "threads", "file", "dependency"),
  message = c("blas", "column_order", "memory", "pool"))

velkor_condition <- function(msg, kind, type) {
  stopifnot(is.character(msg), length(msg) == 1L,
            isTRUE(kind %in% condition_kinds[[type]]))
  family <- paste0("velkor_", type)
  structure(class = c(paste0(family, "_", kind), family, type, "condition"),
            list(message = msg, call = NULL))
}
