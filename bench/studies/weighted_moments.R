# The column moments of a weighted fit's design: the native call with
# weights (R_column_moments, the plain and the weighted moments, each column
# read twice in cache) against the plain moments natively and the weighted
# ones in R's own formulas, with a centred n x p temporary for a dense x and
# a matrix of squares for a sparse one, interleaved in one bench::mark per
# case; the weighted moments of the two agree to about 1e-13 relatively on
# every column (R's sums in double are the less accurate).
#
#   Rscript bench/studies/weighted_moments.R
#
# Run from the package root after `make install`. Prints a markdown table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
suppressPackageStartupMessages(library(bench))
ns <- asNamespace("Quillmere")

r_dense <- function(x, w) {
  n <- nrow(x)
  mu <- drop(crossprod(w, x)) / n
  d <- x - rep(mu, each = n)
  list(mean = mu, sd = sqrt(drop(crossprod(w, d^2)) / n))
}
r_sparse <- function(x, w) {
  n <- nrow(x)
  m <- as.vector(Matrix::crossprod(x, w)) / n
  list(mean = m, sd = sqrt(pmax(as.vector(Matrix::crossprod(x^2, w)) / n - m^2, 0)))
}
worst <- function(a, b) max(abs(a - b) / abs(b))

cat("| x | n x p | native, weighted | native plain + R formulas | ratio | native mem | R mem |",
    " largest relative difference |\n|---|---|---:|---:|---:|---:|---:|---:|\n", sep = "")
cases <- list(list("dense", 2000, 500), list("dense", 20000, 200),
              list("sparse, 1% non-zero", 20000, 2000))
for (cs in cases) {
  n <- cs[[2]]; p <- cs[[3]]
  set.seed(1)
  w <- runif(n, 0.2, 3)
  w <- w * (n / sum(w))
  sparse <- cs[[1]] != "dense"
  x <- if (sparse) Matrix::rsparsematrix(n, p, 0.01) else matrix(rnorm(n * p), n, p)
  design <- if (sparse) ns$csc_design(x) else x
  reference <- if (sparse) r_sparse else r_dense
  native <- .Call(ns$C_R_column_moments, design, w)
  ref <- reference(x, w)
  diff <- max(worst(native$weighted_mean, ref$mean), worst(native$weighted_sd, ref$sd))
  m <- bench::mark(native = .Call(ns$C_R_column_moments, design, w),
                   r = list(.Call(ns$C_R_column_moments, design, NULL), reference(x, w)),
                   min_iterations = 10, min_time = 1, check = FALSE, filter_gc = FALSE)
  t <- as.numeric(m$median)
  cat(sprintf("| %s | %d x %d | %s | %s | %.2f | %s | %s | %.1e |\n", cs[[1]], n, p,
              format(m$median[1]), format(m$median[2]), t[1] / t[2], format(m$mem_alloc[1]),
              format(m$mem_alloc[2]), diff))
}
