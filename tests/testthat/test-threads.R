# Every thread count, every OpenMP environment and every call order must give
# the features of the single-threaded run, bit for bit.

p <- thread_fixture()
reference <- do.call(mr_transform, p)
# Fixed counts, whatever the machine: an odd count splits the rows unevenly,
# more threads than rows leave some without any, and 0 is OpenMP's own.
thread_counts <- c(1L, 2L, 3L, 7L, 30L, 0L)

test_that("features are identical for every thread count and on repeat", {
  for (n in thread_counts) {
    for (again in 1:2) {
      expect_identical(do.call(mr_transform, c(p, n_threads = n)), reference,
                       label = paste(n))
    }
  }
})

test_that("OpenMP environment variables never change the features", {
  child <- function(p, counts, mr_transform) {
    lapply(counts, function(n) do.call(mr_transform, c(p, n_threads = n)))
  }
  envs <- list(
    c(OMP_THREAD_LIMIT = "2"),
    c(OMP_DYNAMIC = "true"),
    c(OMP_NUM_THREADS = "3"),
    c(OMP_NUM_THREADS = "1", OMP_THREAD_LIMIT = "1")
  )
  for (env in envs) {
    got <- run_in_child(child, list(p, thread_counts, mr_transform), env = env)
    for (i in seq_along(thread_counts)) {
      expect_identical(got[[i]], reference,
                       label = paste(names(env), env, thread_counts[i]))
    }
  }
})

# The kernel bank is built on first use, which may come from a transform that
# is about to start many threads or from a single-series convolution. Either
# way a fresh process must end up with the same kernels.
test_that("a fresh process gives the same results whatever it calls first", {
  conv_all <- function(x) {
    lapply(0:83, function(k) {
      velkor:::minirocket_get_convolutions_cpp(x, k, 2L)
    })
  }
  x <- p$X[1, ]
  transform_first <- function(p, n, conv_all, x, mr_transform) {
    list(features = do.call(mr_transform, c(p, n_threads = n)),
         conv = conv_all(x))
  }
  convolution_first <- function(p, n, conv_all, x, mr_transform) {
    conv <- conv_all(x)
    list(features = do.call(mr_transform, c(p, n_threads = n)), conv = conv)
  }
  n <- 4L
  args <- list(p, n, conv_all, x, mr_transform)
  a <- run_in_child(transform_first, args)
  b <- run_in_child(convolution_first, args)
  expect_identical(a$features, reference)
  expect_identical(b$features, reference)
  expect_identical(a$conv, conv_all(x))
  expect_identical(b$conv, conv_all(x))
})

# libgomp's thread pool does not survive fork(): a forked child that starts a
# parallel region after the parent ran one with several threads can wait
# forever (the child's timeout turns that hang into a failure). The R side
# must keep forked children on one thread, and their features must not
# change.
test_that("forked children use one thread and agree with the parent", {
  skip_on_os("windows")
  x <- p$X
  fit <- velkor::minirocket_fit(x, num_features = 840, seed = 1)
  expected <- velkor::minirocket_transform(fit, x, n_threads = 1L)
  child <- function(fit, x) {
    parent <- velkor::minirocket_transform(fit, x, n_threads = 4L)
    forked <- parallel::mclapply(1:3, function(i) {
      list(threads = velkor::velkor_threads(4),
           features = velkor::minirocket_transform(fit, x, n_threads = 4L))
    }, mc.cores = 2L)
    list(parent = parent, parent_threads = velkor::velkor_threads(4),
         forked = forked)
  }
  # A machine of 8 processors, so that the parent keeps its 4 threads.
  got <- run_in_child(child, list(fit, x), timeout = 60,
                      env = c(R_PARALLELLY_AVAILABLECORES_SYSTEM = "8"))
  expect_identical(got$parent_threads, 4L)
  expect_identical(got$parent, expected)
  for (child in got$forked) {
    expect_identical(child$threads, 1L)
    expect_identical(child$features, expected)
  }
})

# The same hang with the other order of loading: the parent ran an OpenMP
# region of another library and never loaded velkor, and each child loads it.
test_that("mclapply children that load velkor after another library's OpenMP region", {
  skip_on_os("windows")
  x <- p$X
  fit <- velkor::minirocket_fit(x, num_features = 84, seed = 1)
  expected <- velkor::minirocket_transform(fit, x, n_threads = 1L)
  child <- function(fit, x) {
    Rcpp::sourceCpp(code = "
      #include <Rcpp.h>
      #ifdef _OPENMP
      #include <omp.h>
      #endif
      // [[Rcpp::plugins(openmp)]]
      // [[Rcpp::export]]
      int team_of_four() {
        int team = 1;
      #ifdef _OPENMP
      #pragma omp parallel num_threads(4)
        {
      #pragma omp master
          team = omp_get_num_threads();
        }
      #endif
        return team;
      }")
    team <- team_of_four()
    loaded <- "velkor" %in% loadedNamespaces()
    forked <- parallel::mclapply(1:2, function(i) {
      library(velkor)
      minirocket_transform(fit, x, n_threads = 4L)
    }, mc.cores = 2L)
    list(team = team, loaded = loaded, forked = forked)
  }
  got <- run_in_child(child, list(fit, x), timeout = 60)
  expect_false(got$loaded)
  expect_identical(got$forked, list(expected, expected))
})

# With nothing set, the count is the cores the process may use (here capped
# by mc.cores, which parallelly honours) less those busy elsewhere, and never
# 0, which would hand the choice back to OpenMP and its every processor.
test_that("the default thread count stays within the cores the process may use", {
  local_unset_threads(mc_cores = 2L)
  n <- velkor_threads()
  expect_true(n %in% 1:2)
  # A count set is kept beyond mc.cores (up to the processors, below), here
  # on a machine of eight.
  local({
    local_processors(8)
    expect_identical(velkor_threads(4), 4L)
  })
  expect_gte(velkor:::busy_elsewhere(), 0L)
  # 0 is OpenMP's own count, which without OMP_NUM_THREADS is the processors
  # this process may run on (taskset, a container's cpuset), not mc.cores.
  withr::local_envvar(OMP_NUM_THREADS = NA)
  allowed <- parallelly::availableCores(methods = c("system",
                                                    "/proc/self/status"),
                                        which = "all")
  expect_identical(velkor_threads(0), as.integer(min(allowed)))
})

# Reading the cores a process may use and the load costs more than a
# small call's work: a small call, whatever its count, reads neither (the
# machine's processors, which a count set is capped at, are read once a
# session).
test_that("a small call reads neither the cores this process may use nor the load", {
  d <- wave_series(6, 40)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  want <- predict(model, d$x[1, , drop = FALSE], n_threads = 1)
  machine_processors <- velkor:::machine_processors
  local_velkor_binding("machine_processors", function(which = "system") {
    if (identical(which, "usable")) stop("the cores were read")
    machine_processors(which)
  })
  local_velkor_binding("busy_elsewhere", function() stop("the load was read"))
  for (n_threads in list(NULL, 2L, 0L, "auto")) {
    expect_identical(predict(model, d$x[1, , drop = FALSE],
                             n_threads = n_threads),
                     want, label = deparse(n_threads))
  }
})

test_that("a count beyond the processors is capped at them, said once a session", {
  processors <- parallelly::availableCores(methods = "system")[[1L]]
  state <- velkor:::.velkor_state
  old <- state$capped
  on.exit(state$capped <- old)
  state$capped <- NULL
  expect_warning(n <- velkor_threads(1e6),
                 sprintf("^n_threads asks for 1000000 threads, more than the %d processors of this machine: velkor uses %d \\(said once per session\\)\\.$",
                         processors, processors),
                 class = "velkor_warning_threads")
  expect_identical(n, as.integer(processors))
  # Said once; the plan, the forks of the ridge's long steps included, is
  # capped every time.
  plan <- expect_silent(velkor:::call_plan(processors + 1))
  expect_identical(plan$threads, as.integer(processors))
  expect_lte(plan$forks, processors)
  withr_option <- options(velkor.threads = processors * 4)
  on.exit(options(withr_option), add = TRUE)
  expect_identical(expect_silent(velkor_threads()), as.integer(processors))
})
