# Around the stack: one progress bar per call. The API function that a user
# called opens the bar with the phases its work will pass through and their
# estimated costs (fit_phases()); each phase, wherever in the stack it runs
# (the transform's blocks, the first pass, the ridge's two steps, the
# epochs, the scoring), moves the bar within its own share and labels it.
# An inner call (the transform inside a model's fit) finds the bar open and
# moves it within the phase it is in, so that a call shows one bar, never
# one after another, and progressr's estimate of the time left reads a bar
# that advances in proportion to the work. Nothing shows until the user
# enables a progressr handler.

.progress <- new.env(parent = emptyenv())

# Steps of a call's bar: enough that every block moves it.
progress_units <- 1000L

# expr evaluated with the call's bar, opened here unless an enclosing call
# has one. weights: the estimated cost of each phase, named, in the order
# the call runs them; a phase's share of the bar is its share of the cost.
with_progress_bar <- function(weights, expr) {
  if (!is.null(.progress$bar)) {
    return(expr)
  }
  # Made in this frame, the progressor finishes as the call returns.
  bar <- progressr::progressor(steps = progress_units)
  on.exit(rm(list = ls(.progress), envir = .progress), add = TRUE)
  weights <- pmax(weights, 0)
  if (!(sum(weights) > 0)) weights[] <- 1
  .progress$bar <- bar
  .progress$done <- 0
  .progress$ends <- stats::setNames(cumsum(weights) / sum(weights),
                                    names(weights)) * progress_units
  .progress$span <- c(0, progress_units)
  .progress$label <- NULL
  expr
}

# Enters the phase `name`, labelled `label`: the bar moves to where the
# phase starts, and its moves until the next phase are within its share. A
# phase the call did not plan (a path its estimate did not foresee) keeps
# the current share and takes the label.
progress_phase <- function(name, label = NULL) {
  if (is.null(.progress$bar)) {
    return(invisible())
  }
  ends <- .progress$ends
  i <- match(name, names(ends))
  if (!is.na(i)) {
    .progress$span <- c(if (i == 1L) 0 else ends[[i - 1L]], ends[[i]])
  }
  .progress$label <- label
  progress_at(0)
}

# The bar at the fraction `at` (0 to 1) of the current phase, with an
# optional message after the phase's label. The bar never moves back.
progress_at <- function(at, message = NULL) {
  bar <- .progress$bar
  if (is.null(bar)) {
    return(invisible())
  }
  span <- .progress$span
  target <- floor(span[1L] + min(max(at, 0), 1) * (span[2L] - span[1L]))
  amount <- max(0, target - .progress$done)
  .progress$done <- .progress$done + amount
  label <- .progress$label
  text <- if (is.null(message)) label
          else if (is.null(label)) message
          else paste0(label, ": ", message)
  bar(amount = amount, message = if (is.null(text)) "" else text)
  invisible()
}

# A step function for n equal pieces of the current phase (blocks, tasks,
# chunks): each call moves the bar by one more piece.
progress_counter <- function(n) {
  done <- 0L
  function(...) {
    done <<- done + 1L
    progress_at(done / n)
  }
}

# Whether a call's bar is open.
progress_open <- function() !is.null(.progress$bar)
