# The precision step of the joint fit, alone: the graphical lasso with an
# unpenalised diagonal (src/precision.h),
#   minimise over Omega  tr(S Omega) - log det(Omega)
#                        + sum over j != k of rho[j, k] * |Omega[j, k]|.

#' The graphical lasso step
#'
#' @param s The K x K covariance, symmetric positive semi-definite.
#' @param rho The penalty weights: one number for every off-diagonal pair, or
#'   a symmetric K x K matrix (its diagonal is ignored), finite and >= 0.
#' @param start NULL (start from diag(1 / diag(s))) or a symmetric positive
#'   definite K x K start.
#' @param tol The stopping rule: no optimality condition violated by more
#'   than tol * sqrt(s[j, j] * s[k, k]).
#' @param maxit Outer iterations at the most.
#' @return list(omega, w = solve(omega), log_det, objective, iterations,
#'   stop = "converged", "maxit" or "no solution"); with "no solution" the
#'   matrices and numbers are NA.
#' @noRd
precision_fit <- function(s, rho, start = NULL, tol = 1e-8, maxit = 1000L) {
  call <- sys.call()
  s <- check_data_matrix(s, "s", call)
  K <- ncol(s)
  if (nrow(s) != K || !isSymmetric(unname(s))) stop_call(call, "'s' must be a symmetric matrix")
  if (!is.numeric(rho) || !all(is.finite(rho)) || any(rho < 0) ||
      !(length(rho) == 1L || identical(dim(rho), c(K, K)))) {
    stop_call(call, "'rho' must be a number or a %d x %d matrix, finite and >= 0", K, K)
  }
  rho <- if (length(rho) == 1L) matrix(as.double(rho), K, K) else unname(rho)
  storage.mode(rho) <- "double"
  if (!isSymmetric(rho)) stop_call(call, "'rho' must be symmetric")
  if (!is.null(start)) {
    start <- check_data_matrix(start, "start", call)
    if (!identical(dim(start), c(K, K)) || !isSymmetric(unname(start)) ||
        !is_positive_definite(start)) {
      stop_call(call, "'start' must be NULL or a symmetric positive definite %d x %d matrix", K, K)
    }
  }
  control <- check_control(tol, maxit, call)
  precision_step(s, rho, start, control$tol, control$maxit)
}

# The precision step on arguments as precision_fit() checks them: s and
# rho symmetric K x K double matrices of finite numbers, rho >= 0, start
# NULL or symmetric positive definite, tol a double, maxit an integer.
precision_step <- function(s, rho, start = NULL, tol = 1e-8, maxit = 1000L) {
  .Call(C_R_precision_fit, s, rho, start, tol, maxit)
}
