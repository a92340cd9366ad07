test_that("bad arguments are refused in R with a message naming them", {
  d <- wave_series(6, 30)
  fit <- minirocket_fit(d$x, num_features = 84, seed = 1)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  x_na <- d$x
  x_na[2, 30] <- NA
  x_inf <- d$x
  x_inf[1, 1] <- Inf
  bad_fit <- fit
  bad_fit$dilations <- as.double(bad_fit$dilations)
  cube <- array(rnorm(4 * 3 * 30), c(4, 3, 30))
  fit3 <- minirocket_fit(cube, num_features = 84, seed = 1)
  bad_channels <- fit3
  model3 <- minirocket_classifier(cube, c("a", "b", "a", "b"), num_features = 84,
                                  seed = 1, n_threads = 1)
  bad_channels$channels[[2]] <- c(3L, 1L)
  cube_gap <- cube
  cube_gap[3, 2, ] <- NA

  cases <- list(
    list(quote(minirocket_fit("a")), "^x debe ser una matriz num"),
    list(quote(minirocket_fit(list(1:10, "a"))), "^x debe ser una matriz num"),
    list(quote(minirocket_fit(list())), "^x debe contener al menos una serie"),
    list(quote(minirocket_fit(list(matrix(1:20, 2), matrix(1:30, 3)))),
         "^x debe tener el mismo n\u00famero de canales en cada caso: el caso 1 tiene 2 y el caso 2, 3\\.$"),
    list(quote(minirocket_fit(list(1:5, numeric(0)))),
         "^x debe tener al menos un punto por serie"),
    list(quote(minirocket_fit(array(1, c(2, 0, 12)))), "^x debe tener al menos un canal"),
    list(quote(minirocket_fit(list(1:4, c(1, NA, 2)))),
         "^x no puede contener valores NA: el primero está en el caso 2, posición 2\\. "),
    list(quote(minirocket_fit(array(c(1, 1, 1, NA), c(2, 2, 5)))),
         "^x no puede contener valores NA: el primero está en el caso 2 \\(canal 2\\), posición 1\\."),
    list(quote(minirocket_fit(list(matrix(1:6, 2), matrix(c(1:4, NA, NA), 2)))),
         "^x no puede contener valores NA: el primero está en el caso 2 \\(canal 1\\), posición 3\\."),
    list(quote(minirocket_fit(list(1:4, c(NA, NaN)), missing_values = "interpolate")),
         "^x no tiene ningún valor observado en el caso 2: no hay entre qué interpolar\\.$"),
    list(quote(minirocket_fit(cube_gap, missing_values = "interpolate")),
         "^x no tiene ningún valor observado en el caso 3 \\(canal 2\\)"),
    list(quote(minirocket_fit(x_inf, missing_values = "interpolate")),
         "^x solo puede contener valores finitos"),
    list(quote(minirocket_fit(d$x, missing_values = "mean")),
         "^missing_values debe ser uno de: \"refuse\", \"interpolate\"\\.$"),
    list(quote(minirocket_fit(list(c(1, 2), c(-Inf, 2)))),
         "^x solo puede contener valores finitos"),
    list(quote(minirocket_fit(d$x, reference_length = 40)),
         "^reference_length solo se usa con una lista"),
    list(quote(minirocket_fit(list(1:20), reference_length = 0)),
         "^reference_length debe ser un \u00fanico"),
    list(quote(minirocket_fit(d$x, num_features = 1e9)),
         "^num_features debe ser como mucho 100000; para m\u00e1s"),
    list(quote(predict(fit, d$x)),
         "^object es una transformaci\u00f3n ajustada.*minirocket_transform\\(\\)"),
    list(quote(minirocket_transform(fit3, d$x, n_threads = 1)),
         "^x debe tener 3 canal\\(es\\) por caso, como las series de entrenamiento, no 1\\.$"),
    list(quote(predict(model3, d$x, n_threads = 1)),
         "^newdata debe tener 3 canal\\(es\\) por caso"),
    list(quote(minirocket_transform(fit, cube, n_threads = 1)),
         "^x debe tener 1 canal\\(es\\) por caso"),
    list(quote(minirocket_transform(fit, list(d$x[1, ], d$x[2, -1]), n_threads = 1)),
         "^x debe tener series de longitud 30, la de entrenamiento, no 29\\.$"),
    list(quote(minirocket_transform(bad_channels, cube, n_threads = 1)),
         "^object debe ser un objeto \"minirocket\""),
    list(quote(minirocket_fit(data.frame(a = letters[1:3], b = 1:3))),
         "^x debe ser una matriz num"),
    list(quote(minirocket_fit(d$x[0, ])), "^x debe contener al menos una"),
    list(quote(minirocket_fit(d$x[, 0])), "^x debe tener al menos un punto"),
    list(quote(minirocket_fit(x_na)),
         "^x no puede contener valores NA: el primero está en el caso 2, posición 30\\. .*missing_values = \"interpolate\"\\.$"),
    list(quote(minirocket_fit(x_inf)), "^x solo puede contener valores finitos"),
    list(quote(minirocket_fit(d$x, num_features = 0)), "^num_features debe"),
    list(quote(minirocket_fit(d$x, num_features = 100.5)), "^num_features debe"),
    list(quote(minirocket_fit(d$x, num_features = NA)), "^num_features debe"),
    list(quote(minirocket_fit(d$x, max_dilations_per_kernel = 0)),
         "^max_dilations_per_kernel debe"),
    list(quote(minirocket_fit(d$x, seed = "1")), "^seed debe ser NULL"),
    list(quote(minirocket_fit(d$x, seed = 1:2)), "^seed debe ser NULL"),
    list(quote(minirocket_fit(d$x, seed = 0.5)), "^seed debe ser NULL"),
    list(quote(minirocket_transform(list(), d$x, n_threads = 1)),
         "^object debe ser un objeto \"minirocket\""),
    list(quote(minirocket_transform(bad_fit, d$x, n_threads = 1)),
         "^object debe ser un objeto \"minirocket\""),
    list(quote(minirocket_transform(fit, d$x[, 1:29], n_threads = 1)),
         "^x debe tener series de longitud 30, la de entrenamiento, no 29\\.$"),
    list(quote(minirocket_transform(fit, x_na, n_threads = 1)),
         "^x no puede contener valores NA"),
    list(quote(minirocket_transform(fit, d$x, n_threads = -1)),
         "^n_threads debe ser un \u00fanico n\u00famero entero mayor o igual que 0\\.$"),
    list(quote(minirocket_transform(fit, d$x, n_threads = 1.5)), "^n_threads debe"),
    list(quote(minirocket_transform(fit, d$x, n_threads = c(1, 2))), "^n_threads debe"),
    list(quote(minirocket_transform(fit, d$x, n_threads = "2")), "^n_threads debe"),
    list(quote(minirocket_transform(fit, d$x, n_threads = 2^31)), "^n_threads debe"),
    list(quote(minirocket_classifier(d$x, d$y[-1], n_threads = 1)),
         "^y debe tener un elemento por serie de x \\(6\\), no 5\\.$"),
    list(quote(minirocket_classifier(d$x, replace(d$y, 2, NA), n_threads = 1)),
         "^y no puede contener valores NA"),
    list(quote(minirocket_classifier(d$x, rep("a", 6), n_threads = 1)),
         "^y debe contener al menos dos clases"),
    list(quote(minirocket_classifier(d$x, as.list(d$y), n_threads = 1)),
         "^y debe ser un factor o un vector"),
    list(quote(minirocket_classifier(d$x, d$y, alphas = c(1, 0), n_threads = 1)),
         "^alphas debe ser un vector de n\u00fameros positivos"),
    list(quote(minirocket_classifier(d$x, d$y, n_threads = -2)), "^n_threads debe"),
    list(quote(predict(model, d$x[, 1:20], n_threads = 1)),
         "^newdata debe tener series de longitud 30"),
    list(quote(predict(model, d$x, type = "prob", n_threads = 1)),
         "^type = \"prob\" solo est\u00e1 disponible")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("every message is a sentence ending in a full stop", {
  d <- wave_series(4, 20)
  msgs <- c(
    tryCatch(minirocket_fit(d$x, seed = "a"), error = conditionMessage),
    tryCatch(minirocket_fit(d$x[, 0]), error = conditionMessage),
    tryCatch(minirocket_fit(list("a")), error = conditionMessage),
    tryCatch(minirocket_classifier(d$x, 1:3), error = conditionMessage)
  )
  expect_match(msgs, "\\.$")
})
