# The NIR spectra's default qm_cv_mvreg() against the same CV on a deeper
# sequence (lambda_min_ratio = 1e-6, 150 levels): held-out error at
# lambda_min (each response's squared error over its training variance,
# summed), the responses whose lambda_min is the last level, and the time.
#
#   Rscript bench/studies/nir_deep.R [splits]
#
# The splits are nir_cv_time.R's (seeds 1, 2, ...). Run from the package
# root after `make install` (bench/setup-caret.sh).
args <- commandArgs(trailingOnly = TRUE)
splits <- if (length(args) >= 1L) as.integer(args[1L]) else 6L
root <- getwd()
source(file.path(root, "bench", "studies", "common.R"))
res <- sapply(seq_len(splits), function(seed) {
  d <- nir_split(seed)
  x <- d$x
  y <- d$y
  train <- d$train
  foldid <- sample(rep_len(1:10, length(train)))
  v <- apply(y[train, ], 2, function(c) mean((c - mean(c))^2))
  err <- function(cv) {
    p <- matrix(predict(cv, x[-train, ], s = "lambda_min"), ncol = ncol(y))
    sum(colMeans((p - y[-train, ])^2) / v)
  }
  at_end <- function(cv) sum(cv$index["min", ] == length(cv$lambda))
  t1 <- system.time(a <- qm_cv_mvreg(x[train, ], y[train, ], foldid = foldid))[["elapsed"]]
  t2 <- system.time(b <- qm_cv_mvreg(x[train, ], y[train, ], foldid = foldid,
                                     lambda_min_ratio = 1e-6, nlambda = 150))[["elapsed"]]
  c(error_default = err(a), error_deep = err(b), at_end_default = at_end(a),
    at_end_deep = at_end(b), seconds_default = t1, seconds_deep = t2)
})
print(round(res, 3))
print(round(rowMeans(res), 3))
