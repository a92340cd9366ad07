# Run by tools/valgrind.sh under valgrind: one small transform, one
# convolution and one refused call (the error path unwinds through C++).
set.seed(1)
X <- matrix(rnorm(5 * 30), 5, 30)
X[2, 7] <- NA
f <- velkor:::minirocket_transform_cpp(X, c(0L, 41L, 83L), c(1L, 2L, 3L),
                                       c(0L, 1L, 1L), c(0L, 2L, 3L, 5L),
                                       rnorm(5), 2L)
stopifnot(dim(f) == c(5L, 5L))
y <- velkor:::minirocket_get_convolutions_cpp(X[1, ], 17L, 2L)
stopifnot(length(y) == 30L)
msg <- tryCatch(velkor:::minirocket_get_convolutions_cpp(X[1, ], 84L, 1L),
                error = conditionMessage)
stopifnot(identical(msg, "kernel_id debe estar entre 0 y 83."))
cat("valgrind run done\n")
