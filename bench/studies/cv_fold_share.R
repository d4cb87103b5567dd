# What one fold's jobs of the estimated-Omega CV could share across the
# lambda_omega grid: the fold's rows, the prepared design and the engine's
# data (t(x) y, t(y) y, and in covariance mode the Gram columns the path
# reads) are the same for every grid value, but each job makes them again.
# Timed here, beside the fold's joint path at the grid's middle value, at
# (300, 100, K) (the data of bench/joint.R), one bench::mark per K.
#
#   Rscript bench/studies/cv_fold_share.R
#
# Run from the package root after `make install`. Prints a markdown table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
suppressPackageStartupMessages(library(bench))
ns <- asNamespace("Quillmere")
cat("| K | the shared part | the fold's joint path | share |\n|---:|---:|---:|---:|\n")
for (K in c(10, 50, 100)) {
  d <- joint_data(300, 100, K)
  s <- ns$mvreg_settings(x = d$x, y = d$y, .call = quote(f()))
  s$lambda <- qm_mvreg(d$x, d$y)$lambda
  test <- rep_len(1:10, 300) == 1
  shared <- function() {
    x <- d$x[!test, , drop = FALSE]
    y <- d$y[!test, , drop = FALSE]
    design <- ns$prepare_design(x, TRUE, TRUE, quote(f()))
    yc <- y - rep(colMeans(y), each = nrow(y))
    data <- ns$engine_data(design$x, yc, "covariance")
    qm_crossprod(design$x)  # the Gram matrix the path reads column by column
  }
  job <- function() ns$cv_member_fit(d$x[!test, , drop = FALSE], d$y[!test, , drop = FALSE], s,
                                     0.1, dense = TRUE)
  m <- bench::mark(shared = shared(), job = job(), iterations = 10, check = FALSE,
                   filter_gc = FALSE)
  t <- as.numeric(m$median)
  cat(sprintf("| %d | %.2f ms | %.1f ms | %.1f%% |\n", K, 1e3 * t[1], 1e3 * t[2], 100 * t[1] / t[2]))
}
