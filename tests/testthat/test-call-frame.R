# What R sees of the routines' call frame: argument conversion, the error
# conditions it raises, and the state after a failed call.

expect_condition_of <- function(expr, message, first_class) {
  e <- tryCatch(expr, error = identity)
  expect_s3_class(e, "error")
  expect_identical(conditionMessage(e), message)
  expect_identical(class(e), c(first_class, "C++Error", "error", "condition"))
  expect_identical(names(e), c("message", "call", "cppstack"))
  expect_null(e$cppstack)
}

test_that("conversion failures carry Rcpp's messages and classes", {
  x <- as.double(1:10)
  X <- matrix(as.double(1:20), 2)
  nc <- "Rcpp::not_compatible"
  cases <- list(
    list(quote(conv(x, c(1L, 2L), 1L)), "Expecting a single value: [extent=2].", nc),
    list(quote(conv(x, NULL, 1L)), "Expecting a single value: [extent=0].", nc),
    list(quote(conv(x, 1L, integer(0))), "Expecting a single value: [extent=0].", nc),
    list(quote(conv(x, "1", 1L)),
         "Not compatible with requested type: [type=character; target=integer].", nc),
    list(quote(conv(NULL, 1L, 1L)),
         "Not compatible with requested type: [type=NULL; target=double].", nc),
    list(quote(conv(list(1, 2), 1L, 1L)),
         "Not compatible with requested type: [type=list; target=double].", nc),
    # Every conversion comes before the kernel id is checked.
    list(quote(conv("a", 84L, 1L)),
         "Not compatible with requested type: [type=character; target=double].", nc),
    list(quote(mr_transform(as.double(1:10), 0L, 1L, 0L, 0:1, 0)),
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list(quote(mr_transform(as.data.frame(X), 0L, 1L, 0L, 0:1, 0)),
         "Not compatible with requested type: [type=list; target=double].", nc),
    list(quote(mr_transform(X, 0L, 1L, 0L, 0:1, 0, n_threads = 1:2)),
         "Expecting a single value: [extent=2].", nc),
    list(quote(mr_transform(X, "0", 1L, 0L, 0:1, 0)),
         "Not compatible with requested type: [type=character; target=integer].", nc),
    list(quote(mr_transform(X, 99L, 1L, 0L, 0:1, "0")),
         "Not compatible with requested type: [type=character; target=double].", nc),
    list(quote(conv(x, 84L, 1L)), module_messages[["kernel_id"]],
         "Rcpp::exception")
  )
  for (case in cases) {
    expect_condition_of(eval(case[[1]]), case[[2]], case[[3]])
  }
})

test_that("coercible arguments are converted the way R coerces them", {
  X <- matrix(c(1L, 5L, 2L, 7L, 3L, 1L, 9L, 4L, 6L, 8L), 1)
  want <- mr_transform(X * 1.0, 3L, 1L, 0L, c(0L, 2L), c(-1, 2))
  expect_identical(mr_transform(X, 3, 1, FALSE, c(0, 2), c(-1L, 2L)), want)
  expect_identical(mr_transform(X, 3.7, 1.2, 0L, c(0.5, 2.9), c(-1, 2), 1.9),
                   want)
  L <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE), 1)
  expect_identical(mr_transform(L, 0L, 1L, 0L, 0:1, 0),
                   mr_transform(L * 1.0, 0L, 1L, 0L, 0:1, 0))
})

test_that("R refuses wrong argument counts and unregistered symbols", {
  expect_error(.Call(velkor:::`_velkor_minirocket_get_convolutions_cpp`, 1, 0L))
  expect_error(.Call(velkor:::`_velkor_minirocket_transform_cpp`,
                     matrix(1), 0L, 1L, 0L, 0:1, 0))
  expect_error(.Call("R_init_velkor", NULL, PACKAGE = "velkor"))
})

test_that("arguments are left untouched and failed calls leave no trace", {
  x <- c(3, -1, 4, 1, -5, 9, 2, -6, 5, 3, 5)
  X <- rbind(x, rev(x))
  biases <- c(-2, 0, 2)
  x0 <- x + 0
  X0 <- X + 0
  biases0 <- biases + 0
  first_conv <- conv(x, 17L, 2L)
  first_tr <- mr_transform(X, 17L, 2L, 0L, c(0L, 3L), biases, 2L)
  expect_error(conv(x, 84L, 2L))
  expect_error(conv(NULL, 1L, 2L))
  expect_error(mr_transform(X, 17L, 2L, 0L, 0:2, biases))
  expect_error(mr_transform(X, 99L, 2L, 0L, c(0L, 3L), biases))
  expect_identical(conv(x, 17L, 2L), first_conv)
  expect_identical(mr_transform(X, 17L, 2L, 0L, c(0L, 3L), biases, 2L), first_tr)
  expect_identical(x, x0)
  expect_identical(X, X0)
  expect_identical(biases, biases0)
})
