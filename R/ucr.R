#' Read a data set file of the UCR archive
#'
#' Reads one file of the UCR time-series classification archive (2018
#' format): one series per line, the class label first and then the values,
#' with no header. Fields may be separated by tabs, commas or runs of spaces,
#' and values may use exponent notation (`8.8469162e-05`).
#'
#' The file is read in one pass and split and converted as a whole, so even
#' the largest files of the archive take a fraction of a second.
#'
#' @param path Path of a `_TRAIN` or `_TEST` file (for example
#'   `"GunPoint/GunPoint_TRAIN.tsv"`).
#' @return A list with
#'   * `x`: a numeric matrix with one series per row;
#'   * `y`: a factor of class labels, one per row of `x`. Labels keep their
#'     text as written in the file (`"-1"`, `"0"`, `"1"`, ...). When every
#'     label is a number the levels are in numeric order (so `"10"` comes
#'     after `"9"`); otherwise in alphabetical order.
#'
#' A file whose lines have different numbers of fields, or with a value that
#' is not a finite number, is refused with an error naming the first such
#' line. Blank lines at the end of the file are ignored.
#' @seealso [cbf_data()] for synthetic data with no file at all.
#' @export
#' @examples
#' path <- tempfile(fileext = ".tsv")
#' writeLines(c("1\t0.5\t-1.25\t2e-03", "2\t1.5\t0.75\t-8.8e-05"), path)
#' d <- ucr_read(path)
#' d$x
#' d$y
#' unlink(path)
ucr_read <- function(path) {
  check_path(path)
  lines <- readLines(path, warn = FALSE)
  # Tolerate CRLF endings and stray blanks around a line.
  lines <- trimws(lines)
  # Trailing blank lines are harmless; any other blank line is a fault below.
  filled <- which(nzchar(lines))
  if (length(filled) == 0L) {
    stop(sprintf("path apunta a un archivo vac\u00edo: '%s'.", path),
         call. = FALSE)
  }
  lines <- lines[seq_len(max(filled))]

  fields <- split_fields(lines)
  n_fields <- lengths(fields)
  ragged <- which(n_fields != n_fields[1L])
  if (length(ragged)) {
    i <- ragged[1L]
    stop(sprintf(paste0("path tiene l\u00edneas de distinta longitud: la ",
                        "l\u00ednea %d tiene %d campos y la l\u00ednea 1 ",
                        "tiene %d."), i, n_fields[i], n_fields[1L]),
         call. = FALSE)
  }
  n_col <- n_fields[1L]
  if (n_col < 2L) {
    stop(paste0("path no tiene valores: la l\u00ednea 1 solo tiene la ",
                "etiqueta de clase."), call. = FALSE)
  }

  # Every line has n_col fields, so the flat vector is an n_col x n matrix.
  cells <- matrix(unlist(fields, use.names = FALSE), nrow = n_col)
  labels <- cells[1L, ]
  values <- suppressWarnings(as.numeric(cells[-1L, , drop = FALSE]))
  bad <- which(!is.finite(values))
  if (length(bad)) {
    k <- bad[1L]
    i <- (k - 1L) %/% (n_col - 1L) + 1L
    stop(sprintf(paste0("path tiene un valor no num\u00e9rico en la ",
                        "l\u00ednea %d: '%s'."), i, cells[-1L, ][k]),
         call. = FALSE)
  }
  if (!all(nzchar(labels))) {
    i <- which(!nzchar(labels))[1L]
    stop(sprintf("path tiene una etiqueta vac\u00eda en la l\u00ednea %d.", i),
         call. = FALSE)
  }

  x <- matrix(values, nrow = length(labels), byrow = TRUE)
  list(x = x, y = factor(labels, levels = label_levels(labels)))
}

# One tab or one comma (with optional spaces around it) or a run of spaces
# separates two fields, so a doubled tab or comma leaves an empty field that
# is then refused. Pure tab or pure comma files, the usual case, take the much
# faster fixed split.
split_fields <- function(lines) {
  for (sep in c("\t", ",")) {
    others <- setdiff(c(" ", "\t", ","), sep)
    if (!any(grepl(paste0("[", paste(others, collapse = ""), "]"), lines,
                   perl = TRUE))) {
      return(strsplit(lines, sep, fixed = TRUE))
    }
  }
  strsplit(lines, " *[,\t] *| +", perl = TRUE)
}

# Numeric labels sort as numbers ("2" before "10"); ties in value but not in
# text ("1" and "1.0") stay apart, ordered by text.
label_levels <- function(labels) {
  lev <- unique(labels)
  num <- suppressWarnings(as.numeric(lev))
  if (anyNA(num)) sort(lev) else lev[order(num, lev)]
}

check_path <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop("path debe ser una cadena de caracteres con la ruta de un archivo.",
         call. = FALSE)
  }
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("path no es un archivo existente: '%s'.", path), call. = FALSE)
  }
  invisible(path)
}
