# Multivariate regression with a known error precision, as a lasso problem
# for the solver.

# Q = t(X) X, S = Omega, R = t(X) Y Omega and n = nrow(X), with the checks
# stated in terms of X, Y and Omega.
mvreg_problem <- function(X, Y, Omega, call) {
  X <- check_data_matrix(X, "X", call)
  Y <- check_data_matrix(Y, "Y", call)
  Omega <- check_factor(Omega, "Omega", call)
  if (nrow(X) == 0L) stop_call(call, "'X' must have at least one row")
  if (nrow(Y) != nrow(X)) {
    stop_call(call, "'Y' must have as many rows as 'X': nrow(X) = %d but nrow(Y) = %d",
              nrow(X), nrow(Y))
  }
  if (ncol(Y) != nrow(Omega)) {
    stop_call(call, "'Omega' must be %d x %d, ncol(Y) x ncol(Y), not %d x %d",
              ncol(Y), ncol(Y), nrow(Omega), ncol(Omega))
  }
  Q <- qm_crossprod(X)
  zero <- which(!(diag(Q) > 0))
  if (length(zero) > 0L) {
    stop_call(call, "'X' must have no column of zeros; column %s is",
              paste(zero, collapse = ", "))
  }
  R <- qm_txyz(X, Y, Omega)
  dimnames(R) <- list(colnames(X), colnames(Y))
  list(Q = Q, S = Omega, R = R, n = nrow(X))
}

#' Sparse multivariate regression with known error precision
#'
#' Fits the p x K coefficient matrix B of the regression `Y = X B + E`, whose
#' error rows have precision matrix `Omega` (the inverse of their
#' covariance), by minimising
#' `(tr((Y - X B) Omega t(Y - X B)) + 2 sum(lambda * abs(B))) / n` up to a
#' constant. This is [qm_blasso()] with `Q = t(X) %*% X`, `S = Omega`,
#' `R = t(X) %*% Y %*% Omega` and `n = nrow(X)`, formed by the library's
#' products. No intercept is fitted: centre the columns of `X` and `Y` first
#' when you want one.
#'
#' @param X The n x p matrix of predictors, with no column of zeros.
#' @param Y The n x K matrix of responses.
#' @param Omega The K x K error precision matrix: symmetric, with positive
#'   diagonal.
#' @inheritParams qm_blasso
#' @return For `qm_mvreg()`, a `qm_blasso` fit whose coefficients are named
#'   by the columns of `X` and `Y`; for `qm_mvreg_path()`, a
#'   `qm_blasso_path`.
#' @examples
#' set.seed(2)
#' n <- 100; p <- 6; K <- 3
#' X <- matrix(rnorm(n * p), n, p)
#' B <- matrix(0, p, K); B[1, 1] <- 2; B[3, 2] <- -1.5
#' Sigma <- 0.5^abs(outer(1:K, 1:K, "-"))
#' E <- matrix(rnorm(n * K), n, K) %*% chol(Sigma)
#' Y <- X %*% B + E
#' Omega <- qm_inverse(Sigma)
#' fit <- qm_mvreg(X, Y, Omega, lambda = 20)
#' round(coef(fit), 2)
#' path <- qm_mvreg_path(X, Y, Omega, nlambda = 8)
#' path
#' @export
qm_mvreg <- function(X, Y, Omega, lambda, tol = 1e-7, maxit = 1000L, start = NULL) {
  call <- sys.call()
  blasso_fit(mvreg_problem(X, Y, Omega, call), lambda, tol, maxit, start, call)
}

#' @rdname qm_mvreg
#' @inheritParams qm_blasso_path
#' @export
qm_mvreg_path <- function(X, Y, Omega, weights = 1, lambda = NULL, nlambda = 20L,
                          lambda_min_ratio = 0.01, tol = 1e-7, maxit = 1000L) {
  call <- sys.call()
  prob <- mvreg_problem(X, Y, Omega, call)
  blasso_path_run(prob, weights, lambda, nlambda, lambda_min_ratio, tol, maxit, call)
}
