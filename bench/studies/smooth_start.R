# The first ten levels of the estimated-Omega path against the uncoupled
# path (omega = diag(1 / var(y))) and the path told the true Omega, each on
# its own default sequence: df
# (summed over the responses), the L1 norm of the coefficients in units of
# the standardised predictors and responses, and the deviance ratio, on
# n 120, p 15, K 3, exchangeable error correlation 0.7, 12 non-zero
# coefficients, for a few seeds; then the largest df and deviance ratio of
# levels 2 to 5 of the three paths, per seed.
#
#   [QM_LIB=dir] Rscript bench/studies/smooth_start.R [seeds]
#
# Run from the package root after `make install`; QM_LIB names another
# library that holds the package (a build to compare against).

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
lib <- Sys.getenv("QM_LIB", file.path(root, ".Rlib"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
argv <- commandArgs(trailingOnly = TRUE)
seeds <- seq_len(if (length(argv)) as.integer(argv[[1L]]) else 4L)

n <- 120; p <- 15; K <- 3; m <- 10L
start_data <- function(seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[sample(p * K, 12)] <- rnorm(12)
  sigma <- matrix(0.7, K, K) + diag(0.3, K)
  list(x = x, y = x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma), omega = solve(sigma))
}
first_levels <- function(fit) {
  l1 <- vapply(seq_len(m), function(l) {
    b <- vapply(coef(fit, s = fit$lambda[l]), function(v) as.vector(v)[-1L], numeric(p))
    sum(abs(b * fit$x_scale / rep(fit$y_scale, each = p)))
  }, 0)
  data.frame(ratio = fit$lambda[1:m] / fit$lambda[1], df = fit$df[1:m], dev = fit$dev_ratio[1:m],
             l1 = l1)
}

cat(sprintf("Library: %s\n\n", lib))
summary_rows <- character()
for (seed in seeds) {
  d <- start_data(seed)
  est <- first_levels(qm_mvreg(d$x, d$y))
  unc <- first_levels(qm_mvreg(d$x, d$y, omega = diag(1 / apply(d$y, 2, var))))
  tru <- first_levels(qm_mvreg(d$x, d$y, omega = d$omega))
  cat(sprintf("### seed %d\n\n", seed))
  cat("| level | est lambda / first | est df | est dev | est L1 | unc df | unc dev | unc L1 | true df | true dev | true L1 |\n")
  cat("|---|---|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(m)) {
    cat(sprintf("| %d | %.3f | %d | %.3f | %.3f | %d | %.3f | %.3f | %d | %.3f | %.3f |\n", i,
                est$ratio[i], est$df[i], est$dev[i], est$l1[i], unc$df[i], unc$dev[i], unc$l1[i],
                tru$df[i], tru$dev[i], tru$l1[i]))
  }
  cat("\n")
  # levels 2 to 5, where the uncoupled path has begun: estimated /
  # uncoupled / true Omega
  three <- function(col, fmt) {
    paste(sprintf(paste(fmt, fmt, fmt, sep = "/"), est[[col]][2:5], unc[[col]][2:5], tru[[col]][2:5]),
          collapse = " ")
  }
  summary_rows <- c(summary_rows, sprintf("| %d | %s | %s | %s |", seed, three("df", "%d"),
                                          three("dev", "%.2f"), three("l1", "%.2f")))
}
cat("| seed | df, levels 2-5 (est/unc/true) | deviance ratio | L1 |\n|---|---|---|---|\n")
cat(summary_rows, sep = "\n")
cat("\n")
