# Whether two builds of the package make the same fit objects: a table of
# cases (known and estimated Omega, dense and sparse x, weights, a given
# sequence, a path that ends early, excluded and constant columns, dfmax,
# one response, a CV's full-data fit) fitted by each build, compared with
# identical(); penalty_scale, which may differ by rounding, is compared to
# a relative 1e-12 instead. A CV whose sequence's end reads penalty_scale
# (cv_reach_ratio()) may move by that rounding: `equal` is all.equal() to
# a relative 1e-12 where `identical` fails.
#
#   Rscript bench/studies/fit_object_same.R LIBRARY out.rds
#   Rscript bench/studies/fit_object_same.R compare before.rds after.rds
argv <- commandArgs(trailingOnly = TRUE)
if (identical(argv[1L], "compare")) {
  a <- readRDS(argv[2L])
  b <- readRDS(argv[3L])
  stopifnot(identical(names(a), names(b)))
  rel <- function(u, v) if (is.null(u) && is.null(v)) 0 else max(abs(u / v - 1))
  strip <- function(f) {
    f$penalty_scale <- NULL
    if (!is.null(f$fit)) f$fit$penalty_scale <- NULL
    f
  }
  scale_of <- function(f) if (is.null(f$fit)) f$penalty_scale else f$fit$penalty_scale
  out <- data.frame(case = names(a),
                    identical = mapply(function(u, v) identical(strip(u), strip(v)), a, b),
                    equal = mapply(function(u, v) isTRUE(all.equal(u, v, tolerance = 1e-12)), a, b),
                    penalty_scale_rel = mapply(function(u, v) rel(scale_of(u), scale_of(v)),
                                               a, b))
  print(out, row.names = FALSE)
  quit(save = "no", status = if (all(out$equal) && all(out$penalty_scale_rel < 1e-12)) 0 else 1)
}
.libPaths(c(argv[1L], .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
set.seed(3)
n <- 60; p <- 15; K <- 4
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", 1:p)))
x[, 7] <- 1
B <- matrix(0, p, K)
B[cbind(c(1, 2, 3, 5, 9), c(1, 2, 3, 4, 1))] <- c(1, -1, 0.8, 0.6, -0.5)
sigma <- 0.6^abs(outer(1:K, 1:K, "-"))
y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma)
xs <- Matrix::Matrix(x * (matrix(runif(n * p), n, p) < 0.4), sparse = TRUE)
w <- runif(n, 0.5, 2)
fits <- list(
  estimated = function() qm_mvreg(x, y),
  estimated_sparse = function() qm_mvreg(xs, y),
  estimated_weights = function() qm_mvreg(x, y, weights = w),
  estimated_lambda = function() qm_mvreg(x, y, lambda = c(0.5, 0.2, 0.1, 0.05, 0.01)),
  estimated_early = function() qm_mvreg(x, x %*% B + 0.03 * matrix(rnorm(n * K), n, K)),
  estimated_unstandardized = function() qm_mvreg(x, y, standardize_response = FALSE),
  estimated_exclude_dfmax = function() qm_mvreg(x, y, exclude = 4:5, dfmax = 5),
  estimated_residual = function() qm_mvreg(x, y, mode = "residual"),
  estimated_one = function() qm_mvreg(x, y[, 1], omega = NULL),
  known = function() qm_mvreg(x, y, omega = solve(sigma)),
  known_sparse_weights = function() qm_mvreg(xs, y, omega = solve(sigma), weights = w),
  cv_estimated = function() {
    set.seed(5)
    qm_cv_mvreg(x, y, nfolds = 3, nlambda = 15, lambda_omega = 0.1)
  })
res <- lapply(fits, function(f) {
  fit <- suppressWarnings(f())
  fit$call <- NULL
  if (!is.null(fit$fit)) fit$fit$call <- NULL
  fit
})
saveRDS(res, argv[2L])
cat("saved", length(res), "fits to", argv[2L], "\n")
