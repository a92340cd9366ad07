# velkor's texts are English msgids translated through the R-velkor
# catalogue, and every condition carries a class that does not depend on the
# language. Each case runs once per language, and its text must be that
# language's.

test_that("refusals and warnings read in the session's language, classed alike", {
  d <- wave_series(6, 30)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  damaged <- model
  damaged$coef[1] <- NaN
  x_na <- d$x
  x_na[2, 5] <- NA
  cube <- array(rnorm(4 * 3 * 30), c(4, 3, 30))
  fit3 <- minirocket_fit(cube, num_features = 84, seed = 1)
  keras <- aperm(array(rnorm(6 * 3 * 20), c(6, 3, 20)), c(1, 3, 2))
  bad_file <- tempfile(fileext = ".tsv")
  on.exit(unlink(bad_file))
  writeLines(c("1\t0.5\t1", "2\t0.5\tx"), bad_file)
  df <- as.data.frame(d$x)
  fit_df <- minirocket_fit(df, num_features = 84, seed = 1)
  renamed <- setNames(df, replace(names(df), 1, "a"))
  # list(call, class, English pattern, Spanish pattern)
  cases <- list(
    list(quote(minirocket_fit(d$x, seed = "a")), "velkor_error_argument",
         "^seed must be NULL or a single whole number, not \"a\"\\.$",
         "^seed debe ser NULL o un \u00fanico n\u00famero entero, no \"a\"\\.$"),
    list(quote(minirocket_fit(x_na)), "velkor_error_values",
         "^x cannot contain NA values: the first is in case 2, position 5\\.",
         "^x no puede contener valores NA: el primero est\u00e1 en el caso 2, posici\u00f3n 5\\."),
    list(quote(minirocket_transform(fit3, d$x, n_threads = 1)),
         "velkor_error_input",
         "^x must have 3 channels per case, as the training series, not 1\\.$",
         "^x debe tener 3 canales por caso, como las series de entrenamiento, no 1\\.$"),
    list(quote(minirocket_transform(fit3, cube[, 1:2, ], n_threads = 1)),
         "velkor_error_input",
         "^x must have 3 channels per case",
         "^x debe tener 3 canales por caso"),
    list(quote(predict(damaged, d$x, n_threads = 1)), "velkor_error_model",
         "^object is not a valid classifier from minirocket_classifier\\(\\): the field coef is damaged\\.$",
         "^object no es un clasificador de minirocket_classifier\\(\\) v\u00e1lido: el campo coef est\u00e1 da\u00f1ado\\.$"),
    list(quote(predict(model, d$x, nthreads = 1)), "velkor_error_argument",
         "^predict\\(\\) does not take the argument: nthreads\\.$",
         "^predict\\(\\) no admite el argumento: nthreads\\.$"),
    list(quote(predict(model, d$x, nthreads = 1, kind = 2)),
         "velkor_error_argument",
         "^predict\\(\\) does not take the arguments: nthreads, kind\\.$",
         "^predict\\(\\) no admite los argumentos: nthreads, kind\\.$"),
    list(quote(withr::with_options(list(velkor.memory = 1e4),
                                   minirocket_classifier(d$x, d$y,
                                                         num_features = 84,
                                                         method = "ridge",
                                                         n_threads = 1))),
         "velkor_error_memory",
         "^The features of 6 series \\(84 per series\\) need about .* available\\.",
         "^Las caracter\u00edsticas de 6 series \\(84 por serie\\) necesitan unos .* disponibles\\."),
    list(quote(velkor_threads(-1)), "velkor_error_argument",
         "^n_threads must be a single whole number of at least 0, or \"auto\"\\.$",
         "^n_threads debe ser un \u00fanico n\u00famero entero mayor o igual que 0, o \"auto\"\\.$"),
    list(quote(ucr_read(bad_file)), "velkor_error_file",
         "^path has a non-numeric value on line 2: 'x'\\.$",
         "^path tiene un valor no num\u00e9rico en la l\u00ednea 2: 'x'\\.$"),
    list(quote(velkor:::stop_fork_error(
           gettextf("for the block of rows %d to %d", 1L, 2L,
                    domain = "R-velkor"), NULL)),
         "velkor_error_worker",
         "^The worker process for the block of rows 1 to 2 failed: it ended without a result\\.$",
         "^El proceso auxiliar del bloque de filas 1 a 2 fall\u00f3: termin\u00f3 sin resultado\\.$"),
    list(quote(minirocket_fit(keras, num_features = 84, seed = 1)),
         "velkor_warning_layout",
         "^x has more channels \\(20\\) than points per series \\(3\\)\\. velkor reads an array",
         "^x tiene m\u00e1s canales \\(20\\) que puntos por serie \\(3\\)\\. velkor lee un array"),
    list(quote(minirocket_classifier(data.frame(id = 1:6, d$x), d$y,
                                     num_features = 84, seed = 1,
                                     n_threads = 1)),
         "velkor_warning_id_column",
         "^Column 1 of x counts up in row order \\(1, 2, 3, \\.\\.\\.\\)",
         "^La columna 1 de x crece en el orden de las filas \\(1, 2, 3, \\.\\.\\.\\)"),
    list(quote(minirocket_transform(fit_df, renamed, n_threads = 1)),
         "velkor_error_input",
         "^The columns of x are not those of the training data, matched by name: missing V1; not among them a\\. ",
         "^Las columnas de x no son las de entrenamiento, emparejadas por nombre: faltan V1; sobran a\\. "),
    list(quote(minirocket_classifier(d$x, seq(0.5, 3, by = 0.5),
                                     num_features = 84, seed = 1,
                                     n_threads = 1)),
         "velkor_warning_labels",
         "^y gives 6 classes for 6 series, one per distinct value \\(it has numbers that are not whole\\)",
         "^y da 6 clases para 6 series, una por valor distinto \\(tiene n\u00fameros no enteros\\)")
  )
  for (lang in c("en", "es")) {
    for (case in cases) {
      label <- paste(lang, deparse(case[[1]])[1])
      pattern <- if (lang == "en") case[[3]] else case[[4]]
      got <- withr::with_language(lang, tryCatch(
        eval(case[[1]]), error = identity, warning = identity))
      expect_s3_class(got, case[[2]])
      expect_s3_class(got, if (grepl("warning", case[[2]])) "velkor_warning"
                           else "velkor_error")
      expect_null(conditionCall(got))
      expect_match(conditionMessage(got), pattern, label = label)
    }
  }
})

test_that("print(), summary() and the BLAS note follow the language", {
  d <- wave_series(6, 30)
  model <- minirocket_classifier(d$x, d$y, num_features = 84, seed = 1,
                                 n_threads = 1)
  expect_match(withr::with_language("en", capture.output(summary(model))),
               "^Training accuracy: ", all = FALSE)
  expect_match(withr::with_language("es", capture.output(summary(model))),
               "^Exactitud de entrenamiento: ", all = FALSE)
  expect_match(withr::with_language("es", capture.output(print(model))),
               "^Clasificador MiniRocket ridge$", all = FALSE)
  # The note is a classed message, given once a session.
  state <- velkor:::.velkor_state
  note <- function() {
    old <- state$blas_noted
    state$blas_noted <- FALSE
    on.exit(state$blas_noted <- old)
    tryCatch(velkor:::note_reference_blas(10, 84, 10, threshold = 0),
             message = function(m) m)
  }
  skip_if_not(velkor:::reference_blas(), "R runs on an optimised BLAS")
  en <- withr::with_language("en", note())
  expect_s3_class(en, "velkor_message_blas")
  expect_match(conditionMessage(en), "^The ridge's linear algebra")
  expect_match(conditionMessage(withr::with_language("es", note())),
               "^El \u00e1lgebra lineal del ridge")
})

# The package's source, with its po/ folder: the repository when the tests
# run from it, or the copy R CMD check unpacks beside them.
source_dir <- function() {
  candidates <- c(test_path("..", ".."),
                  test_path("..", "..", "00_pkg_src", "velkor"))
  hit <- candidates[file.exists(file.path(candidates, "po", "R-es.po")) &
                      dir.exists(file.path(candidates, "R"))]
  if (length(hit)) hit[1] else ""
}

# The entries of a .po file as a list of list(msgid, msgid_plural, msgstr),
# msgstr holding one string per form.
read_po <- function(path) {
  lines <- readLines(path, encoding = "UTF-8")
  lines <- lines[!startsWith(lines, "#")]
  entries <- list()
  entry <- list()
  key <- NULL
  unquote <- function(s) {
    eval(parse(text = enc2utf8(s), keep.source = FALSE, encoding = "UTF-8"))
  }
  flush <- function() {
    if (length(entry$msgid) && nzchar(entry$msgid)) {
      entries[[length(entries) + 1L]] <<- entry
    }
    entry <<- list()
  }
  for (line in c(lines, "")) {
    if (!nzchar(trimws(line))) {
      flush()
      next
    }
    m <- regmatches(line, regexec("^(msgid_plural|msgid|msgstr(\\[[0-9]\\])?) +(\".*\")$",
                                  line))[[1]]
    if (length(m)) {
      key <- if (startsWith(m[2], "msgstr")) "msgstr" else m[2]
      entry[[key]] <- c(entry[[key]], if (key == "msgstr") unquote(m[4]))
      if (key != "msgstr") entry[[key]] <- unquote(m[4])
    } else {
      n <- length(entry[[key]])
      entry[[key]][n] <- paste0(entry[[key]][n], unquote(line))
    }
  }
  entries
}

test_that("every text has its Spanish translation, and the catalogue compiles", {
  dir <- source_dir()
  skip_if(!nzchar(dir), "the package source is not beside the tests")
  po <- read_po(file.path(dir, "po", "R-es.po"))
  translated <- vapply(po, function(e) all(nzchar(e$msgstr)), logical(1))
  ids <- vapply(po, `[[`, "", "msgid")
  expect_true(all(translated), label = paste("untranslated:",
                                             paste(ids[!translated],
                                                   collapse = " | ")))
  # What the R code marks today, as R's catalogue tools read it.
  wanted <- unique(unlist(tools::xgettext(dir, asCall = FALSE)))
  wanted <- wanted[nzchar(wanted)]
  plural <- unique(unlist(lapply(unlist(tools::xngettext(dir),
                                        recursive = FALSE), `[`, 1L)))
  missing <- setdiff(c(wanted, plural), ids)
  expect_identical(missing, character(), label = "msgids without an entry")
  expect_identical(nrow(tools::checkPoFile(file.path(dir, "po", "R-es.po"),
                                           strictPlural = TRUE)), 0L)
  # The compiled catalogue installed with the package is that of the .po.
  skip_if(!nzchar(Sys.which("msgfmt")), "GNU gettext is not installed")
  mo <- tempfile(fileext = ".mo")
  on.exit(unlink(mo))
  status <- system2("msgfmt", c("-c", "-o", shQuote(mo),
                                shQuote(file.path(dir, "po", "R-es.po"))),
                    stdout = TRUE, stderr = TRUE)
  expect_null(attr(status, "status"))
  installed <- system.file("po", "es", "LC_MESSAGES", "R-velkor.mo",
                           package = "velkor")
  expect_true(nzchar(installed))
  expect_identical(readBin(mo, "raw", file.size(mo)),
                   readBin(installed, "raw", file.size(installed)),
                   label = "the installed catalogue (run make po)")
})

test_that("every condition velkor signals is of a documented kind", {
  ns <- asNamespace("velkor")
  types <- c(signal_error = "error", signal_warning = "warning",
             signal_message = "message")
  kinds <- velkor:::condition_kinds
  used <- character()
  walk <- function(e) {
    if (!is.call(e)) {
      return()
    }
    f <- e[[1L]]
    if (is.name(f) && as.character(f) %in% names(types) && length(e) >= 3L) {
      used <<- c(used, paste(types[[as.character(f)]], deparse(e[[3L]])))
    }
    # e[[i]] is never bound to a name: an empty argument would then be an
    # error as soon as the name is read.
    for (i in seq_along(e)[-1L]) {
      if (is.call(e[[i]])) walk(e[[i]])
    }
  }
  for (name in ls(ns, all.names = TRUE)) {
    fun <- get(name, envir = ns)
    if (is.function(fun) && !is.primitive(fun)) walk(body(fun))
  }
  documented <- unlist(lapply(names(kinds), function(type) {
    sprintf("%s \"%s\"", type, kinds[[type]])
  }))
  expect_gt(length(used), 50L)
  expect_identical(setdiff(unique(used), documented), character())
  expect_error(velkor:::signal_error("A message.", "nonsense"), "condition_kinds")
})
