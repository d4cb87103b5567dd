# Replaces one section of bench/results.md, or appends it when it is not there.
# bench/run.R writes the file afresh; bench/solver.R and bench/peer.R each keep
# their own section in it, between two marker lines, so that any of the
# scripts can be run alone without losing the others' results.

write_section <- function(path, name, lines) {
  begin <- sprintf("<!-- begin %s -->", name)
  end <- sprintf("<!-- end %s -->", name)
  old <- if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
  block <- c(begin, lines, end)
  from <- match(begin, old)
  to <- match(end, old)
  new <- if (!is.na(from) && !is.na(to) && to > from) {
    c(old[seq_len(from - 1)], block, old[-seq_len(to)])
  } else {
    c(old, if (length(old)) "", block)
  }
  writeLines(new, path)
  invisible(path)
}
