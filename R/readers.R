# Below both readers (ucr_read(), ts_read()): the checks and clean-ups of a
# file that they share. Nothing here calls another velkor layer.

# Numeric labels sort as numbers ("2" before "10"); ties in value but not in
# text ("1" and "1.0") stay apart, ordered by text.
label_levels <- function(labels) {
  lev <- unique(labels)
  num <- suppressWarnings(as.numeric(lev))
  if (anyNA(num)) sort(lev) else lev[order(num, lev)]
}

check_path <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stopf(gettext("path must be a character string with the path of a file.",
                  domain = "R-velkor"), "argument")
  }
  if (!file.exists(path) || dir.exists(path)) {
    stopf(gettextf("path is not an existing file: '%s'.", path,
                   domain = "R-velkor"), "file")
  }
  invisible(path)
}

# Some Windows editors start a file with a UTF-8 byte order mark, which would
# otherwise stick to the first label or header line.
has_bom <- function(first) startsWith(first, "\xef\xbb\xbf")

drop_bom <- function(lines) {
  if (length(lines) && has_bom(lines[1L])) {
    lines[1L] <- substr(lines[1L], 4L, nchar(lines[1L], "bytes"))
  }
  lines
}
