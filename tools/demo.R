# The convolution of an example series with a few kernels of the bank.
x <- sin(seq(0, 4 * pi, length.out = 32))
for (k in c(0L, 41L, 83L)) {
  y <- velkor:::minirocket_get_convolutions_cpp(x, k, 2L)
  cat(sprintf("kernel %2d, dilation 2: %s ...\n", k,
              paste(format(head(y, 6), digits = 3), collapse = " ")))
}
