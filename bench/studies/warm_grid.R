# Would the estimated-Omega CV gain from warm starts along its lambda_omega
# grid? Each grid value's path is fitted as the CV fits it (each level from
# its own previous level), and again level by level from the neighbouring
# grid value's solution at the same level (its B and Omega), on the same
# levels; the work of the two (rounds of the alternation, passes of the B
# step) and their times are compared. Data as in bench/joint.R.
#
#   Rscript bench/studies/warm_grid.R
#
# Run from the package root after `make install`. Prints a markdown table.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
ns <- asNamespace("Quillmere")
sim <- function(n, p, K, seed = 1) { set.seed(seed)
  x <- matrix(rnorm(n * p), n, p); B <- matrix(0, p, K); B[sample(p * K, 3 * K)] <- rnorm(3 * K)
  s <- 0.9^abs(outer(1:K, 1:K, "-")); y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(s); list(x = x, y = y) }
for (sz in list(c(500, 200, 10), c(300, 100, 50))) {
  d <- sim(sz[1], sz[2], sz[3]); n <- sz[1]; p <- sz[2]; K <- sz[3]
  xc <- scale(d$x) * sqrt(n / (n - 1)); yc <- scale(d$y) * sqrt(n / (n - 1))
  settings <- list(penalty = matrix(1, p, K), thresh = 1e-7, maxit = 100000L, engine = "fast",
                   omega_maxit = 1000L, alpha = 1, ridge = NULL)
  grid <- 10^seq(0, -2, length.out = 6)
  lam <- NULL; paths <- list()
  for (g in rev(seq_along(grid))) {  # the smallest lambda_omega starts highest here
    data <- ns$engine_data(xc, yc, "covariance")
    lv <- if (is.null(lam)) list(lambda = NULL, nlambda = 100, ratio = 1e-4) else list(lambda = lam)
    r <- ns$path_estimated_omega(data, lv, settings, grid[g], NULL, quote(f()))
    if (is.null(lam)) lam <- r$lambda
    paths[[g]] <- r
  }
  L <- length(lam)
  cat(sprintf("\n(%d, %d, %d), %d levels\n", n, p, K, L))
  for (g in 1:5) {  # warm: grid[g] from grid[g + 1]'s solution at each level
    prev <- paths[[g + 1]]; cold <- paths[[g]]
    data <- ns$engine_data(xc, yc, "covariance")
    rounds <- 0; passes <- 0
    t_warm <- system.time(for (l in seq_len(L)) {
      w <- ns$engine_joint(data,
                           ns$joint_problem(settings, matrix(prev$omega[, , l], K, K), lam[l], grid[g],
                                            matrix(prev$beta[, , l], p, K)),
                           ns$joint_control(settings, data$mode, early = FALSE))
      rounds <- rounds + w$rounds[1]; passes <- passes + w$niter[1]
    })[3]
    data <- ns$engine_data(xc, yc, "covariance")
    t_cold <- system.time(ns$path_estimated_omega(data, list(lambda = lam), settings, grid[g], NULL, quote(f())))[3]
    cat(sprintf("  lambda_omega %.3g from %.3g: rounds %d cold / %d warm, passes %d / %d, time %.3f / %.3f s\n",
                grid[g], grid[g + 1], sum(cold$alternations), rounds, sum(cold$niter), passes, t_cold, t_warm))
  }
}
