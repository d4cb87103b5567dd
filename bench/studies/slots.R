# The per-response sparse coefficients of a known-Omega fit at (300, 100, K):
# cut from the slots of the levels' dgCMatrix (levels_by_response()) against
# Matrix's column subsetting of the same object, and the whole qm_mvreg()
# beside them, interleaved in one bench::mark per K.
#
#   Rscript bench/studies/slots.R
#
# Run from the package root after `make install`. Prints a markdown table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
suppressPackageStartupMessages({ library(Matrix); library(bench) })
ns <- asNamespace("Quillmere")
by_matrix <- function(all_levels, K, dimnames) {
  L <- ncol(all_levels) %/% K
  lapply(seq_len(K), function(k) {
    b <- all_levels[, seq(k, by = K, length.out = L), drop = FALSE]
    b@Dimnames <- dimnames
    b
  })
}
cat("| K | levels | non-zeros | from slots | Matrix `[` | ratio | qm_mvreg() |\n|---:|---:|---:|---:|---:|---:|---:|\n")
for (K in c(20, 100, 200)) {
  d <- joint_data(300, 100, K)
  fit <- qm_mvreg(d$x, d$y, omega = d$omega)
  L <- length(fit$lambda)
  all_levels <- do.call(cbind, fit$beta)[, as.vector(t(matrix(seq_len(K * L), L, K)))]
  names <- dimnames(fit$beta[[1]])
  stopifnot(identical(ns$levels_by_response(all_levels, rep(TRUE, 100), K, names)$beta, unname(fit$beta)),
            identical(by_matrix(all_levels, K, names), unname(fit$beta)))
  m <- bench::mark(slots = ns$levels_by_response(all_levels, rep(TRUE, 100), K, names),
                   matrix = by_matrix(all_levels, K, names),
                   fit = qm_mvreg(d$x, d$y, omega = d$omega),
                   iterations = 10, check = FALSE, filter_gc = FALSE)
  t <- as.numeric(m$median)
  cat(sprintf("| %d | %d | %d | %.1f ms | %.1f ms | %.2f | %.0f ms |\n", K, L, length(all_levels@x),
              1e3 * t[1], 1e3 * t[2], t[1] / t[2], 1e3 * t[3]))
}
