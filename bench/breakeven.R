# The break-even points of the parallel steps: from what size a forked
# worker or a thread pays for its start-up. Run by hand, from the
# repository root, one part at a time (each part is a few minutes, so that
# it fits under the benchmark lock):
#
#   R_LIBS=../lib-main Rscript bench/breakeven.R PART [SIZES]
#
# PART is one of
#   fork       mcparallel() + mccollect() of k = 1, 2, 4, 8 jobs at once,
#              trivial (returning 1L) and returning an n x n double matrix,
#              from a session holding an n x 9,996 double matrix. SIZES: n
#              (default 100,300,600,1000,2000). About 1 min.
#   gram       The ridge's standardised Gram matrix of n x 9,996 features
#              (random walks of length 100 through minirocket_transform())
#              at 1, 2, 4, 8 forked workers. SIZES: n (default
#              50,100,200,400,600,1000,1800). 1 to 4 min with R's reference
#              BLAS, under 1 min with OpenBLAS.
#   penalties  The ten penalties' leave-one-out errors after one
#              eigendecomposition in the session, against ten Cholesky
#              factorisations on k = 1, 2, 4, 8 forked workers. SIZES: n
#              (default 400,1000,1800). About 3 min with the reference BLAS.
#   transform  The compiled transform called directly (the R side's
#              one-thread rule bypassed) at 1, 2, 4, 8 threads, warm calls,
#              at 9,996 and 840 features. SIZES: rows x length shapes
#              (default 10x500,32x512,64x512,128x500,200x500,1000x300,
#              2000x500,10000x500). About 3 min.
#   first      The same, but each timing is the first call of a fresh R
#              process (the fit is made once and read from a file), then
#              one warm call in that process. SIZES as for transform
#              (default 10x500,64x512,200x500,2000x500). About 2 min.
#   archive    minirocket_classifier(x, y, seed = 1) and predict() on sets
#              of ../shared/data/ucr-archive, each run in a fresh process at
#              the default thread count and with VELKOR_NUM_THREADS=1,
#              interleaved. SIZES: set names (default
#              ECG200,PhalangesOutlinesCorrect). About 1 min.
#
# Environment: REPS (default 3; 5 for fork), the medians are over them, and
# variants are interleaved within each repetition. THREADS: the fork or
# thread counts compared (default 1,2,4,8; keep 1 first, the baseline). The BLAS is the one this
# R loads: LD_PRELOAD another to compare (it passes on to the child
# processes of `first` and `archive`), and check the line printed first.
# Each part prints a table of medians (seconds unless said otherwise) and
# the load average at its start and end.

suppressPackageStartupMessages(library(velkor))
args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) {
  stop("usage: Rscript bench/breakeven.R fork|gram|penalties|transform|",
       "first|archive [SIZES]")
}
part <- args[1]
sizes <- if (length(args) > 1) strsplit(args[2], ",")[[1]] else NULL
reps <- as.integer(Sys.getenv("REPS", if (part == "fork") "5" else "3"))
workers <- as.integer(strsplit(Sys.getenv("THREADS", "1,2,4,8"), ",")[[1]])
script <- normalizePath(sub("^--file=", "",
                            grep("^--file=", commandArgs(), value = TRUE)[1]))

loadavg <- function() paste(readLines("/proc/loadavg"), collapse = " ")
if (part != "first-child") {
  cat(sprintf("BLAS %s; LAPACK %s; OPENBLAS_NUM_THREADS=%s\nload at the start: %s\n",
              extSoftVersion()[["BLAS"]], La_library(),
              Sys.getenv("OPENBLAS_NUM_THREADS", "(unset)"), loadavg()))
}

# Elapsed and system seconds of expr, the children's included.
timed <- function(expr) {
  t0 <- proc.time()
  force(expr)
  t <- proc.time() - t0
  c(elapsed = t[["elapsed"]],
    system = t[["sys.self"]] + t[["sys.child"]])
}

random_walks <- function(n, len, seed = 1) {
  set.seed(seed)
  t(apply(matrix(rnorm(n * len), len), 2, cumsum))
}

features_of <- function(n) {
  x <- random_walks(n, 100)
  minirocket_transform(minirocket_fit(x, seed = 1), x)
}

medians <- function(runs, by) {
  out <- aggregate(runs[c("elapsed", "system")], runs[by], median)
  out[order(out[[by[1]]]), ]
}

show <- function(tab) {
  print(format(tab, digits = 3), row.names = FALSE)
}

if (part == "fork") {
  # Forks of a session whose memory grows with n: the page tables the fork
  # copies, and the result each job serialises back.
  ns <- as.integer(if (is.null(sizes)) c(100, 300, 600, 1000, 2000) else sizes)
  runs <- list()
  for (n in ns) {
    held <- matrix(runif(n * 9996), n)
    for (r in seq_len(reps)) {
      for (k in workers) {
        for (job in c("trivial", "matrix")) {
          fun <- if (job == "trivial") function() 1L
                 else function() matrix(0.5, n, n)
          t <- timed({
            jobs <- lapply(seq_len(k), function(i) {
              parallel::mcparallel(fun(), silent = TRUE)
            })
            res <- parallel::mccollect(jobs)
            stopifnot(length(res) == k)
          })
          runs[[length(runs) + 1]] <- data.frame(
            n = n, held_mb = 8 * n * 9996 / 2^20, forks = k, job = job,
            result_mb = if (job == "trivial") 0 else 8 * n^2 / 2^20,
            elapsed = t[["elapsed"]], system = t[["system"]])
        }
      }
    }
    rm(held, res)
    invisible(gc())
  }
  runs <- do.call(rbind, runs)
  tab <- medians(runs, c("n", "held_mb", "forks", "job", "result_mb"))
  tab$ms <- 1000 * tab$elapsed
  tab$ms_per_fork <- tab$ms / tab$forks
  show(tab[c("n", "held_mb", "forks", "job", "result_mb", "ms", "ms_per_fork",
             "system")])
  # The cost of a result: the matrix job less the trivial one, per MB
  # returned, over every n and fork count.
  w <- reshape(tab[c("n", "forks", "job", "result_mb", "ms")],
               idvar = c("n", "forks"), timevar = "job", direction = "wide")
  w$ms_per_mb <- (w$ms.matrix - w$ms.trivial) / (w$forks * w$result_mb.matrix)
  cat("\nms per MB returned (matrix less trivial, per fork):\n")
  show(w[c("n", "forks", "result_mb.matrix", "ms_per_mb")])
} else if (part == "gram") {
  ns <- as.integer(if (is.null(sizes)) c(50, 100, 200, 400, 600, 1000, 1800)
                   else sizes)
  all <- features_of(max(ns))
  runs <- list()
  for (n in ns) {
    f <- all[seq_len(n), ]
    for (r in seq_len(reps)) {
      for (k in workers) {
        t <- timed(g <- velkor:::standardised_gram(f, workers = k))
        runs[[length(runs) + 1]] <- data.frame(
          n = n, n2p = as.double(n)^2 * ncol(f), workers = k,
          elapsed = t[["elapsed"]], system = t[["system"]])
        rm(g)
      }
    }
    cat(sprintf("n = %d done; load %s\n", n, loadavg()))
  }
  runs <- do.call(rbind, runs)
  tab <- medians(runs, c("n", "n2p", "workers"))
  one <- tab$elapsed[tab$workers == 1][match(tab$n, tab$n[tab$workers == 1])]
  tab$speedup <- one / tab$elapsed
  show(tab)
} else if (part == "penalties") {
  ns <- as.integer(if (is.null(sizes)) c(400, 1000, 1800) else sizes)
  all <- features_of(max(ns))
  alphas <- 10^seq(-3, 3, length.out = 10)
  set.seed(2)
  y <- factor(sample(c("a", "b", "c"), max(ns), replace = TRUE))
  runs <- list()
  for (n in ns) {
    g <- velkor:::standardised_gram(all[seq_len(n), ],
                                    workers = min(8L, parallel::detectCores()))
    targets <- velkor:::class_targets(y[seq_len(n)])
    yc <- sweep(targets, 2L, colMeans(targets))
    # As ridge_fit() shifts the intercept's direction.
    shift <- sum(diag(g$gram)) / n^2
    gram <- g$gram + shift
    rm(g)
    for (r in seq_len(reps)) {
      t <- timed(velkor:::ridge_loo_eigen(eigen(gram, symmetric = TRUE), yc,
                                          alphas, n * shift))
      runs[[length(runs) + 1]] <- data.frame(
        n = n, method = "eigen", workers = 1L, elapsed = t[["elapsed"]],
        system = t[["system"]])
      for (k in workers) {
        t <- timed(velkor:::ridge_loo_cholesky(gram, yc, alphas, k,
                                               n * shift))
        runs[[length(runs) + 1]] <- data.frame(
          n = n, method = "cholesky", workers = k, elapsed = t[["elapsed"]],
          system = t[["system"]])
      }
    }
    cat(sprintf("n = %d done; load %s\n", n, loadavg()))
  }
  runs <- do.call(rbind, runs)
  tab <- medians(runs, c("n", "method", "workers"))
  eig <- tab$elapsed[tab$method == "eigen"][match(tab$n,
                                                  tab$n[tab$method == "eigen"])]
  tab$over_eigen <- tab$elapsed / eig
  show(tab)
} else if (part %in% c("transform", "first")) {
  shapes <- if (!is.null(sizes)) sizes else if (part == "transform") {
    c("10x500", "32x512", "64x512", "128x500", "200x500", "1000x300",
      "2000x500", "10000x500")
  } else {
    c("10x500", "64x512", "200x500", "2000x500")
  }
  runs <- list()
  for (shape in shapes) {
    d <- as.integer(strsplit(shape, "x")[[1]])
    x <- random_walks(d[1], d[2])
    for (nf in c(10000, 840)) {
      fit <- minirocket_fit(x, num_features = nf, seed = 1)
      if (part == "first") {
        files <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
        saveRDS(fit, files[1])
        saveRDS(x, files[2])
      }
      call <- function(k) {
        velkor:::minirocket_transform_cpp(
          x, fit$kernel_ids, fit$dilations, fit$padding_flags,
          fit$bias_offsets, fit$biases, k)
      }
      for (k in workers) invisible(call(k))
      for (r in seq_len(reps)) {
        for (k in workers) {
          if (part == "transform") {
            t <- timed(call(k))[["elapsed"]]
            warm <- NA
          } else {
            out <- system2("Rscript", c(shQuote(script), "first-child", k,
                                        files), stdout = TRUE)
            t <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
            warm <- t[2]
            t <- t[1]
          }
          runs[[length(runs) + 1]] <- data.frame(
            rows = d[1], length = d[2], features = length(fit$biases),
            points = as.double(d[1]) * d[2],
            pooled = as.double(d[1]) * d[2] * length(fit$biases),
            threads = k, seconds = t, warm = warm)
        }
      }
      if (part == "first") unlink(files)
    }
    cat(sprintf("%s done; load %s\n", shape, loadavg()))
  }
  runs <- do.call(rbind, runs)
  by <- runs[c("rows", "length", "features", "points", "pooled", "threads")]
  tab <- aggregate(runs[c("seconds", "warm")], by, median, na.action = na.pass)
  tab <- tab[order(tab$features, tab$points, tab$threads), ]
  one <- with(tab, seconds[threads == 1][match(paste(rows, length, features),
              paste(rows, length, features)[threads == 1])])
  tab$ms <- 1000 * tab$seconds
  tab$warm_ms <- 1000 * tab$warm
  tab$speedup <- one / tab$seconds
  show(tab[c("rows", "length", "features", "points", "pooled", "threads",
             "ms", if (part == "first") "warm_ms", "speedup")])
} else if (part == "first-child") {
  # A fresh process: the first transform call it makes, then a second.
  k <- as.integer(args[2])
  fit <- readRDS(args[3])
  x <- readRDS(args[4])
  call <- function() {
    velkor:::minirocket_transform_cpp(
      x, fit$kernel_ids, fit$dilations, fit$padding_flags, fit$bias_offsets,
      fit$biases, k)
  }
  first <- timed(call())[["elapsed"]]
  warm <- timed(call())[["elapsed"]]
  cat(first, warm, "\n")
} else if (part == "archive") {
  sets <- if (is.null(sizes)) c("ECG200", "PhalangesOutlinesCorrect") else sizes
  folder <- Sys.getenv("ARCHIVE", "../shared/data/ucr-archive")
  runs <- list()
  for (r in seq_len(reps)) {
    for (set in sets) {
      for (threads in c("default", "1")) {
        env <- if (threads == "1") "VELKOR_NUM_THREADS=1" else character()
        out <- system2("Rscript", c(shQuote(script), "archive-child",
                                    file.path(folder, set)),
                       env = env, stdout = TRUE)
        runs[[length(runs) + 1]] <- data.frame(
          set = set, threads = threads,
          seconds = as.numeric(tail(out, 1)))
      }
    }
  }
  runs <- do.call(rbind, runs)
  tab <- aggregate(seconds ~ set + threads, runs, median)
  w <- reshape(tab, idvar = "set", timevar = "threads", direction = "wide")
  w$default_over_one <- w$seconds.default / w$seconds.1
  show(w)
} else if (part == "archive-child") {
  name <- basename(args[2])
  train <- ts_read(file.path(args[2], paste0(name, "_TRAIN.ts")))
  test <- ts_read(file.path(args[2], paste0(name, "_TEST.ts")))
  t <- timed({
    model <- minirocket_classifier(train$x, train$y, seed = 1)
    p <- predict(model, test$x)
  })[["elapsed"]]
  cat(t, "\n")
} else {
  stop("unknown part: ", part)
}
if (!grepl("child$", part)) cat("load at the end:", loadavg(), "\n")
