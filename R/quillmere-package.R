#' Quillmere: exact dense linear algebra and a Kronecker-structured lasso
#'
#' Dense matrix operations computed by a native library, each returning
#' exactly what base R would compute up to rounding (and, for the cross
#' products, results that are exactly symmetric), and a coordinate-descent
#' solver for lasso problems whose quadratic term is a Kronecker product.
#'
#' Matrix operations: [qm_xy()], [qm_txy()], [qm_xty()], [qm_xyx()],
#' [qm_xytx()], [qm_xyz()], [qm_xytz()], [qm_txyz()], [qm_x_plus_tx()],
#' [qm_square()], [qm_hadamard()], [qm_crossprod()], [qm_tcrossprod()],
#' [qm_eigenvalues()], [qm_eigen_sym()] and [qm_inverse()].
#'
#' Regression: [qm_mvreg()] fits a sparse multivariate regression along a
#' path of penalties, with a known or an estimated error precision matrix,
#' with intercepts and standardisation as glmnet's gaussian lasso; its
#' methods [coef()][coef.qm_mvreg()], [predict()][predict.qm_mvreg()],
#' `fitted()`, `residuals()`, [plot()][plot.qm_mvreg()] and `print()`.
#'
#' The solver: [qm_blasso()] fits one penalty and [qm_blasso_path()] a
#' decreasing sequence of penalties of the Kronecker-structured lasso.
#'
#' @keywords internal
"_PACKAGE"

#' @useDynLib Quillmere, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef predict fitted residuals
NULL
