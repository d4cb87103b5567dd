# The first levels of the estimated-Omega path against the uncoupled path
# (omega = diag) on one fixed case (n 120, p 15, K 3, error correlation
# 0.7^|j - k|, 12 non-zero coefficients): df, deviance ratio and the L1 norm
# of the standardised coefficients per level; then the same fit on a fine
# sequence between the first and the third default level, for several
# lambda_omega (the uncoupled path on its own), to tell a steep path from
# one that jumps; then the
# one-coefficient profile of the joint objective at the first entry.
#
#   Rscript bench/studies/joint_start.R
#
# Run from the package root after `make install`.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))

set.seed(1)
n <- 120; p <- 15; K <- 3
x <- matrix(rnorm(n * p), n, p)
B <- matrix(0, p, K)
B[sample(p * K, 12)] <- rnorm(12)
sigma <- 0.7^abs(outer(1:K, 1:K, "-"))
y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma)

l1 <- function(fit, lambda) {
  vapply(lambda, function(s) {
    b <- vapply(coef(fit, s = s), function(v) as.vector(v)[-1L], numeric(p))
    sum(abs(b * fit$x_scale / rep(fit$y_scale, each = p)))
  }, 0)
}
levels_table <- function(fit, lambda, m) {
  data.frame(ratio = lambda[1:m] / lambda[1], df = fit$df[1:m], dev = fit$dev_ratio[1:m],
             l1 = l1(fit, lambda[1:m]))
}

est <- qm_mvreg(x, y)
unc <- qm_mvreg(x, y, omega = diag(K))
cat("## The first eight levels (each path on its own default sequence)\n\n")
cat("| level | lambda / first | est df | est dev | est L1 | uncoupled df | uncoupled dev | uncoupled L1 |\n")
cat("|---|---|---|---|---|---|---|---|\n")
a <- levels_table(est, est$lambda, 8)
b <- levels_table(unc, unc$lambda, 8)
for (i in 1:8) {
  cat(sprintf("| %d | %.3f | %d | %.3f | %.3f | %d | %.3f | %.3f |\n", i, a$ratio[i], a$df[i], a$dev[i],
              a$l1[i], b$df[i], b$dev[i], b$l1[i]))
}

cat("\n## A fine sequence (40 levels from the first to the third default level)\n\n")
fine <- exp(seq(log(est$lambda[1]), log(est$lambda[3]), length.out = 40))
cat("| lambda_omega | L1 at 2nd fine level | largest L1 step (at lambda / first) | its df | smallest L1 step |\n")
cat("|---|---|---|---|---|\n")
for (lo in c(1, 0.3, 0.1, 0.01)) {
  f <- qm_mvreg(x, y, lambda_omega = lo, lambda = fine)
  v <- l1(f, fine)
  step <- diff(v)
  i <- which.max(step)
  cat(sprintf("| %g | %.3f | %.3f (%.3f) | %d -> %d | %.4f |\n", lo, v[2], step[i], fine[i + 1] / fine[1],
              f$df[i], f$df[i + 1], min(step)))
}
ufine <- exp(seq(log(unc$lambda[1]), log(unc$lambda[3]), length.out = 40))
f <- qm_mvreg(x, y, omega = diag(K), lambda = ufine)
v <- l1(f, ufine)
cat(sprintf("| uncoupled | %.3f | %.3f | | %.4f |\n", v[2], max(diff(v)), min(diff(v))))

# With Omega profiled out, a level minimises log det(S_E) / 2 + lambda |B|
# (c = 1): along the first coefficient to enter (response k, predictor j,
# the others at zero) that is f(b) = log det(S_E(b)) / 2 + lambda |b|, whose
# second derivative at b = 0 is negative where the response's error,
# given the others, is nearly explained by the predictor. A negative
# curvature at the start makes the entry a jump.
xs <- scale(x) * sqrt(n / (n - 1))
ys <- scale(y) * sqrt(n / (n - 1))
g <- crossprod(xs, ys %*% solve(crossprod(ys) / n)) / n
jk <- arrayInd(which.max(abs(g)), dim(g))
prof <- function(b) {
  e <- ys
  e[, jk[2]] <- e[, jk[2]] - b * xs[, jk[1]]
  as.numeric(determinant(crossprod(e) / n)$modulus) / 2
}
h <- 1e-3
curv <- (prof(h) - 2 * prof(0) + prof(-h)) / h^2
un <- function(b) log(mean((ys[, jk[2]] - b * xs[, jk[1]])^2)) / 2
curv_u <- (un(h) - 2 * un(0) + un(-h)) / h^2
cat(sprintf(paste0("\nFirst entry: predictor %d in response %d. Curvature of the profiled joint ",
                   "objective at b = 0: %.3f (of one response's own log variance: %.3f)\n"),
            jk[1], jk[2], curv, curv_u))

# The figure: the deviance ratio per level of both default paths, and the L1
# norm along the fine sequence for each lambda_omega.
png(file.path(root, "bench", "studies", "joint_start.png"), width = 900, height = 420)
op <- par(mfrow = c(1, 2), mar = c(4.5, 4.5, 2, 1))
m <- 30
plot(seq_len(m), est$dev_ratio[1:m], type = "b", pch = 19, ylim = c(0, 1), xlab = "level",
     ylab = "deviance ratio", main = "First levels of the default paths")
lines(seq_len(m), unc$dev_ratio[1:m], type = "b", pch = 1)
legend("bottomright", c("Omega estimated", "uncoupled"), pch = c(19, 1), bty = "n")
cols <- c("black", "red", "blue", "darkgreen")
los <- c(1, 0.3, 0.1, 0.01)
for (i in seq_along(los)) {
  f <- qm_mvreg(x, y, lambda_omega = los[i], lambda = fine)
  if (i == 1L) {
    plot(fine / fine[1], l1(f, fine), type = "s", col = cols[i], xlim = c(1, min(fine / fine[1])),
         ylim = c(0, 4), xlab = "lambda / first level", ylab = "L1 norm (standardised)",
         main = "Omega estimated, fine sequence")
  } else {
    lines(fine / fine[1], l1(f, fine), type = "s", col = cols[i])
  }
}
legend("topleft", paste("lambda_omega =", los), col = cols, lty = 1, bty = "n")
par(op)
invisible(dev.off())
