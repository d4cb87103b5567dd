# The sections of bench/results.md: one replaced, or appended when it is not
# there, and the line that opens each.
# bench/run.R writes the file afresh; bench/solver.R, bench/peer.R and
# bench/precision.R each keep their own section in it, between two marker
# lines, so that any of the scripts can be run alone without losing the
# others' results.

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

# The line under a section's title: the script that wrote it, when it
# started, and the versions of R and of `packages`.
written_by <- function(script, started, packages) {
  versions <- vapply(packages, function(p) paste(p, packageVersion(p)), "")
  sprintf("Written by `Rscript bench/%s` (also run by `make bench`) on %s, R %s, %s.", script,
          format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          paste(R.version$major, R.version$minor, sep = "."), paste(versions, collapse = ", "))
}

# Loads the package as `make install` built it in the worktree at root.
use_build <- function(root) {
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
  suppressPackageStartupMessages(library(Quillmere))
}
