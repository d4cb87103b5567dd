# The joint path's alternation rounds and what they buy: one default
# estimated-Omega path per K on bench/joint.R's data at (300, 100, K), with
# its time, levels, rounds, B-step passes and the best model error along the
# path (against the simulation's coefficients), under the built rule and
# under overrides of the round constants set in the namespace:
#
#   Rscript bench/studies/round_rule.R [K,K,...] [factor:cap ...]
#
# K: 50,200 by default; each factor:cap sets omega_round_factor and the
# qm_mvreg() argument omega_maxit (rounds per level; 1000 is the default),
# "-" the built constants alone. Run from the package root after
# `make install`; a copy of the package at another commit, built there,
# measures that commit's rule.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
args <- commandArgs(trailingOnly = TRUE)
Ks <- if (length(args) >= 1L) as.numeric(strsplit(args[1L], ",")[[1L]]) else c(50, 200)
rules <- if (length(args) >= 2L) args[-1L] else "-"
ns <- asNamespace("Quillmere")
built <- get("omega_round_factor", ns)
set_factor <- function(v) {
  unlockBinding("omega_round_factor", ns)
  assign("omega_round_factor", v, ns)
  lockBinding("omega_round_factor", ns)
}
# the coefficients of joint_data(), drawn from the same seed
truth <- function(n, p, K) {
  set.seed(1)
  invisible(rnorm(n * p))
  B <- matrix(0, p, K)
  B[sample(p * K, 3 * K)] <- rnorm(3 * K)
  B
}
invisible(qm_mvreg(matrix(rnorm(600), 100), matrix(rnorm(300), 100)))
cat("| K | factor:cap | seconds | levels | rounds | passes | best model error (level) |\n")
cat("|---|---|---|---|---|---|---|\n")
for (K in Ks) {
  d <- joint_data(300, 100, K)
  B <- truth(300, 100, K)
  for (rule in rules) {
    v <- if (rule == "-") c(built, 1000) else as.numeric(strsplit(rule, ":")[[1L]])
    set_factor(v[1L])
    time <- system.time(fit <- suppressWarnings(qm_mvreg(d$x, d$y, omega_maxit = v[2L])))
    set_factor(built)
    cf <- coef(fit)
    me <- vapply(seq_along(fit$lambda), function(l) {
      Bh <- vapply(cf, function(m) as.vector(m[-1L, l]), numeric(100))
      sum((d$x %*% (Bh - B))^2) / nrow(d$x)
    }, 0)
    cat(sprintf("| %d | %s | %.2f | %d | %d | %d | %.4f (%d) |\n", K, rule, time[["elapsed"]],
                length(fit$lambda), sum(fit$alternations), sum(fit$niter), min(me), which.min(me)))
  }
}
