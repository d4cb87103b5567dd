// The .Call entry points of the dense operations and decompositions (those
// of the fits are in engine_entry.cpp).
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
//   3. allocate results with allocate_matrix, allocate_array or allocate
//      (matrix_result for a single matrix, under its precondition), hold each
//      in a Rcpp::Shield<SEXP> or leave it protected (run releases what its
//      body left protected), and return package(items) over an array of
//      Named;
//   4. add one line for it, name and argument count, to the list in
//      entry_points.h, which declares it and registers it with R (init.cpp).
#include "entry_points.h"
#include "rframe.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace quillmere {
namespace {

// How an operation answers. As its entry point (R_xy): a named list, and a
// shape the computation cannot take is an R error. As its value form
// (R_xy_value, behind qm_xy()): the bare result, and R_NilValue for such a
// shape, which the R function then explains in its own words.
enum Form { kList, kValue };

// The operation's answer: a refusal unless `fits`, else the r x c matrix
// filled by compute(out), in the form asked for. A result of the shape of one
// of `operands` shares its dim vector.
template <class Compute>
SEXP answer(Form form, bool fits, const char* refusal, const char* name, index_t r, index_t c,
            std::initializer_list<Operand> operands, Compute compute) {
    if (!fits) {
        if (form == kValue) return R_NilValue;
        throw std::invalid_argument(refusal);
    }
    const SEXP dim = dim_of_shape(r, c, operands);
    return form == kList ? matrix_result(name, r, c, compute, dim)
                         : matrix_value(r, c, compute, dim);
}

const char* const kNonConformable = "non-conformable arguments";

SEXP xy(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return answer(form, x.cols() == y.rows(), kNonConformable, "XY", x.rows(), y.cols(), {x, y},
                  [&](double* out) { kernels().xy(x.mat(), y.mat(), out); });
}

SEXP txy(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return answer(form, x.rows() == y.rows(), kNonConformable, "tXY", x.cols(), y.cols(), {x, y},
                  [&](double* out) { kernels().txy(x.mat(), y.mat(), out); });
}

SEXP xty(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return answer(form, x.cols() == y.cols(), kNonConformable, "XtY", x.rows(), y.rows(), {x, y},
                  [&](double* out) { kernels().xty(x.mat(), y.mat(), out); });
}

// Three-factor products share one shape: (first . second) . third, where the
// second factor is inner1 x inner2 and the result rows x cols.
SEXP three_factor(Form form, const char* name, const Operand& x, const Operand& y, const Operand& z,
                  index_t rows, index_t inner1, index_t inner2, index_t cols,
                  void (*kernel)(ConstMat, ConstMat, ConstMat, double*)) {
    return answer(form, inner1 == y.rows() && y.cols() == inner2, kNonConformable, name, rows, cols,
                  {x, y, z}, [&](double* out) { kernel(x.mat(), y.mat(), z.mat(), out); });
}

SEXP xyx(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return three_factor(form, "AB", x, y, x, x.rows(), x.cols(), x.rows(), x.cols(), kernels().xyz);
}

SEXP xytx(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return three_factor(form, "AB", x, y, x, x.rows(), x.cols(), x.cols(), x.rows(),
                        kernels().xytz);
}

SEXP xyz(Form form, SEXP x_, SEXP y_, SEXP z_) {
    const Operand x(x_), y(y_), z(z_);
    return three_factor(form, "XYZ", x, y, z, x.rows(), x.cols(), z.rows(), z.cols(),
                        kernels().xyz);
}

SEXP xytz(Form form, SEXP x_, SEXP y_, SEXP z_) {
    const Operand x(x_), y(y_), z(z_);
    return three_factor(form, "XYtZ", x, y, z, x.rows(), x.cols(), z.cols(), z.rows(),
                        kernels().xytz);
}

SEXP txyz(Form form, SEXP x_, SEXP y_, SEXP z_) {
    const Operand x(x_), y(y_), z(z_);
    return three_factor(form, "tXYZ", x, y, z, x.cols(), x.rows(), z.rows(), z.cols(),
                        kernels().txyz);
}

SEXP x_plus_tx(Form form, SEXP x_) {
    const Operand x(x_);
    return answer(form, x.rows() == x.cols(), "non-conformable arrays", "XPlustX", x.rows(),
                  x.cols(), {x}, [&](double* out) { kernels().x_plus_tx(x.mat(), out); });
}

SEXP elemwise_xx(Form form, SEXP x_) {
    const Operand x(x_);
    return answer(form, true, NULL, "elemwiseXX", x.rows(), x.cols(), {x},
                  [&](double* out) { kernels().elemwise_xx(x.mat(), out); });
}

SEXP elemwise_xy(Form form, SEXP x_, SEXP y_) {
    const Operand x(x_), y(y_);
    return answer(form, x.rows() == y.rows() && x.cols() == y.cols(), "non-conformable arrays",
                  "elemwiseXY", y.rows(), y.cols(), {x, y},
                  [&](double* out) { kernels().elemwise_xy(x.mat(), y.mat(), out); });
}

SEXP crossprod(Form form, SEXP x_) {
    const Operand x(x_);
    return answer(form, true, NULL, "tXX", x.cols(), x.cols(), {x},
                  [&](double* out) { kernels().crossprod(x.mat(), out); });
}

SEXP tcrossprod(Form form, SEXP x_) {
    const Operand x(x_);
    return answer(form, true, NULL, "XtX", x.rows(), x.rows(), {x},
                  [&](double* out) { kernels().tcrossprod(x.mat(), out); });
}

SEXP inverse(Form form, SEXP x_) {
    const Operand x(x_);
    if (form == kList && x.rows() != x.cols()) {
        throw std::invalid_argument("'a' (" + std::to_string(x.rows()) + " x " +
                                    std::to_string(x.cols()) + ") must be square");
    }
    return answer(form, x.rows() == x.cols(), NULL, "Ainv", x.rows(), x.cols(), {x},
                  [&](double* out) { kernels().inverse(x.mat(), out); });
}

// The value form of an operation (rframe.h's run_value), whose operands the
// package's R function `problem` (a problem_*() of R/operations.R) judges
// when they are not double matrices that fit: its message, or NULL.
template <class Body>
SEXP value_form(const char* problem, std::initializer_list<SEXP> args, Body body) {
    return run_value(
        args,
        [problem, args] {
            const SEXP ns = guarded([] { return R_FindNamespace(Rf_mkString("Quillmere")); });
            return call_function(Rf_install(problem), args, ns);
        },
        body);
}

}  // namespace
}  // namespace quillmere

using quillmere::kernels;
using quillmere::kList;
using quillmere::kValue;
using quillmere::Named;
using quillmere::Operand;
using quillmere::run;
using quillmere::value_form;

extern "C" {

// ---- The operations, as entry points and as value forms ----------------------

SEXP R_xy(SEXP x, SEXP y) {
    return run([&] { return quillmere::xy(kList, x, y); });
}
SEXP R_txy(SEXP x, SEXP y) {
    return run([&] { return quillmere::txy(kList, x, y); });
}
SEXP R_xty(SEXP x, SEXP y) {
    return run([&] { return quillmere::xty(kList, x, y); });
}
SEXP R_xyx(SEXP x, SEXP y) {
    return run([&] { return quillmere::xyx(kList, x, y); });
}
SEXP R_xytx(SEXP x, SEXP y) {
    return run([&] { return quillmere::xytx(kList, x, y); });
}
SEXP R_xyz(SEXP x, SEXP y, SEXP z) {
    return run([&] { return quillmere::xyz(kList, x, y, z); });
}
SEXP R_xytz(SEXP x, SEXP y, SEXP z) {
    return run([&] { return quillmere::xytz(kList, x, y, z); });
}
SEXP R_txyz(SEXP x, SEXP y, SEXP z) {
    return run([&] { return quillmere::txyz(kList, x, y, z); });
}
SEXP R_xPlustx(SEXP x) {
    return run([&] { return quillmere::x_plus_tx(kList, x); });
}
SEXP R_elemwisexx(SEXP x) {
    return run([&] { return quillmere::elemwise_xx(kList, x); });
}
SEXP R_elemwisexy(SEXP x, SEXP y) {
    return run([&] { return quillmere::elemwise_xy(kList, x, y); });
}
SEXP R_txx(SEXP x) {
    return run([&] { return quillmere::crossprod(kList, x); });
}
SEXP R_xtx(SEXP x) {
    return run([&] { return quillmere::tcrossprod(kList, x); });
}
SEXP R_matrix_inverse(SEXP x) {
    return run([&] { return quillmere::inverse(kList, x); });
}

SEXP R_xy_value(SEXP x, SEXP y) {
    return value_form("problem_xy", {x, y}, [&] { return quillmere::xy(kValue, x, y); });
}
SEXP R_txy_value(SEXP x, SEXP y) {
    return value_form("problem_txy", {x, y}, [&] { return quillmere::txy(kValue, x, y); });
}
SEXP R_xty_value(SEXP x, SEXP y) {
    return value_form("problem_xty", {x, y}, [&] { return quillmere::xty(kValue, x, y); });
}
SEXP R_xyx_value(SEXP x, SEXP y) {
    return value_form("problem_xyx", {x, y}, [&] { return quillmere::xyx(kValue, x, y); });
}
SEXP R_xytx_value(SEXP x, SEXP y) {
    return value_form("problem_xytx", {x, y}, [&] { return quillmere::xytx(kValue, x, y); });
}
SEXP R_xyz_value(SEXP x, SEXP y, SEXP z) {
    return value_form("problem_xyz", {x, y, z}, [&] { return quillmere::xyz(kValue, x, y, z); });
}
SEXP R_xytz_value(SEXP x, SEXP y, SEXP z) {
    return value_form("problem_xytz", {x, y, z}, [&] { return quillmere::xytz(kValue, x, y, z); });
}
SEXP R_txyz_value(SEXP x, SEXP y, SEXP z) {
    return value_form("problem_txyz", {x, y, z}, [&] { return quillmere::txyz(kValue, x, y, z); });
}
SEXP R_xPlustx_value(SEXP x) {
    return value_form("problem_x_plus_tx", {x}, [&] { return quillmere::x_plus_tx(kValue, x); });
}
SEXP R_elemwisexx_value(SEXP x) {
    return value_form("problem_square", {x}, [&] { return quillmere::elemwise_xx(kValue, x); });
}
SEXP R_elemwisexy_value(SEXP x, SEXP y) {
    return value_form("problem_hadamard", {x, y},
                      [&] { return quillmere::elemwise_xy(kValue, x, y); });
}
SEXP R_txx_value(SEXP x) {
    return value_form("problem_crossprod", {x}, [&] { return quillmere::crossprod(kValue, x); });
}
SEXP R_xtx_value(SEXP x) {
    return value_form("problem_tcrossprod", {x}, [&] { return quillmere::tcrossprod(kValue, x); });
}
SEXP R_matrix_inverse_value(SEXP x) {
    return value_form("problem_inverse", {x}, [&] { return quillmere::inverse(kValue, x); });
}

// ---- Decompositions -----------------------------------------------------------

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

// Internal, for benchmarks and tests: the instruction set of the kernel build
// that this process runs ("avx2+fma" or "baseline").
SEXP R_kernel_isa(void) {
    return run([&] {
        const char* isa = kernels().isa;
        return quillmere::guarded([isa] { return Rf_mkString(isa); });
    });
}

}  // extern "C"
