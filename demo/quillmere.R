# Sparse multivariate regression with correlated errors, on simulated data
# whose truth is known: the path, cross-validation with an estimated error
# precision, and how well the supports of B and of Omega are recovered at
# the cross-validated choice, beside the fit that is given the true Omega.
# The plots are written as PNG files to QUILLMERE_DEMO_DIR (by default
# .Rlib/demo when run from the project by make demo, else a temporary
# directory).
library(Quillmere)

out_dir <- Sys.getenv("QUILLMERE_DEMO_DIR",
                      if (dir.exists(".Rlib")) file.path(".Rlib", "demo") else tempdir())
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

seconds <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, s = proc.time()[["elapsed"]] - t0)
}

set.seed(2024)
n <- 200; p <- 60; K <- 5
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("x%02d", 1:p)))
# about one coefficient in ten is non-zero, of either sign
B <- matrix(0, p, K, dimnames = list(colnames(x), sprintf("y%d", 1:K)))
support <- sample(p * K, round(p * K / 10))
B[support] <- sample(c(-1, 1), length(support), TRUE) * runif(length(support), 0.25, 1)
# AR(1) errors with correlation 0.7: the precision is tridiagonal
sigma <- 0.7^abs(outer(1:K, 1:K, "-"))
omega_true <- solve(sigma)
omega_true[abs(omega_true) < 1e-12] <- 0
noise <- function(m) matrix(rnorm(m * K), m, K) %*% chol(sigma)
y <- x %*% B + noise(n)
colnames(y) <- colnames(B)
x_new <- matrix(rnorm(n * p), n, p)
y_new <- x_new %*% B + noise(n)
cat(sprintf("Simulated: n = %d observations of K = %d responses on p = %d predictors;\n",
            n, K, p))
cat(sprintf("%d of %d coefficients and %d of %d off-diagonal pairs of Omega are non-zero\n\n",
            sum(B != 0), p * K, sum(omega_true[upper.tri(omega_true)] != 0), K * (K - 1) / 2))

path <- seconds(qm_mvreg(x, y))
cat(sprintf("The path with an estimated Omega: %d levels in %.2f s\n",
            length(path$value$lambda), path$s))

# Cross-validation with Omega estimated over the default lambda_omega grid;
# the same folds for the oracle given the true Omega and for the uncoupled
# fit (Omega diagonal: K lasso regressions on the standardised responses,
# each at its own level). The measure is the default: each response's
# squared error over its variance, summed; each response chooses its own
# levels from its own curve.
set.seed(1)
runs <- list(estimated = seconds(qm_cv_mvreg(x, y, nfolds = 10)))
foldid <- runs$estimated$value$foldid
runs$oracle <- seconds(qm_cv_mvreg(x, y, omega = omega_true, foldid = foldid))
v <- apply(y, 2, function(r) mean((r - mean(r))^2))
runs$uncoupled <- seconds(qm_cv_mvreg(x, y, omega = diag(1 / v), foldid = foldid))
cv <- runs$estimated$value
cat(sprintf("10-fold cross-validation: %.2f s with Omega estimated (%d values of lambda_omega),\n",
            runs$estimated$s, length(cv$lambda_omega)))
cat(sprintf("  %.2f s with the true Omega, %.2f s uncoupled\n\n",
            runs$oracle$s, runs$uncoupled$s))
print(cv)

rates <- function(found, truth) {
  c(TPR = sum(found & truth) / sum(truth), FPR = sum(found & !truth) / sum(!truth))
}
rows <- list()
for (name in names(runs)) {
  r <- runs[[name]]$value
  for (s in c("lambda_min", "lambda_1se")) {
    b <- sapply(coef(r, s = s), function(bk) as.vector(bk[-1, ]))
    err <- y_new - predict(r, x_new, s = s)[, , 1]
    rows[[length(rows) + 1L]] <- data.frame(
      fit = name, s = s, levels = paste(r$index[sub("lambda_", "", s), ], collapse = " "),
      nonzero = sum(b != 0),
      t(round(rates(b != 0, B != 0), 3)), B_error = signif(sqrt(sum((b - B)^2)), 3),
      test_mse = signif(mean(rowSums(err^2)), 4))
  }
}
cat("\nSupport of B at the CV choices (each response's level on the path, the true\n")
cat("and false positive rates), the error ||B_hat - B||_F, and the squared error on\n")
cat("new data summed over the responses:\n")
print(do.call(rbind, rows), row.names = FALSE)

# Each response has its own level, each level its own Omega: shown here is
# the Omega of the level of the response penalised least. The uncoupled fit
# (lambda_omega = Inf) has no estimated Omega; the least penalised grid
# value stands in for it then.
omega_fit <- cv$fit
if (!is.finite(cv$lambda_omega_min)) {
  cat(sprintf("\nCV chose the uncoupled fit; Omega below from lambda_omega = %g\n",
              min(cv$lambda_omega)))
  omega_fit <- qm_mvreg(x, y, lambda = cv$lambda, lambda_omega = min(cv$lambda_omega))
}
omega_at <- function(s) omega_fit$omega[, , max(cv$index[sub("lambda_", "", s), ])]
off <- upper.tri(omega_true)
cat("\nSupport of Omega's off-diagonal, estimated with B:\n")
for (s in c("lambda_min", "lambda_1se")) {
  o <- omega_at(s)
  r <- rates(o[off] != 0, omega_true[off] != 0)
  cat(sprintf(paste0("  at %s: %d of %d true pairs found (TPR %.2f), ",
                     "%d of %d absent pairs kept (FPR %.2f)\n"),
              s, sum(o[off] != 0 & omega_true[off] != 0), sum(omega_true[off] != 0), r[["TPR"]],
              sum(o[off] != 0 & omega_true[off] == 0), sum(omega_true[off] == 0), r[["FPR"]]))
}

partial <- if (identical(omega_fit, cv$fit)) qm_partial_cor(cv) else
  qm_partial_cor(omega_fit, s = cv$lambda[max(cv$index["1se", ])])
cat(sprintf("\nPartial correlations of the responses' errors at lambda_1se (lambda_omega = %g):\n",
            omega_fit$lambda_omega))
print(partial, digits = 2)
cat("and the true ones:\n")
truth <- qm_partial_cor(runs$oracle$value)
print(truth, digits = 2)

files <- file.path(out_dir, c("path.png", "cv.png", "cv-oracle.png", "partial-cor.png"))
png(files[1], width = 1200, height = 1000, res = 110)
plot(cv$fit)
invisible(dev.off())
png(files[2], width = 900, height = 650, res = 110)
plot(cv)
invisible(dev.off())
png(files[3], width = 900, height = 650, res = 110)
plot(runs$oracle$value, main = "Oracle: the true Omega")
invisible(dev.off())
png(files[4], width = 1200, height = 600, res = 110)
par(mfrow = c(1, 2))
plot(partial, main = "Estimated partial correlations")
plot(truth, main = "True partial correlations")
invisible(dev.off())
cat("\nPlots: the path traces of the full-data fit at the chosen lambda_omega, its CV\n")
cat("curve, the oracle's CV curve, and the errors' partial correlations, estimated\n")
cat("and true:\n")
cat(paste0("  ", normalizePath(files), "\n"), sep = "")
