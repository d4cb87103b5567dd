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
#' The solver: [qm_blasso()] fits one penalty, [qm_blasso_path()] a decreasing
#' sequence of penalties, and [qm_mvreg()] and [qm_mvreg_path()] do the same
#' for a multivariate regression with a known error precision matrix.
#'
#' @keywords internal
"_PACKAGE"

#' @useDynLib Quillmere, .registration = TRUE, .fixes = "C_"
#' @importFrom Rcpp evalCpp
NULL
