// The dense-matrix functions that other native code may call, declared in
// inst/include/Quillmere.h. They take and return owning Eigen matrices and
// run the same kernels as the .Call entry points.
#include <climits>
#include <stdexcept>

#include "eigen_config.h"
#include "kernels.h"
#include "../inst/include/Quillmere.h"

namespace {

quillmere::ConstMat borrow(const Eigen::MatrixXd& a) {
    quillmere::ConstMat m = {a.data(), a.rows(), a.cols()};
    return m;
}

// The order of a cross product is kept as a 32-bit signed count.
void check_order(Eigen::Index n, const char* what) {
    if (n > INT_MAX) throw std::length_error(what);
}

}  // namespace

Eigen::MatrixXd matrix_crossproduct_single(const Eigen::MatrixXd& A) {
    check_order(A.cols(), "matrix_crossproduct_single: more than 2147483647 columns");
    Eigen::MatrixXd out(A.cols(), A.cols());
    quillmere::kernels().crossprod(borrow(A), out.data());
    return out;
}

Eigen::MatrixXd matrix_tcrossproduct_single(const Eigen::MatrixXd& A) {
    check_order(A.rows(), "matrix_tcrossproduct_single: more than 2147483647 rows");
    Eigen::MatrixXd out(A.rows(), A.rows());
    quillmere::kernels().tcrossprod(borrow(A), out.data());
    return out;
}

Eigen::MatrixXd matrix_inverse(const Eigen::MatrixXd& A) {
    if (A.rows() != A.cols())
        throw std::invalid_argument("matrix_inverse: the matrix must be square");
    Eigen::MatrixXd out(A.rows(), A.cols());
    quillmere::kernels().inverse(borrow(A), out.data());
    return out;
}
