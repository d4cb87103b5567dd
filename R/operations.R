# The matrix operations: one function per entry point of the library.
#
# Each wrapper is one call of the value form of its entry point (R_xy_value
# for R_xy), which returns the bare result rather than the one-element list.
# For double matrices whose shapes fit it computes at once; for anything else
# it first calls the operation's problem_*() function below, raises the
# message that returns, if any, as an error from the wrapper's call, and
# otherwise computes on the coerced arguments. The common call thus costs one
# .Call and nothing more.

#' Products of two matrices
#'
#' `qm_xy(x, y)` is `x %*% y`, `qm_txy(x, y)` is `t(x) %*% y` and
#' `qm_xty(x, y)` is `x %*% t(y)`, computed by the library without forming a
#' transposed copy.
#'
#' Both arguments must be matrices of type double, integer, logical, complex
#' or raw; other types are converted to double (a complex matrix contributes
#' only its real parts). The result never has dimnames.
#'
#' @param x,y Numeric matrices.
#' @return A double matrix: `nrow(x)` x `ncol(y)` for `qm_xy()`, `ncol(x)` x
#'   `ncol(y)` for `qm_txy()` and `nrow(x)` x `nrow(y)` for `qm_xty()`.
#' @seealso [qm_xyz()] for three factors, [qm_crossprod()] for `t(x) %*% x`.
#' @examples
#' x <- matrix(rnorm(6), 2, 3)
#' y <- matrix(rnorm(12), 3, 4)
#' all.equal(qm_xy(x, y), x %*% y)
#' all.equal(qm_txy(y, y), crossprod(y))
#' all.equal(qm_xty(x, x), tcrossprod(x))
#' @export
qm_xy <- function(x, y) .Call(C_R_xy_value, x, y)

#' @rdname qm_xy
#' @export
qm_txy <- function(x, y) .Call(C_R_txy_value, x, y)

#' @rdname qm_xy
#' @export
qm_xty <- function(x, y) .Call(C_R_xty_value, x, y)

#' Products of three matrices
#'
#' Three-factor products, always evaluated left to right, as
#' `(first %*% second) %*% third`:
#' `qm_xyx(x, y)` is `x %*% y %*% x`, `qm_xytx(x, y)` is `x %*% y %*% t(x)`,
#' `qm_xyz(x, y, z)` is `x %*% y %*% z`, `qm_xytz(x, y, z)` is
#' `x %*% y %*% t(z)` and `qm_txyz(x, y, z)` is `t(x) %*% y %*% z`.
#' Transposed factors are read in place, never copied.
#'
#' Arguments are taken as in [qm_xy()].
#'
#' @param x,y,z Numeric matrices.
#' @return A double matrix with the rows of the first factor and the columns
#'   of the last one.
#' @examples
#' x <- matrix(rnorm(6), 2, 3)
#' s <- crossprod(matrix(rnorm(9), 3, 3))
#' all.equal(qm_xytx(x, s), x %*% s %*% t(x))
#' all.equal(qm_xyx(x, t(x)), x %*% t(x) %*% x)
#' y <- matrix(rnorm(12), 3, 4)
#' z <- matrix(rnorm(20), 4, 5)
#' all.equal(qm_xyz(x, y, z), x %*% y %*% z)
#' all.equal(qm_xytz(x, y, t(z)), x %*% y %*% z)
#' all.equal(qm_txyz(t(x), y, z), x %*% y %*% z)
#' @export
qm_xyx <- function(x, y) .Call(C_R_xyx_value, x, y)

#' @rdname qm_xyx
#' @export
qm_xytx <- function(x, y) .Call(C_R_xytx_value, x, y)

#' @rdname qm_xyx
#' @export
qm_xyz <- function(x, y, z) .Call(C_R_xyz_value, x, y, z)

#' @rdname qm_xyx
#' @export
qm_xytz <- function(x, y, z) .Call(C_R_xytz_value, x, y, z)

#' @rdname qm_xyx
#' @export
qm_txyz <- function(x, y, z) .Call(C_R_txyz_value, x, y, z)

#' Element-wise operations
#'
#' `qm_x_plus_tx(x)` is `x + t(x)` for a square `x`, exactly symmetric;
#' `qm_square(x)` is the element-wise square `x * x`; `qm_hadamard(x, y)` is
#' the element-wise (Hadamard) product `x * y` of two matrices of equal
#' dimensions.
#'
#' Arguments are taken as in [qm_xy()].
#'
#' @param x,y Numeric matrices.
#' @return A double matrix of the dimensions of `x`.
#' @examples
#' x <- matrix(rnorm(9), 3, 3)
#' identical(qm_x_plus_tx(x), x + t(x))
#' identical(qm_square(x), x * x)
#' y <- matrix(rnorm(9), 3, 3)
#' identical(qm_hadamard(x, y), x * y)
#' @export
qm_x_plus_tx <- function(x) .Call(C_R_xPlustx_value, x)

#' @rdname qm_x_plus_tx
#' @export
qm_square <- function(x) .Call(C_R_elemwisexx_value, x)

#' @rdname qm_x_plus_tx
#' @export
qm_hadamard <- function(x, y) .Call(C_R_elemwisexy_value, x, y)

#' Exactly symmetric cross products
#'
#' `qm_crossprod(x)` is `t(x) %*% x` and `qm_tcrossprod(x)` is
#' `x %*% t(x)`. Only one triangle is computed, by a symmetric rank update,
#' and mirrored into the other, so the result is symmetric bit for bit.
#'
#' Arguments are taken as in [qm_xy()].
#'
#' @param x A numeric matrix.
#' @return A symmetric double matrix: `ncol(x)` x `ncol(x)` for
#'   `qm_crossprod()`, `nrow(x)` x `nrow(x)` for `qm_tcrossprod()`.
#' @examples
#' x <- matrix(rnorm(12), 4, 3)
#' q <- qm_crossprod(x)
#' isSymmetric(q, tol = 0)
#' all.equal(q, crossprod(x))
#' all.equal(qm_tcrossprod(x), tcrossprod(x))
#' @export
qm_crossprod <- function(x) .Call(C_R_txx_value, x)

#' @rdname qm_crossprod
#' @export
qm_tcrossprod <- function(x) .Call(C_R_xtx_value, x)

#' Eigenvalues of a general real matrix
#'
#' The eigenvalues of a square real matrix, as complex numbers, in the order
#' the real Schur form gives them: not sorted. A real eigenvalue has an
#' imaginary part of exactly 0, and a complex-conjugate pair comes as two
#' neighbours, the one with the positive imaginary part first. Should the
#' iteration not converge, the eigenvalues it did not produce are `NaN`; no
#' error or warning is given.
#'
#' @param x A square numeric matrix, taken as in [qm_xy()].
#' @return A complex vector of length `nrow(x)`.
#' @seealso [qm_eigen_sym()] for symmetric matrices; base [eigen()].
#' @examples
#' qm_eigenvalues(matrix(c(0, 1, -1, 0), 2, 2))   # a rotation: 0+1i, 0-1i
#' qm_eigenvalues(diag(c(3, 1, 2)))               # 3, 1, 2: not sorted
#' @export
qm_eigenvalues <- function(x) {
  dx <- dim(x)
  if (!(is.double(x) && length(dx) == 2L)) check_operands(x = x)
  if (dx[1L] != dx[2L]) stop_not_square("x", dx)
  .Call(C_R_eigen_decom, x)[[1L]]
}

#' Eigen decomposition of a symmetric matrix
#'
#' Eigenvalues and unit eigenvectors of a symmetric matrix. Only the lower
#' triangle of `x`, diagonal included, is read: the matrix decomposed is the
#' symmetric one with that lower triangle, and symmetry is not checked.
#'
#' Unlike base [eigen()], the values are in ascending order. The sign of each
#' eigenvector is the solver's. Should the iteration not converge, the
#' values and vectors are returned as it left them, unsorted, without error
#' or warning.
#'
#' @param x A square numeric matrix, taken as in [qm_xy()].
#' @return A list with `values`, the eigenvalues in ascending order, and
#'   `vectors`, the matrix whose column `k` is the unit eigenvector of
#'   `values[k]`.
#' @seealso [qm_eigenvalues()] for general matrices; base [eigen()].
#' @examples
#' e <- qm_eigen_sym(matrix(c(2, 1, 1, 2), 2, 2))
#' e$values                       # 1 and 3
#' e$vectors
#' s <- crossprod(matrix(rnorm(16), 4, 4))
#' e <- qm_eigen_sym(s)
#' all.equal(e$vectors %*% diag(e$values) %*% t(e$vectors), s)
#' @export
qm_eigen_sym <- function(x) {
  dx <- dim(x)
  if (!(is.double(x) && length(dx) == 2L)) check_operands(x = x)
  if (dx[1L] != dx[2L]) stop_not_square("x", dx)
  .Call(C_R_eigen_decom2, x)
}

#' Matrix inverse
#'
#' The inverse of a square matrix, by LU decomposition with partial
#' pivoting. Singularity is not tested: a singular matrix gives infinite or
#' `NaN` entries rather than an error, and a nearly singular one is inverted
#' like any other. Use base [solve()] when you want that checked.
#'
#' @param x A square numeric matrix, taken as in [qm_xy()].
#' @return A double matrix of the dimensions of `x`.
#' @examples
#' a <- matrix(c(4, 2, 7, 6), 2, 2)
#' all.equal(qm_inverse(a), solve(a))
#' qm_inverse(diag(c(2, 4)))
#' @export
qm_inverse <- function(x) .Call(C_R_matrix_inverse_value, x)

# ---- Why an operation refuses its arguments ------------------------------------
#
# The message of the first problem with a wrapper's arguments, or NULL where
# the library can take them (after coercion). Called by the library only.

problem_xy <- function(x, y) {
  operands_problem(x = x, y = y) %or% nonconformable("ncol(x)", ncol(x), "nrow(y)", nrow(y))
}

problem_txy <- function(x, y) {
  operands_problem(x = x, y = y) %or% nonconformable("nrow(x)", nrow(x), "nrow(y)", nrow(y))
}

problem_xty <- function(x, y) {
  operands_problem(x = x, y = y) %or% nonconformable("ncol(x)", ncol(x), "ncol(y)", ncol(y))
}

problem_xyx <- function(x, y) {
  operands_problem(x = x, y = y) %or%
    nonconformable("ncol(x)", ncol(x), "nrow(y)", nrow(y)) %or%
    nonconformable("ncol(y)", ncol(y), "nrow(x)", nrow(x))
}

problem_xytx <- function(x, y) {
  operands_problem(x = x, y = y) %or%
    nonconformable("ncol(x)", ncol(x), "nrow(y)", nrow(y)) %or%
    nonconformable("ncol(y)", ncol(y), "ncol(x)", ncol(x))
}

problem_xyz <- function(x, y, z) {
  operands_problem(x = x, y = y, z = z) %or%
    nonconformable("ncol(x)", ncol(x), "nrow(y)", nrow(y)) %or%
    nonconformable("ncol(y)", ncol(y), "nrow(z)", nrow(z))
}

problem_xytz <- function(x, y, z) {
  operands_problem(x = x, y = y, z = z) %or%
    nonconformable("ncol(x)", ncol(x), "nrow(y)", nrow(y)) %or%
    nonconformable("ncol(y)", ncol(y), "ncol(z)", ncol(z))
}

problem_txyz <- function(x, y, z) {
  operands_problem(x = x, y = y, z = z) %or%
    nonconformable("nrow(x)", nrow(x), "nrow(y)", nrow(y)) %or%
    nonconformable("ncol(y)", ncol(y), "nrow(z)", nrow(z))
}

problem_x_plus_tx <- function(x) operands_problem(x = x) %or% not_square("x", dim(x))

problem_square <- function(x) operands_problem(x = x)

problem_hadamard <- function(x, y) {
  operands_problem(x = x, y = y) %or%
    (if (any(dim(x) != dim(y))) {
      sprintf("non-conformable arrays: dim(x) = %d x %d but dim(y) = %d x %d",
              nrow(x), ncol(x), nrow(y), ncol(y))
    })
}

problem_crossprod <- function(x) operands_problem(x = x)

problem_tcrossprod <- function(x) operands_problem(x = x)

problem_inverse <- function(x) operands_problem(x = x) %or% not_square("x", dim(x))
