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

  cases <- list(
    list(quote(minirocket_fit("a")), "^x debe ser una matriz num"),
    list(quote(minirocket_fit(d$x[1, ])), "^x debe ser una matriz num"),
    list(quote(minirocket_fit(data.frame(a = letters[1:3], b = 1:3))),
         "^x debe ser una matriz num"),
    list(quote(minirocket_fit(d$x[0, ])), "^x debe contener al menos una"),
    list(quote(minirocket_fit(d$x[, 1:8])), "^x debe tener al menos 9 puntos"),
    list(quote(minirocket_fit(x_na)), "^x no puede contener valores NA\\.$"),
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
    tryCatch(minirocket_fit(d$x[, 1:5]), error = conditionMessage),
    tryCatch(minirocket_classifier(d$x, 1:3), error = conditionMessage)
  )
  expect_match(msgs, "\\.$")
})
