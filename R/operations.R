# The matrix operations: one function per entry point of the library.
#
# Each wrapper does one cheap test (double matrices whose shapes fit), lets
# check_operands() explain a failure of the type part, and calls its entry
# point through the registered symbol, returning the single result rather
# than the one-element list. Shapes are checked here so that the message names
# the wrapper's arguments; the entry points check them again.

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
qm_xy <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[2L] != dy[1L]) stop_nonconformable("ncol(x)", dx[2L], "nrow(y)", dy[1L])
  .Call(C_R_xy, x, y)[[1L]]
}

#' @rdname qm_xy
#' @export
qm_txy <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[1L] != dy[1L]) stop_nonconformable("nrow(x)", dx[1L], "nrow(y)", dy[1L])
  .Call(C_R_txy, x, y)[[1L]]
}

#' @rdname qm_xy
#' @export
qm_xty <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[2L] != dy[2L]) stop_nonconformable("ncol(x)", dx[2L], "ncol(y)", dy[2L])
  .Call(C_R_xty, x, y)[[1L]]
}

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
qm_xyx <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[2L] != dy[1L]) stop_nonconformable("ncol(x)", dx[2L], "nrow(y)", dy[1L])
  if (dy[2L] != dx[1L]) stop_nonconformable("ncol(y)", dy[2L], "nrow(x)", dx[1L])
  .Call(C_R_xyx, x, y)[[1L]]
}

#' @rdname qm_xyx
#' @export
qm_xytx <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[2L] != dy[1L]) stop_nonconformable("ncol(x)", dx[2L], "nrow(y)", dy[1L])
  if (dy[2L] != dx[2L]) stop_nonconformable("ncol(y)", dy[2L], "ncol(x)", dx[2L])
  .Call(C_R_xytx, x, y)[[1L]]
}

#' @rdname qm_xyx
#' @export
qm_xyz <- function(x, y, z) {
  dx <- dim(x)
  dy <- dim(y)
  dz <- dim(z)
  if (!(is.double(x) && is.double(y) && is.double(z) &&
        length(dx) == 2L && length(dy) == 2L && length(dz) == 2L)) {
    check_operands(x = x, y = y, z = z)
  }
  if (dx[2L] != dy[1L]) stop_nonconformable("ncol(x)", dx[2L], "nrow(y)", dy[1L])
  if (dy[2L] != dz[1L]) stop_nonconformable("ncol(y)", dy[2L], "nrow(z)", dz[1L])
  .Call(C_R_xyz, x, y, z)[[1L]]
}

#' @rdname qm_xyx
#' @export
qm_xytz <- function(x, y, z) {
  dx <- dim(x)
  dy <- dim(y)
  dz <- dim(z)
  if (!(is.double(x) && is.double(y) && is.double(z) &&
        length(dx) == 2L && length(dy) == 2L && length(dz) == 2L)) {
    check_operands(x = x, y = y, z = z)
  }
  if (dx[2L] != dy[1L]) stop_nonconformable("ncol(x)", dx[2L], "nrow(y)", dy[1L])
  if (dy[2L] != dz[2L]) stop_nonconformable("ncol(y)", dy[2L], "ncol(z)", dz[2L])
  .Call(C_R_xytz, x, y, z)[[1L]]
}

#' @rdname qm_xyx
#' @export
qm_txyz <- function(x, y, z) {
  dx <- dim(x)
  dy <- dim(y)
  dz <- dim(z)
  if (!(is.double(x) && is.double(y) && is.double(z) &&
        length(dx) == 2L && length(dy) == 2L && length(dz) == 2L)) {
    check_operands(x = x, y = y, z = z)
  }
  if (dx[1L] != dy[1L]) stop_nonconformable("nrow(x)", dx[1L], "nrow(y)", dy[1L])
  if (dy[2L] != dz[1L]) stop_nonconformable("ncol(y)", dy[2L], "nrow(z)", dz[1L])
  .Call(C_R_txyz, x, y, z)[[1L]]
}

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
qm_x_plus_tx <- function(x) {
  dx <- dim(x)
  if (!(is.double(x) && length(dx) == 2L)) check_operands(x = x)
  if (dx[1L] != dx[2L]) stop_not_square("x", dx)
  .Call(C_R_xPlustx, x)[[1L]]
}

#' @rdname qm_x_plus_tx
#' @export
qm_square <- function(x) {
  if (!(is.double(x) && length(dim(x)) == 2L)) check_operands(x = x)
  .Call(C_R_elemwisexx, x)[[1L]]
}

#' @rdname qm_x_plus_tx
#' @export
qm_hadamard <- function(x, y) {
  dx <- dim(x)
  dy <- dim(y)
  if (!(is.double(x) && is.double(y) && length(dx) == 2L && length(dy) == 2L)) {
    check_operands(x = x, y = y)
  }
  if (dx[1L] != dy[1L] || dx[2L] != dy[2L]) {
    stop_call(sys.call(), "non-conformable arrays: dim(x) = %d x %d but dim(y) = %d x %d",
              dx[1L], dx[2L], dy[1L], dy[2L])
  }
  .Call(C_R_elemwisexy, x, y)[[1L]]
}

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
qm_crossprod <- function(x) {
  if (!(is.double(x) && length(dim(x)) == 2L)) check_operands(x = x)
  .Call(C_R_txx, x)[[1L]]
}

#' @rdname qm_crossprod
#' @export
qm_tcrossprod <- function(x) {
  if (!(is.double(x) && length(dim(x)) == 2L)) check_operands(x = x)
  .Call(C_R_xtx, x)[[1L]]
}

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
qm_inverse <- function(x) {
  dx <- dim(x)
  if (!(is.double(x) && length(dx) == 2L)) check_operands(x = x)
  if (dx[1L] != dx[2L]) stop_not_square("x", dx)
  .Call(C_R_matrix_inverse, x)[[1L]]
}
