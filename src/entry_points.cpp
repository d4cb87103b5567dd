// The .Call entry points of the library.
//
// Each is a few lines over the toolkit of rframe.h: take the arguments in
// (Operand, Vector, scalar_double, ...), refuse shapes the computation cannot
// take, run the computation on plain views straight into a freshly allocated
// R result, and package the result into a named list, all inside `run`, which
// turns any failure into an R error after the call has cleaned up.
//
// To add an entry point:
//   1. write it here as  extern "C" SEXP R_name(SEXP a_, ...) { return run([&] { ... }); }
//      taking every argument in before looking at any shape, so that the first
//      bad argument is the one reported;
//   2. keep the computation itself out of this file: a kernel (kernels.h) or
//      another module that takes plain arrays and knows nothing of R. Long
//      loops there take a callback that calls check_interrupt() every so
//      often; an R function is called back through call_function();
//   3. allocate results with matrix_result, allocate_matrix, allocate_array
//      or allocate, hold each in a Rcpp::Shield<SEXP> until it is packaged,
//      and return package(items) over an array of Named;
//   4. add one line for it, name and argument count, to the list in
//      entry_points.h, which declares it and registers it with R (init.cpp).
#include "entry_points.h"
#include "rframe.h"

#include <stdexcept>
#include <string>

namespace quillmere {
namespace {

// Three-factor products share one shape: (first . second) . third.
SEXP three_factor(const char* name, const Operand& x, const Operand& y, const Operand& z,
                  index_t rows, index_t inner1, index_t inner2, index_t cols,
                  void (*kernel)(ConstMat, ConstMat, ConstMat, double*)) {
    conformable(inner1 == y.rows() && y.cols() == inner2);
    return matrix_result(name, rows, cols,
                         [&](double* out) { kernel(x.mat(), y.mat(), z.mat(), out); });
}

}  // namespace
}  // namespace quillmere

using quillmere::Named;
using quillmere::Operand;
using quillmere::conformable;
using quillmere::kernels;
using quillmere::matrix_result;
using quillmere::run;
using quillmere::three_factor;

extern "C" {

SEXP R_xy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.cols() == y.rows());
        return matrix_result("XY", x.rows(), y.cols(),
                             [&](double* out) { kernels().xy(x.mat(), y.mat(), out); });
    });
}

SEXP R_txy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.rows() == y.rows());
        return matrix_result("tXY", x.cols(), y.cols(),
                             [&](double* out) { kernels().txy(x.mat(), y.mat(), out); });
    });
}

SEXP R_xty(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.cols() == y.cols());
        return matrix_result("XtY", x.rows(), y.rows(),
                             [&](double* out) { kernels().xty(x.mat(), y.mat(), out); });
    });
}

SEXP R_xyx(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        return three_factor("AB", x, y, x, x.rows(), x.cols(), x.rows(), x.cols(), kernels().xyz);
    });
}

SEXP R_xytx(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        return three_factor("AB", x, y, x, x.rows(), x.cols(), x.cols(), x.rows(), kernels().xytz);
    });
}

SEXP R_xyz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("XYZ", x, y, z, x.rows(), x.cols(), z.rows(), z.cols(), kernels().xyz);
    });
}

SEXP R_xytz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("XYtZ", x, y, z, x.rows(), x.cols(), z.cols(), z.rows(), kernels().xytz);
    });
}

SEXP R_txyz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("tXYZ", x, y, z, x.cols(), x.rows(), z.rows(), z.cols(), kernels().txyz);
    });
}

SEXP R_xPlustx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::require(x.rows() == x.cols(), "non-conformable arrays");
        return matrix_result("XPlustX", x.rows(), x.cols(),
                             [&](double* out) { kernels().x_plus_tx(x.mat(), out); });
    });
}

SEXP R_elemwisexx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("elemwiseXX", x.rows(), x.cols(),
                             [&](double* out) { kernels().elemwise_xx(x.mat(), out); });
    });
}

SEXP R_elemwisexy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        quillmere::same_shape(x, y);
        return matrix_result("elemwiseXY", y.rows(), y.cols(),
                             [&](double* out) { kernels().elemwise_xy(x.mat(), y.mat(), out); });
    });
}

SEXP R_txx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("tXX", x.cols(), x.cols(),
                             [&](double* out) { kernels().crossprod(x.mat(), out); });
    });
}

SEXP R_xtx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("XtX", x.rows(), x.rows(),
                             [&](double* out) { kernels().tcrossprod(x.mat(), out); });
    });
}

SEXP R_eigen_decom(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::square_for_eigen(x);
        Rcpp::Shield<SEXP> values(quillmere::allocate(CPLXSXP, x.rows(), sizeof(Rcomplex)));
        kernels().eigen_general(x.mat(), reinterpret_cast<double*>(COMPLEX(values)));
        const Named items[1] = {{"L", values}};
        return quillmere::package(items);
    });
}

SEXP R_eigen_decom2(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::square_for_eigen(x);
        Rcpp::Shield<SEXP> values(quillmere::allocate(REALSXP, x.cols(), sizeof(double)));
        Rcpp::Shield<SEXP> vectors(quillmere::allocate_matrix(x.cols(), x.cols()));
        kernels().eigen_symmetric(x.mat(), REAL(values), REAL(vectors));
        const Named items[2] = {{"values", values}, {"vectors", vectors}};
        return quillmere::package(items);
    });
}

SEXP R_matrix_inverse(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        if (x.rows() != x.cols()) {
            throw std::invalid_argument("'a' (" + std::to_string(x.rows()) + " x " +
                                        std::to_string(x.cols()) + ") must be square");
        }
        return matrix_result("Ainv", x.rows(), x.cols(),
                             [&](double* out) { kernels().inverse(x.mat(), out); });
    });
}

// Internal, for benchmarks and tests: the instruction set of the kernel build
// that this process runs ("avx2+fma" or "baseline").
SEXP R_kernel_isa(void) {
    return run([&] {
        const char* isa = kernels().isa;
        return quillmere::guarded([isa] { return Rf_mkString(isa); });
    });
}

}  // extern "C"
