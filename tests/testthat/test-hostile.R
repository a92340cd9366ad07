# Random calls, valid and invalid, straight into the two module routines.
# Each call must return exactly what a plain R computation of the definition
# gives, or be refused with one of the module's messages (module_messages) or
# an Rcpp argument conversion error. The calls run in child processes, so
# that a crash or a hang fails the test instead of ending the run.

conversion_message <- "^(Not a matrix\\.|Not compatible with requested type|Expecting a single value)"

is_refusal <- function(msg) {
  msg %in% module_messages || grepl(conversion_message, msg)
}

# What the transform must do with a call: list(value, refuse) where refuse is
# "must" (a bad value in a group that runs), "may" (a bad value only where no
# feature is computed, or NA where an int is expected: a stricter check is
# fine) or "no". value is the expected matrix when the call is not refused,
# from the plain-R reference of helper-velkor.R.
hostile_verdict <- function(X, kernel_ids, dilations, padding_flags,
                            bias_offsets, biases, n_threads) {
  must <- list(value = NULL, refuse = "must")
  if (!is.matrix(X) || !is.numeric(X) || !is.numeric(biases) ||
      length(n_threads) != 1) {
    return(must)
  }
  ints <- suppressWarnings(lapply(
    list(k = kernel_ids, d = dilations, p = padding_flags, o = bias_offsets,
         n = n_threads),
    as.integer))
  n_groups <- length(ints$k)
  if (length(ints$d) != n_groups || length(ints$p) != n_groups ||
      length(ints$o) != n_groups + 1 || is.na(ints$n) || ints$n < 0) {
    return(must)
  }
  n_features <- ints$o[n_groups + 1]
  if (is.na(n_features) || n_features < 0) {
    return(must)
  }
  refuse <- if (anyNA(ints$d) || anyNA(ints$o) ||
                length(biases) != n_features) "may" else "no"
  # NA reaches the module as the most negative int.
  o <- ifelse(is.na(ints$o), -2^31, ints$o)
  d <- ifelse(is.na(ints$d), -2^31, ints$d)
  for (g in seq_len(n_groups)) {
    k <- ints$k[g]
    pad <- ints$p[g]
    bad_kernel <- is.na(k) || k < 0 || k > 83
    bad_pad <- is.na(pad) || !(pad %in% 0:1)
    bad_bias <- o[g] < 0 || o[g + 1] > n_features || o[g + 1] > length(biases)
    if (o[g + 1] <= o[g]) {
      if (o[g + 1] < o[g] || bad_kernel || bad_pad || (pad %in% 1 && d[g] < 0)) {
        refuse <- "may"
      }
    } else if (bad_pad) {
      return(must)
    } else if (pad == 1 && ncol(X) - 8 * d[g] <= 0) {
      if (bad_kernel || bad_bias) refuse <- "may"
    } else if ((pad == 1 && d[g] < 0) || bad_kernel || bad_bias) {
      return(must)
    }
  }
  list(value = ref_transform(X, ints$k, d, ints$p, o, biases), refuse = refuse)
}

hostile_convolution_verdict <- function(x, kernel_id, dilation) {
  must <- list(value = NULL, refuse = "must")
  if (!is.numeric(x) || length(kernel_id) != 1 || length(dilation) != 1) {
    return(must)
  }
  k <- suppressWarnings(as.integer(kernel_id))
  d <- suppressWarnings(as.integer(dilation))
  if (is.na(k) || k < 0 || k > 83) return(must)
  list(value = ref_conv(as.numeric(x), k, d),
       refuse = if (is.na(d)) "may" else "no")
}

extreme_ints <- c(.Machine$integer.max, -.Machine$integer.max, NA, -1L)

# Puts NaN, NA and infinities at random places of x.
spoil <- function(x, rate = 0.15) {
  hit <- runif(length(x)) < rate
  x[hit] <- sample(c(NaN, NA, Inf, -Inf), sum(hit), replace = TRUE)
  x
}

pick <- function(x) x[[sample.int(length(x), 1L)]]

hostile_transform_case <- function() {
  nr <- pick(c(0L, 1L, 3L, 5L, 6L))
  nc <- pick(c(0L, 1L, 9L, 17L, 40L, 60L))
  n_groups <- pick(c(0:4, 2:4))
  counts <- sample(0:3, n_groups, replace = TRUE)
  a <- list(
    X = matrix(spoil(rnorm(nr * nc)), nr, nc),
    kernel_ids = sample(0:83, n_groups, replace = TRUE),
    dilations = sample(c(0L, 1L, 2L, 4L, 5L), n_groups, replace = TRUE),
    padding_flags = sample(0:1, n_groups, replace = TRUE),
    bias_offsets = c(0L, cumsum(counts)),
    biases = spoil(rnorm(sum(counts))),
    n_threads = pick(0:3)
  )
  if (runif(1) < 0.4) return(a)
  g <- if (n_groups > 0) pick(seq_len(n_groups)) else 1L
  spoilers <- list(
    kernel = function(a) { a$kernel_ids[g] <- pick(c(extreme_ints, 84L)); a },
    dilation = function(a) {
      a$dilations[g] <- pick(c(extreme_ints, -3L, 1000000L)); a
    },
    padding = function(a) { a$padding_flags[g] <- pick(c(extreme_ints, 2L)); a },
    offset = function(a) {
      a$bias_offsets[pick(seq_along(a$bias_offsets))] <-
        pick(c(extreme_ints, 1L, 100L)); a
    },
    biases = function(a) { a$biases <- a$biases[-1]; a },
    threads = function(a) {
      a$n_threads <- pick(list(-1L, NA_integer_, -.Machine$integer.max,
                               .Machine$integer.max, 1e10, 2.5, integer(),
                               1:2)); a
    },
    length = function(a) {
      arg <- pick(c("kernel_ids", "dilations", "padding_flags",
                    "bias_offsets"))
      a[[arg]] <- if (runif(1) < 0.5) a[[arg]][-1] else c(a[[arg]], 1L)
      a
    },
    matrix = function(a) {
      a$X <- pick(list(as.vector(a$X), matrix("1", nr, nc),
                       matrix(seq_len(nr * nc), nr, nc)))
      a
    },
    infinite_biases = function(a) {
      a$biases <- sample(c(Inf, -Inf, NaN, NA), length(a$biases), TRUE); a
    }
  )
  pick(spoilers)(a)
}

hostile_convolution_case <- function() {
  list(
    x = pick(list(spoil(rnorm(pick(c(0L, 1L, 5L, 30L)))), rnorm(20), 1:12,
                  "a")),
    kernel_id = pick(c(sample(0:83, 8), extreme_ints, 84L)),
    dilation = pick(c(0L, 1L, 3L, 7L, extreme_ints, -2L))
  )
}

# Runs every case in one process; the index of the case under way is written
# to `progress` first, so a crash can be traced to its case.
run_cases <- function(cases, progress) {
  lapply(seq_along(cases), function(i) {
    writeLines(as.character(i), progress)
    f <- if (cases[[i]]$fun == "transform") {
      velkor:::minirocket_transform_cpp
    } else {
      velkor:::minirocket_get_convolutions_cpp
    }
    tryCatch(suppressWarnings(do.call(f, cases[[i]]$args)),
             error = function(e) structure(conditionMessage(e),
                                           class = "refusal"))
  })
}

test_that("hostile calls give the reference result or a module refusal", {
  set.seed(20240611)
  cases <- c(
    lapply(1:300, function(i) {
      list(fun = "transform", args = hostile_transform_case())
    }),
    lapply(1:100, function(i) {
      list(fun = "convolution", args = hostile_convolution_case())
    })
  )
  batches <- split(seq_along(cases), rep(1:4, length.out = length(cases)))
  progress <- tempfile()
  for (batch in batches) {
    got <- tryCatch(
      run_in_child(run_cases, list(cases[batch], progress), timeout = 60),
      error = function(e) {
        i <- batch[as.integer(readLines(progress))]
        fail(paste0("the child died at case ", i, ": ",
                    paste(deparse(cases[[i]]), collapse = "\n"), "\n",
                    conditionMessage(e)))
        NULL
      })
    if (is.null(got)) next
    for (j in seq_along(batch)) {
      case <- cases[[batch[j]]]
      ref <- do.call(if (case$fun == "transform") hostile_verdict
                     else hostile_convolution_verdict, case$args)
      res <- got[[j]]
      label <- paste("case", batch[j])
      if (inherits(res, "refusal")) {
        expect_true(ref$refuse != "no" && is_refusal(res),
                    label = paste(label, "refused with", res))
      } else {
        expect_true(ref$refuse != "must",
                    label = paste(label, "not refused"))
        expect_identical(res, ref$value, label = label)
      }
    }
  }
})
