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
#include "engine.h"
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

// The path engine's reports to R: interrupts through check_interrupt(), and
// after each level on_level(l, list(lambda, nonzero, niter, converged)) when
// on_level is a function.
class EngineMonitor : public engine::Monitor {
public:
    EngineMonitor(SEXP on_level, const double* lambda) : on_level_(on_level), lambda_(lambda) {}
    void poll() override { check_interrupt(); }
    void level_done(index_t level, index_t nonzero, int niter, bool converged) override {
        if (on_level_ == R_NilValue) return;
        const NamedScalar items[5] = {{"l", INTSXP, static_cast<double>(level + 1)},
                                      {"lambda", REALSXP, lambda_[level]},
                                      {"nonzero", INTSXP, static_cast<double>(nonzero)},
                                      {"niter", INTSXP, static_cast<double>(niter)},
                                      {"converged", LGLSXP, converged ? 1.0 : 0.0}};
        Rcpp::Shield<SEXP> l(scalar_list(items, 1));
        Rcpp::Shield<SEXP> info(scalar_list(items + 1, 4));
        call_function(on_level_, {VECTOR_ELT(l, 0), info});
    }

private:
    SEXP on_level_;
    const double* lambda_;
};

const char* const kGramTag = "quillmere_gram_cache";

}  // namespace
}  // namespace quillmere

using quillmere::Named;
using quillmere::Operand;
using quillmere::conformable;
using quillmere::kernels;
using quillmere::matrix_result;
using quillmere::run;
using quillmere::three_factor;
using quillmere::ConstMat;
using quillmere::EngineMonitor;
using quillmere::kGramTag;
namespace engine = quillmere::engine;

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

// Internal, behind the regression functions: a lasso path by the path engine
// (engine.h). x, y and q may be NULL: covariance mode needs q or x, residual
// mode x and y. cache is NULL or the "cache" element of an earlier result on
// the same x; the result carries the cache of this fit's columns of t(x) x.
SEXP R_engine_path(SEXP x_, SEXP y_, SEXP q_, SEXP r_, SEXP s_, SEXP penalty_, SEXP lambda_,
                   SEXP start_, SEXP nscale_, SEXP scale_, SEXP tol_, SEXP maxit_, SEXP mode_,
                   SEXP cache_, SEXP on_level_) {
    return run([&] {
        const std::unique_ptr<Operand> x(quillmere::optional_operand(x_)), y(quillmere::optional_operand(y_)),
            q(quillmere::optional_operand(q_));
        const Operand r(r_), s(s_), penalty(penalty_);
        const quillmere::Vector lambda(lambda_);
        const std::unique_ptr<Operand> start(quillmere::optional_operand(start_));
        engine::Problem pb = {};
        pb.nscale = quillmere::scalar_double(nscale_, "nscale");
        pb.scale = quillmere::scalar_double(scale_, "scale");
        pb.tol = quillmere::scalar_double(tol_, "tol");
        pb.maxit = quillmere::scalar_int(maxit_, "maxit");
        const int mode = quillmere::scalar_int(mode_, "mode");
        engine::GramCache* cache = quillmere::owned_object<engine::GramCache>(cache_, kGramTag, "cache");
        SEXP on_level = quillmere::optional_function(on_level_, "on_level");

        pb.p = r.rows();
        pb.K = r.cols();
        quillmere::require(mode == engine::kCovariance || mode == engine::kResidual,
                           "'mode' must be 0 (covariance) or 1 (residual)");
        pb.mode = static_cast<engine::Mode>(mode);
        quillmere::require(s.rows() == pb.K && s.cols() == pb.K, "'s' must be ncol(r) x ncol(r)");
        quillmere::require(penalty.rows() == pb.p && penalty.cols() == pb.K, "'penalty' must be the shape of 'r'");
        quillmere::require(!start || (start->rows() == pb.p && start->cols() == pb.K),
                           "'start' must be NULL or the shape of 'r'");
        quillmere::require(!x || x->cols() == pb.p, "'x' must be NULL or have nrow(r) columns");
        quillmere::require(!y || (x && y->rows() == x->rows() && y->cols() == pb.K),
                           "'y' must be NULL or nrow(x) x ncol(r)");
        quillmere::require(!q || (q->rows() == pb.p && q->cols() == pb.p), "'q' must be NULL or nrow(r) x nrow(r)");
        quillmere::require(pb.mode == engine::kCovariance ? (q || x) : (x && y),
                           "covariance mode needs 'q' or 'x', residual mode 'x' and 'y'");
        const bool gram = !q && pb.mode == engine::kCovariance;
        quillmere::require(!cache || (x && cache->n() == x->rows() && cache->p() == pb.p),
                           "'cache' must belong to 'x'");

        pb.x = x ? x->mat() : ConstMat{nullptr, 0, 0};
        pb.y = y ? y->mat() : ConstMat{nullptr, 0, 0};
        pb.q = q ? q->mat().data : nullptr;
        pb.r = r.mat().data;
        pb.s = s.mat().data;
        pb.penalty = penalty.mat().data;
        pb.lambda = lambda.data();
        pb.nlambda = lambda.size();
        pb.start = start ? start->mat().data : nullptr;

        SEXP kept_ = gram ? cache_ : R_NilValue;
        if (gram && !cache) {
            std::unique_ptr<engine::GramCache> fresh(new engine::GramCache(pb.x.rows, pb.p));
            cache = fresh.get();
            kept_ = quillmere::owned_pointer(std::move(fresh), kGramTag);
        }
        Rcpp::Shield<SEXP> kept(kept_);
        Rcpp::Shield<SEXP> beta(quillmere::allocate_array({pb.p, pb.K, pb.nlambda}));
        Rcpp::Shield<SEXP> niter(quillmere::allocate(INTSXP, pb.nlambda, sizeof(int)));
        Rcpp::Shield<SEXP> converged(quillmere::allocate(LGLSXP, pb.nlambda, sizeof(int)));
        Rcpp::Shield<SEXP> objective(quillmere::allocate(REALSXP, pb.nlambda, sizeof(double)));
        Rcpp::Shield<SEXP> fit(quillmere::allocate(REALSXP, pb.nlambda, sizeof(double)));
        Rcpp::Shield<SEXP> gradient(quillmere::allocate_matrix(pb.p, pb.K));
        const engine::Output out = {REAL(beta), INTEGER(niter), LOGICAL(converged),
                                    REAL(objective), REAL(fit), REAL(gradient)};
        EngineMonitor monitor(on_level, pb.lambda);
        engine::fit_path(pb, cache, monitor, out);
        const Named items[7] = {{"beta", beta}, {"niter", niter}, {"converged", converged},
                                {"objective", objective}, {"fit", fit}, {"gradient", gradient},
                                {"cache", kept}};
        return quillmere::package(items);
    });
}

}  // extern "C"
