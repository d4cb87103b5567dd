## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>")

## ----modes--------------------------------------------------------------------
library(Quillmere)
set.seed(1)
n <- 100; p <- 40; K <- 3
x <- matrix(rnorm(n * p), n, p)
y <- x[, 1:3] %*% diag(3) + matrix(rnorm(n * K), n, K)
omega <- 0.5^abs(outer(1:K, 1:K, "-"))
cov_fit <- qm_mvreg(x, y, omega = omega, nlambda = 20, mode = "covariance", thresh = 1e-12)
res_fit <- qm_mvreg(x, y, omega = omega, nlambda = 20, mode = "residual", thresh = 1e-12)
s <- min(cov_fit$lambda)
max(abs(coef(cov_fit, s = s)[[2]] - coef(res_fit, s = s)[[2]]))

## ----joint--------------------------------------------------------------------
e <- matrix(rnorm(n * K), n, K) %*% chol(0.8^abs(outer(1:K, 1:K, "-")))
fit <- qm_mvreg(x, x[, 1:3] + e, nlambda = 20)
round(fit$omega[, , length(fit$lambda)], 2)   # at the last level

## ----blasso-------------------------------------------------------------------
Q <- qm_crossprod(x); R <- qm_txyz(x, y, omega)
exact <- qm_blasso(Q, omega, R, lambda = 20, n = n)
warm <- qm_blasso(Q, omega, R, lambda = 5, n = n, start = exact)   # a warm start
c(sweeps = warm$niter, converged = warm$converged)

## ----entry--------------------------------------------------------------------
a <- matrix(1:4, 2); b <- diag(2)
.Call("R_xy", a, b, PACKAGE = "Quillmere")

## ----isa----------------------------------------------------------------------
.Call("R_kernel_isa", PACKAGE = "Quillmere")

