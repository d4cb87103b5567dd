# Where one response's fit at the default thresh spends its time before the
# engine: the whole qm_mvreg() against glmnet() and against its
# prepare_design() (the column moments and the centred copy of x) and the
# moments alone, interleaved in one bench::mark per case, on the K = 1 data
# of bench/peer.R's default mode (its simulation: 10 active predictors,
# 1 + x b + 2 e; 30 levels down to 1% of the largest useful penalty).
#
#   Rscript bench/studies/default_split.R
#
# Run from the package root after `make install`. Prints a markdown table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
suppressPackageStartupMessages({ library(glmnet); library(bench) })
ns <- asNamespace("Quillmere")
cases <- list(c(500, 500, 12), c(1000, 2000, 13), c(20000, 200, 15))
cat("| n x p | qm_mvreg | glmnet | ratio | prepare_design | its moments | fit without prepare_design / glmnet |\n",
    "|---|---:|---:|---:|---:|---:|---:|\n", sep = "")
for (cs in cases) {
  n <- cs[1]; p <- cs[2]
  set.seed(cs[3])
  x <- matrix(rnorm(n * p), n, p)
  b <- numeric(p)
  b[1:10] <- rnorm(10)
  y <- drop(1 + x %*% b + 2 * rnorm(n))
  lambda <- qm_mvreg(x, y, nlambda = 30, lambda_min_ratio = 0.01)$lambda
  m <- bench::mark(fit = qm_mvreg(x, y, lambda = lambda, engine = "fast"),
                   glmnet = glmnet(x, y, lambda = lambda),
                   prepare = ns$prepare_design(x, TRUE, TRUE, quote(f())),
                   moments = .Call(ns$C_R_column_moments, x, NULL),
                   min_iterations = 5, min_time = 1, check = FALSE, filter_gc = FALSE)
  t <- 1e3 * as.numeric(m$median)
  cat(sprintf("| %d x %d | %.1f ms | %.1f ms | %.2f | %.1f ms | %.1f ms | %.2f |\n", n, p, t[1], t[2],
              t[1] / t[2], t[3], t[4], (t[1] - t[3]) / t[2]))
}
