# A refused call must leave nothing behind: after each kind of refusal, in a
# process whose very first call was refused, good calls give exactly what they
# give in a fresh process.

good_calls <- function(p) {
  list(
    features = velkor:::minirocket_transform_cpp(
      p$X, p$kernel_ids, p$dilations, p$padding_flags, p$bias_offsets,
      p$biases, 2L),
    conv = velkor:::minirocket_get_convolutions_cpp(p$X[2, ], 37L, 3L)
  )
}

refusals <- local({
  short <- function(v) v[-length(v)]
  set <- function(v, i, value) {
    v[i] <- value
    v
  }
  t <- function(...) list(fun = "transform", args = list(...))
  m <- module_messages
  list(
    list(t(kernel_ids = set(0:83, 5, 84L)), m[["kernel_ids"]]),
    list(t(dilations = "short"), m[["dimensions"]]),
    list(t(n_threads = -1L), m[["n_threads"]]),
    list(t(biases = "short"), m[["biases"]]),
    list(t(padding_flags = set(rep(0:1, 42), 3, 2L)), m[["padding_flags"]]),
    list(t(dilations = set(rep(1L, 84), 2, -1L)), m[["dilations"]]),
    list(t(X = "vector"), "Not a matrix."),
    list(t(biases = "character"), "Not compatible with requested type"),
    list(t(n_threads = integer()), "Expecting a single value"),
    list(list(fun = "convolution", args = list(kernel_id = 84L)),
         m[["kernel_id"]]),
    list(list(fun = "convolution", args = list(x = "a")),
         "Not compatible with requested type")
  )
})

# Builds the arguments of each refused call from the good ones.
refused_args <- function(p, case) {
  fun <- case[[1]]$fun
  args <- case[[1]]$args
  if (fun == "convolution") {
    base <- list(x = p$X[1, ], kernel_id = 0L, dilation = 1L)
    return(list(fun = fun, args = utils::modifyList(base, args)))
  }
  base <- list(X = p$X, kernel_ids = p$kernel_ids, dilations = p$dilations,
               padding_flags = p$padding_flags, bias_offsets = p$bias_offsets,
               biases = p$biases, n_threads = 2L)
  if (identical(args$dilations, "short")) args$dilations <- p$dilations[-1]
  if (identical(args$biases, "short")) args$biases <- p$biases[-1]
  if (identical(args$biases, "character")) args$biases <- as.character(p$biases)
  if (identical(args$X, "vector")) args$X <- as.vector(p$X)
  list(fun = fun, args = utils::modifyList(base, args, keep.null = TRUE))
}

test_that("good calls after every kind of refusal match a fresh process", {
  p <- thread_fixture(nrow = 7L, ncol = 50L)
  calls <- lapply(refusals, refused_args, p = p)
  after_refusals <- function(calls, p, good_calls) {
    lapply(calls, function(call) {
      f <- if (call$fun == "transform") {
        velkor:::minirocket_transform_cpp
      } else {
        velkor:::minirocket_get_convolutions_cpp
      }
      msg <- tryCatch({
        do.call(f, call$args)
        "no error"
      }, error = conditionMessage)
      list(msg = msg, good = good_calls(p))
    })
  }
  fresh <- run_in_child(function(p, good_calls) good_calls(p),
                        list(p, good_calls))
  got <- run_in_child(after_refusals, list(calls, p, good_calls))
  for (i in seq_along(refusals)) {
    expect_match(got[[i]]$msg, refusals[[i]][[2]], fixed = TRUE)
    expect_identical(got[[i]]$good, fresh, label = refusals[[i]][[2]])
  }
})

# A transform whose per-thread scratch cannot be allocated must be refused
# with std::bad_alloc, and the next transform must work. The child lowers its
# own address-space limit once the input exists, so only the scratch (two
# series-length buffers per thread) lacks room.
test_that("a failed scratch allocation is refused and leaves the process usable", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("prlimit") == "", "prlimit is not available")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD")),
          "AddressSanitizer reserves more address space than any limit")
  child <- function(p, good_calls) {
    vm_bytes <- function() {
      status <- readLines("/proc/self/status")
      kb <- sub("^VmSize:\\s*(\\d+) kB$", "\\1", grep("^VmSize", status, value = TRUE))
      as.numeric(kb) * 1024
    }
    set_limit <- function(bytes) {
      system2("prlimit", c(paste0("--pid=", Sys.getpid()),
                           paste0("--as=", format(bytes, scientific = FALSE),
                                  ":unlimited")))
    }
    before <- good_calls(p)
    ncol <- 4e7 # 320 MB per scratch buffer
    X <- matrix(1, 1, ncol)
    set_limit(vm_bytes() + 200e6)
    msg <- tryCatch({
      velkor:::minirocket_transform_cpp(X, 0L, 1L, 0L, c(0L, 1L), 0, 2L)
      "no error"
    }, error = conditionMessage)
    rm(X)
    set_limit("unlimited")
    list(msg = msg, before = before, after = good_calls(p))
  }
  p <- thread_fixture(nrow = 7L, ncol = 50L)
  got <- run_in_child(child, list(p, good_calls))
  expect_identical(got$msg, "std::bad_alloc")
  expect_identical(got$after, got$before)
})
