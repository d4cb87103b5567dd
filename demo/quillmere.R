# Sparse multivariate regression with correlated errors: simulate, fit a lasso
# path with warm starts, and see how well the support of the coefficient
# matrix is recovered at each penalty.
library(Quillmere)

elapsed <- function(expr) {
  t0 <- Sys.time()
  value <- force(expr)
  list(value = value, ms = 1000 * as.double(difftime(Sys.time(), t0, units = "secs")))
}

set.seed(2024)
n <- 250; p <- 100; K <- 8
cat(sprintf("Simulating %d observations of %d responses on %d predictors\n", n, K, p))

sim <- elapsed({
  X <- matrix(rnorm(n * p), n, p)
  # about one coefficient in eight is non-zero, of either sign
  B <- matrix(0, p, K)
  support <- sample(p * K, round(p * K / 8))
  B[support] <- sample(c(-1, 1), length(support), TRUE) * runif(length(support), 0.3, 1)
  # errors correlated across responses: AR(1) with correlation 0.7
  Sigma <- 0.7^abs(outer(1:K, 1:K, "-"))
  E <- matrix(rnorm(n * K), n, K) %*% chol(Sigma)
  Y <- X %*% B + E
  list(X = X, Y = Y, B = B, Sigma = Sigma)
})
cat(sprintf("  %d of %d coefficients are non-zero; simulated in %.1f ms\n\n",
            sum(B != 0), p * K, sim$ms))

# The solver's problem: Q = t(X) X, S = Omega, R = t(X) Y Omega.
prep <- elapsed({
  Omega <- qm_inverse(Sigma)
  list(Q = qm_crossprod(X), S = Omega, R = qm_txyz(X, Y, Omega))
})
Q <- prep$value$Q; S <- prep$value$S; R <- prep$value$R
cat(sprintf("Formed Q (%d x %d), S (%d x %d) and R (%d x %d) in %.1f ms\n\n",
            p, p, K, K, p, K, prep$ms))

# Penalty levels from the smallest one that keeps every coefficient at zero
# down to 1% of it; each fit starts from the previous one.
levels <- max(abs(R)) * 0.01^seq(0, 1, length.out = 16)
truth <- B != 0
rows <- vector("list", length(levels))
fit <- NULL
for (l in seq_along(levels)) {
  step <- elapsed(qm_blasso(Q, S, R, lambda = levels[l], n = n, start = fit))
  fit <- step$value
  found <- coef(fit) != 0
  rows[[l]] <- data.frame(
    lambda = signif(levels[l], 4),
    nonzero = sum(found),
    TPR = round(sum(found & truth) / sum(truth), 3),
    FPR = round(sum(found & !truth) / sum(!truth), 3),
    sweeps = fit$niter,
    converged = fit$converged,
    ms = round(step$ms, 2))
}
tab <- do.call(rbind, rows)
cat("The path, warm-started level by level:\n")
print(tab, row.names = FALSE)

best <- which.max(tab$TPR - tab$FPR)
cat(sprintf("\nBest trade-off at lambda = %g: %d of %d true coefficients found, %d false ones\n",
            tab$lambda[best], round(tab$TPR[best] * sum(truth)), sum(truth),
            round(tab$FPR[best] * sum(!truth))))
cat(sprintf("Largest error of the last fit's coefficients: %.3f\n",
            max(abs(coef(fit) - B))))

# The same path in one call, from X, Y and Omega.
one <- elapsed(qm_mvreg_path(X, Y, Omega, lambda = levels))
cat(sprintf("\nqm_mvreg_path() over the same levels: %.1f ms in all; ", one$ms))
cat(sprintf("largest difference from the loop above: %.2g\n",
            max(abs(coef(one$value, length(levels)) - coef(fit)))))
cat(sprintf("Total path time in the loop: %.1f ms\n", sum(tab$ms)))
