// Dense-matrix functions of the Quillmere library for other native code.
//
// Build against RcppEigen's Eigen (LinkingTo: RcppEigen) and link against the
// installed Quillmere shared library, which must be loaded first (for example
// with requireNamespace("Quillmere")).
//
// The returned matrices are freed by the caller's Eigen, so the caller must
// use Eigen's default configuration as the library does: in particular no
// flags that raise Eigen's alignment (such as -mavx or -march=native), which
// would make the two sides allocate and free differently.
//
// Each function reads its argument, never modifies it, and returns a new
// matrix. The cross products are exactly symmetric: element (i, j) equals
// element (j, i) bit for bit. Allocation failures throw std::bad_alloc.
#ifndef QUILLMERE_H
#define QUILLMERE_H

#include <Eigen/Core>

// t(A) %*% A, of order ncol(A).
Eigen::MatrixXd matrix_crossproduct_single(const Eigen::MatrixXd& A);

// A %*% t(A), of order nrow(A).
Eigen::MatrixXd matrix_tcrossproduct_single(const Eigen::MatrixXd& A);

// The inverse of the square matrix A by partial-pivoting LU. Singular input is
// not detected: the result then holds infinite or NaN entries. A non-square A
// throws std::invalid_argument.
Eigen::MatrixXd matrix_inverse(const Eigen::MatrixXd& A);

#endif
