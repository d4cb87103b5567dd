# One response of the NIR spectra (moisture, caret's tecator, a 75% split):
# a default path at the default thresh against the same levels at thresh
# 1e-13, level by level: passes, non-zero coefficients, the objective's
# relative gap and the coefficients' largest difference.
#
#   Rscript bench/studies/collinear_levels.R
#
# Run from the package root after `make install` (bench/setup-caret.sh).
root <- getwd()
source(file.path(root, "bench", "studies", "common.R"))
d <- nir_split(1)
xt <- d$x[d$train, ]
yt <- d$y[d$train, 1]
fit <- qm_mvreg(xt, yt)
tight <- qm_mvreg(xt, yt, lambda = fit$lambda, thresh = 1e-13, maxit = 1e7)
b <- as.matrix(coef(fit))[-1, ]
bt <- as.matrix(coef(tight))[-1, ]
for (l in c(20, 30, 35, 40, 50, 60, 80)) {
  if (l > ncol(b)) next
  cat(sprintf(paste0("level %d: passes %d / %d, non-zero %d / %d, objective gap %.2e, ",
                     "largest coefficient difference %.3g of %.3g\n"),
              l, fit$niter[l], tight$niter[l], sum(b[, l] != 0), sum(bt[, l] != 0),
              (fit$objective[l] - tight$objective[l]) / tight$objective[l],
              max(abs(b[, l] - bt[, l])), max(abs(bt[, l]))))
}
