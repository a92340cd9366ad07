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
    signal_error(gettext("path must be a character string with the path of a file.",
                         domain = "R-velkor"), "argument")
  }
  if (!file.exists(path) || dir.exists(path)) {
    signal_error(gettextf("path is not an existing file: '%s'.", path,
                          domain = "R-velkor"), "file")
  }
  invisible(path)
}

# The lines of a text file. A binary file (a NUL byte in its first 64 kB,
# where binary formats keep their headers), or text in another encoding than
# the session's UTF-8 (Latin-1 from an old editor), is refused naming the
# file and the line: left alone, its bytes reach a regular expression whose
# complaint ("input string 3 is invalid") names neither, or only warns.
read_text <- function(path, n = -1L) {
  if (any(readBin(path, "raw", 65536L) == as.raw(0L))) {
    signal_error(gettextf("path is not a text file ('%s'): it holds NUL bytes, as binary files do.",
                          path, domain = "R-velkor"), "file")
  }
  lines <- readLines(path, n = n, warn = FALSE)
  if (isTRUE(l10n_info()[["UTF-8"]]) && !all(validUTF8(lines))) {
    signal_error(gettextf("path is not UTF-8 text ('%s'): line %d holds bytes that are not valid UTF-8. Convert the file to UTF-8 (for example with iconv -f latin1 -t utf-8) and read it again.",
                          path, which(!validUTF8(lines))[1L],
                          domain = "R-velkor"),
                 "file")
  }
  lines
}

# Some Windows editors start a file with a UTF-8 byte order mark, which would
# otherwise stick to the first label or header line. It is compared as
# bytes: a string of it in the source is marked UTF-8, and in a C locale
# (containers, cron) every use of it would warn that it is translated.
bom <- as.raw(c(0xef, 0xbb, 0xbf))

has_bom <- function(first) {
  identical(utils::head(charToRaw(first), 3L), bom)
}

drop_bom <- function(lines) {
  if (length(lines) && has_bom(lines[1L])) {
    lines[1L] <- rawToChar(charToRaw(lines[1L])[-(1:3)])
  }
  lines
}
