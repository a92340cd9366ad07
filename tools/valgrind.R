# Run by tools/valgrind.sh under valgrind: a small transform, read in full so
# that memcheck sees any cell left unwritten, one convolution and one refused
# call (the error path unwinds through C++). The third group is too short for
# its central part and must leave zeros.
set.seed(1)
X <- matrix(rnorm(5 * 30), 5, 30)
X[2, 7] <- NA
args <- list(X, c(0L, 41L, 83L, 9L), c(1L, 2L, 4L, 3L), c(0L, 1L, 1L, 0L),
             c(0L, 2L, 3L, 5L, 7L), rnorm(7))
f <- do.call(velkor:::minirocket_transform_cpp, c(args, 2L))
stopifnot(identical(f, do.call(velkor:::minirocket_transform_cpp, c(args, 1L))),
          all(f[, 4:5] == 0), all(f >= 0 & f <= 1))
y <- velkor:::minirocket_get_convolutions_cpp(X[1, ], 17L, 2L)
stopifnot(length(y) == 30L, all(is.finite(y)))
msg <- tryCatch(velkor:::minirocket_get_convolutions_cpp(X[1, ], 84L, 1L),
                error = conditionMessage)
stopifnot(identical(msg, "kernel_id debe estar entre 0 y 83."))
cat("valgrind run done\n")
