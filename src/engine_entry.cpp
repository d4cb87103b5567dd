// The .Call entry points behind the regression functions: the path engine,
// its joint fit with Omega, the precision step and the column moments. Each
// is a few lines over the toolkit of rframe.h, as entry_points.cpp describes;
// the computations are in engine.cpp, joint.cpp, precision.cpp and moments.h.
#include "engine.h"
#include "entry_points.h"
#include "gram.h"
#include "moments.h"
#include "precision.h"
#include "rframe.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace quillmere {
namespace {

// The path engine's reports to R: interrupts through check_interrupt(), and
// after a level on_level(l, list(lambda, nonzero, niter, converged, fit))
// when on_level is a function: after every level with interval 0, else after
// a level only once interval seconds have passed since the last report (or
// the fit's start), so that a fit of many quick levels does not spend its
// time calling R. Its returning FALSE ends the path there.
class EngineMonitor : public engine::Monitor {
public:
    EngineMonitor(SEXP on_level, const double* lambda, double interval = 0)
        : on_level_(on_level), lambda_(lambda), interval_(interval), last_(Clock::now()) {}
    void poll() override { check_interrupt(); }
    bool level_done(index_t level, index_t nonzero, int niter, bool converged,
                    double fit) override {
        if (on_level_ == R_NilValue) return true;
        if (interval_ > 0) {
            const Clock::time_point now = Clock::now();
            if (std::chrono::duration<double>(now - last_).count() < interval_) return true;
            last_ = now;
        }
        const NamedScalar items[6] = {{"l", INTSXP, static_cast<double>(level + 1)},
                                      {"lambda", REALSXP, lambda_[level]},
                                      {"nonzero", INTSXP, static_cast<double>(nonzero)},
                                      {"niter", INTSXP, static_cast<double>(niter)},
                                      {"converged", LGLSXP, converged ? 1.0 : 0.0},
                                      {"fit", REALSXP, fit}};
        Rcpp::Shield<SEXP> l(scalar_list(items, 1));
        Rcpp::Shield<SEXP> info(scalar_list(items + 1, 5));
        const SEXP go_on = call_function(on_level_, {VECTOR_ELT(l, 0), info});
        return !(TYPEOF(go_on) == LGLSXP && XLENGTH(go_on) == 1 && LOGICAL_ELT(go_on, 0) == FALSE);
    }

private:
    typedef std::chrono::steady_clock Clock;
    SEXP on_level_;
    const double* lambda_;
    double interval_;
    Clock::time_point last_;
};

// The early end of a default path from the list `control` (the argument
// named `arg`): its elements early, min_levels, devmax and fdev (engine.h).
engine::PathEnd path_end(SEXP control, const char* arg) {
    engine::PathEnd end = {};
    end.early = scalar_int(list_element(control, arg, "early"), "early") != 0;
    end.min_levels = scalar_int(list_element(control, arg, "min_levels"), "min_levels");
    end.devmax = scalar_double(list_element(control, arg, "devmax"), "devmax");
    end.fdev = scalar_double(list_element(control, arg, "fdev"), "fdev");
    return end;
}

// The engine's mode from its code (mode_), and the lasso's share alpha from
// the list `control` (the argument named `arg`), as both fits take them.
engine::Mode engine_mode(SEXP mode_) {
    const int mode = scalar_int(mode_, "mode");
    require(mode == engine::kCovariance || mode == engine::kResidual,
            "'mode' must be 0 (covariance) or 1 (residual)");
    return static_cast<engine::Mode>(mode);
}

// The bounds on B in the list `control`, optional elements lower and upper
// (given together, p x K each in the problem's units, lower <= 0 <= upper
// so that B = 0 is within them), set in pb (null: none).
void control_limits(SEXP control, engine::Problem& pb) {
    const SEXP lower = optional_list_element(control, "lower");
    const SEXP upper = optional_list_element(control, "upper");
    require((lower == nullptr) == (upper == nullptr), "'lower' and 'upper' go together");
    if (lower == nullptr) return;
    const R_xlen_t size = static_cast<R_xlen_t>(pb.p) * pb.K;
    require(TYPEOF(lower) == REALSXP && XLENGTH(lower) == size && TYPEOF(upper) == REALSXP &&
                XLENGTH(upper) == size,
            "'lower' and 'upper' must be doubles, p x K each");
    const double* lo = REAL(lower);
    const double* hi = REAL(upper);
    for (R_xlen_t i = 0; i < size; ++i) {
        require(lo[i] <= 0 && hi[i] >= 0, "'lower' must be <= 0 and 'upper' >= 0");
    }
    pb.lower = lo;
    pb.upper = hi;
}

double control_alpha(SEXP control, const char* arg) {
    const double alpha = scalar_double(list_element(control, arg, "alpha"), "alpha");
    require(alpha >= 0 && alpha <= 1, "'alpha' must be in [0, 1]");
    return alpha;
}

// The per-level outputs both fits share (engine::Output), allocated for
// `levels` levels of a p x K B, and B as R gets it: a p x K x levels array,
// or, when the list `control` has sparse_beta TRUE, the fitted levels in
// sparse columns, list(p, i, x), the slots of a p x (K levels) "dgCMatrix"
// (engine.h's SparseLevels). Each object is held until this one goes.
class PathOutputs {
public:
    PathOutputs(SEXP control, index_t p, index_t K, index_t levels)
        : sparse_(sparse_beta(control)),
          beta_(sparse_ ? R_NilValue : allocate_array({p, K, levels})),
          niter_(allocate(INTSXP, levels, sizeof(int))),
          converged_(allocate(LGLSXP, levels, sizeof(int))),
          objective_(allocate(REALSXP, levels, sizeof(double))),
          fit_(allocate(REALSXP, levels, sizeof(double))),
          gradient_(allocate_matrix(p, K)),
          nonzero_(allocate(INTSXP, levels, sizeof(int))),
          reads_(allocate(REALSXP, 3, sizeof(double))),
          out_{sparse_ ? nullptr : REAL(beta_),
               INTEGER(niter_),
               LOGICAL(converged_),
               REAL(objective_),
               REAL(fit_),
               REAL(gradient_),
               INTEGER(nonzero_),
               &levels_,
               REAL(reads_)} {}

    const engine::Output& out() const { return out_; }
    // B after the fit (a new object for sparse levels: the caller holds it).
    SEXP beta() const { return sparse_ ? sparse_levels() : SEXP(beta_); }
    SEXP niter() const { return niter_; }
    SEXP converged() const { return converged_; }
    SEXP objective() const { return objective_; }
    SEXP fit() const { return fit_; }
    SEXP gradient() const { return gradient_; }
    SEXP nonzero() const { return nonzero_; }
    // (gradient refreshes, columns read, bytes read): engine.h's Output::reads
    SEXP reads() const { return reads_; }

private:
    static bool sparse_beta(SEXP control) {
        const SEXP flag = optional_list_element(control, "sparse_beta");
        return flag != nullptr && scalar_int(flag, "sparse_beta") != 0;
    }

    SEXP sparse_levels() const {
        Rcpp::Shield<SEXP> p(
            allocate(INTSXP, static_cast<index_t>(levels_.colptr.size()), sizeof(int)));
        Rcpp::Shield<SEXP> i(
            allocate(INTSXP, static_cast<index_t>(levels_.row.size()), sizeof(int)));
        Rcpp::Shield<SEXP> x(
            allocate(REALSXP, static_cast<index_t>(levels_.value.size()), sizeof(double)));
        std::copy(levels_.colptr.begin(), levels_.colptr.end(), INTEGER(p));
        std::copy(levels_.row.begin(), levels_.row.end(), INTEGER(i));
        std::copy(levels_.value.begin(), levels_.value.end(), REAL(x));
        const Named items[3] = {{"p", p}, {"i", i}, {"x", x}};
        return package(items);
    }

    const bool sparse_;
    Rcpp::Shield<SEXP> beta_, niter_, converged_, objective_, fit_, gradient_, nonzero_, reads_;
    engine::SparseLevels levels_;
    const engine::Output out_;
};

const char* const kGramTag = "quillmere_gram_cache";

// The Gram cache a fit on a design uses and hands back (gram): the one it
// was given, or a new one owned by the returned pointer (unprotected);
// R_NilValue when the fit needs none.
SEXP keep_gram(bool gram, SEXP given, const engine::Problem& pb, engine::GramCache** cache) {
    if (!gram) return R_NilValue;
    if (*cache) return given;
    std::unique_ptr<engine::GramCache> fresh(new engine::GramCache(pb.x.rows, pb.p));
    *cache = fresh.get();
    return owned_pointer(std::move(fresh), kGramTag);
}

}  // namespace
}  // namespace quillmere

using quillmere::ConstMat;
using quillmere::EngineMonitor;
using quillmere::kGramTag;
using quillmere::Named;
using quillmere::Operand;
using quillmere::run;
namespace engine = quillmere::engine;
namespace precision = quillmere::precision;

extern "C" {

// Internal, behind the regression functions: the column means of x and the
// standard deviations about them (divisor n), read in place (moments.h), and
// which columns are constant (all values equal, implicit zeros included); x
// a matrix, a dense design or a sparse design (its centre and u unread). w
// is NULL or one observation weight per row, whose weighted means and
// standard deviations come beside the plain ones.
SEXP R_column_moments(SEXP x_, SEXP w_) {
    return run([&] {
        const quillmere::DesignOperand x(x_, "x", false);
        const double* w = nullptr;
        if (w_ != R_NilValue) {
            const quillmere::Vector weights(w_);
            quillmere::require(weights.size() == x.rows(),
                               "'w' must be NULL or hold one weight per row of 'x'");
            w = weights.data();
        }
        const quillmere::index_t p = x.cols();
        Rcpp::Shield<SEXP> mean(quillmere::allocate(REALSXP, p, sizeof(double)));
        Rcpp::Shield<SEXP> sd(quillmere::allocate(REALSXP, p, sizeof(double)));
        Rcpp::Shield<SEXP> constant(quillmere::allocate(LGLSXP, p, sizeof(int)));
        Rcpp::Shield<SEXP> wmean(w ? quillmere::allocate(REALSXP, p, sizeof(double)) : R_NilValue);
        Rcpp::Shield<SEXP> wsd(w ? quillmere::allocate(REALSXP, p, sizeof(double)) : R_NilValue);
        const quillmere::ColumnMoments out = {REAL(mean), REAL(sd), LOGICAL(constant),
                                              w ? REAL(wmean) : nullptr, w ? REAL(wsd) : nullptr};
        const auto poll = [] { quillmere::check_interrupt(); };
        if (x.sparse()) {
            quillmere::column_moments(*x.csc(), w, out, poll);
        } else {
            quillmere::column_moments(x.dense(), w, out, poll);
        }
        const Named items[5] = {{"mean", mean},
                                {"sd", sd},
                                {"constant", constant},
                                {"weighted_mean", wmean},
                                {"weighted_sd", wsd}};
        return quillmere::package(items, w ? 5 : 3);
    });
}

// Internal, behind the regression functions: a lasso (or elastic net, alpha
// < 1) path by the path engine (engine.h). x, y and q may be NULL:
// covariance mode needs q or x, residual mode x and y; ridge NULL (the
// ridge part's weights are the penalty) or p x K. cache is NULL or the "cache" element of an earlier result on
// the same x; the result carries the cache of this fit's columns of t(x) x,
// and `levels`, the number fitted (fewer than length(lambda) when the path
// ended early or on_level ended it; the levels after it hold the engine's
// filler, engine.h), and `reads`, what the fit read (gradient refreshes,
// columns, bytes: engine.h's Output::reads). control is a list: alpha, the early end (early,
// min_levels, devmax, fdev and null_loss, engine.h's PathEnd),
// report_interval, the seconds between two calls of on_level (0: after
// every level), and optionally lower and upper, the bounds on B
// (control_limits()).
SEXP R_engine_path(SEXP x_, SEXP y_, SEXP q_, SEXP r_, SEXP s_, SEXP penalty_, SEXP ridge_,
                   SEXP lambda_, SEXP start_, SEXP nscale_, SEXP scale_, SEXP tol_, SEXP maxit_,
                   SEXP mode_, SEXP cache_, SEXP on_level_, SEXP control_) {
    return run([&] {
        const quillmere::DesignOperand x(x_, "x", true);
        const std::unique_ptr<Operand> y(quillmere::optional_operand(y_)),
            q(quillmere::optional_operand(q_));
        const Operand r(r_), s(s_), penalty(penalty_);
        const std::unique_ptr<Operand> ridge(quillmere::optional_operand(ridge_));
        const quillmere::Vector lambda(lambda_);
        const std::unique_ptr<Operand> start(quillmere::optional_operand(start_));
        engine::Problem pb = {};
        pb.nscale = quillmere::scalar_double(nscale_, "nscale");
        pb.scale = quillmere::scalar_double(scale_, "scale");
        pb.tol = quillmere::scalar_double(tol_, "tol");
        pb.maxit = quillmere::scalar_int(maxit_, "maxit");
        pb.mode = quillmere::engine_mode(mode_);
        engine::GramCache* cache =
            quillmere::owned_object<engine::GramCache>(cache_, kGramTag, "cache");
        SEXP on_level = quillmere::optional_function(on_level_, "on_level");
        pb.end = quillmere::path_end(control_, "control");
        pb.end.null_loss = quillmere::scalar_double(
            quillmere::list_element(control_, "control", "null_loss"), "null_loss");
        const double interval = quillmere::scalar_double(
            quillmere::list_element(control_, "control", "report_interval"), "report_interval");
        pb.alpha = quillmere::control_alpha(control_, "control");

        pb.p = r.rows();
        pb.K = r.cols();
        quillmere::control_limits(control_, pb);
        quillmere::require(s.rows() == pb.K && s.cols() == pb.K, "'s' must be ncol(r) x ncol(r)");
        quillmere::require(penalty.rows() == pb.p && penalty.cols() == pb.K,
                           "'penalty' must be the shape of 'r'");
        quillmere::require(!ridge || (ridge->rows() == pb.p && ridge->cols() == pb.K),
                           "'ridge' must be NULL or the shape of 'r'");
        quillmere::require(!start || (start->rows() == pb.p && start->cols() == pb.K),
                           "'start' must be NULL or the shape of 'r'");
        quillmere::require(!x.given() || x.cols() == pb.p,
                           "'x' must be NULL or have nrow(r) columns");
        quillmere::require(!y || (x.given() && y->rows() == x.rows() && y->cols() == pb.K),
                           "'y' must be NULL or nrow(x) x ncol(r)");
        quillmere::require(!q || (q->rows() == pb.p && q->cols() == pb.p),
                           "'q' must be NULL or nrow(r) x nrow(r)");
        quillmere::require(pb.mode == engine::kCovariance ? (q || x.given()) : (x.given() && y),
                           "covariance mode needs 'q' or 'x', residual mode 'x' and 'y'");
        const bool gram = !q && pb.mode == engine::kCovariance;
        quillmere::require(!cache || (x.given() && cache->n() == x.rows() && cache->p() == pb.p),
                           "'cache' must belong to 'x'");
        quillmere::require(interval >= 0, "'report_interval' must be >= 0");

        pb.x = x.given() ? x.dense() : ConstMat{nullptr, 0, 0};
        pb.sparse = x.csc();
        pb.center = x.center();
        pb.y = y ? y->mat() : ConstMat{nullptr, 0, 0};
        pb.q = q ? q->mat().data : nullptr;
        pb.r = r.mat().data;
        pb.s = s.mat().data;
        pb.penalty = penalty.mat().data;
        pb.ridge = ridge ? ridge->mat().data : nullptr;
        pb.lambda = lambda.data();
        pb.nlambda = lambda.size();
        pb.start = start ? start->mat().data : nullptr;

        Rcpp::Shield<SEXP> kept(quillmere::keep_gram(gram, cache_, pb, &cache));
        const quillmere::PathOutputs po(control_, pb.p, pb.K, pb.nlambda);
        EngineMonitor monitor(on_level, pb.lambda, interval);
        const quillmere::index_t fitted = engine::fit_path(pb, cache, monitor, po.out());
        Rcpp::Shield<SEXP> beta(po.beta());
        Rcpp::Shield<SEXP> levels(quillmere::allocate(INTSXP, 1, sizeof(int)));
        INTEGER(levels)[0] = static_cast<int>(fitted);
        const Named items[10] = {{"beta", beta},
                                 {"niter", po.niter()},
                                 {"converged", po.converged()},
                                 {"objective", po.objective()},
                                 {"fit", po.fit()},
                                 {"nonzero", po.nonzero()},
                                 {"gradient", po.gradient()},
                                 {"cache", kept},
                                 {"levels", levels},
                                 {"reads", po.reads()}};
        return quillmere::package(items);
    });
}

// Internal, behind the exact routine's path (R/engine.R): whether a
// known-Omega path ends after its level l, of deviance ratio dev, the
// previous level's being previous; control as for R_engine_path.
SEXP R_path_ends(SEXP control_, SEXP l_, SEXP dev_, SEXP previous_) {
    return run([&] {
        const engine::PathEnd end = quillmere::path_end(control_, "control");
        const int l = quillmere::scalar_int(l_, "l");
        const double dev = quillmere::scalar_double(dev_, "dev");
        const double previous = quillmere::scalar_double(previous_, "previous");
        const bool ends = engine::path_ends(end, l, dev, previous);
        return quillmere::guarded([ends] { return Rf_ScalarLogical(ends ? 1 : 0); });
    });
}

// Internal, behind the regression functions: the joint estimate of B and
// Omega along a path (engine.h, fit_joint_path). x n x p and y n x K are
// the centred data (y is read in residual mode only), xty = t(x) y, yty =
// t(y) y, omega the starting Omega, ridge as for R_engine_path, start NULL
// or the starting B; control a list of the alternation's settings
// (lambda_omega, relative, df_correct, hold, thresh, round_thresh, maxit,
// alpha, rounds, omega_tol, omega_maxit, hold_share, early, min_levels,
// devmax, fdev).
// The result is R_engine_path's with the joint fit's own per-level values.
SEXP R_engine_joint(SEXP x_, SEXP y_, SEXP xty_, SEXP yty_, SEXP omega_, SEXP penalty_, SEXP ridge_,
                    SEXP lambda_, SEXP start_, SEXP mode_, SEXP cache_, SEXP on_level_,
                    SEXP control_) {
    return run([&] {
        const quillmere::DesignOperand x(x_, "x", false);
        const Operand y(y_), xty(xty_), yty(yty_), omega(omega_), penalty(penalty_);
        const std::unique_ptr<Operand> ridge(quillmere::optional_operand(ridge_));
        const quillmere::Vector lambda(lambda_);
        const std::unique_ptr<Operand> start(quillmere::optional_operand(start_));
        const engine::Mode mode = quillmere::engine_mode(mode_);
        engine::GramCache* cache =
            quillmere::owned_object<engine::GramCache>(cache_, kGramTag, "cache");
        SEXP on_level = quillmere::optional_function(on_level_, "on_level");
        auto number = [&](const char* name) {
            return quillmere::scalar_double(quillmere::list_element(control_, "control", name),
                                            name);
        };
        auto count = [&](const char* name) {
            return quillmere::scalar_int(quillmere::list_element(control_, "control", name), name);
        };
        engine::JointProblem jp = {};
        jp.lambda_omega = number("lambda_omega");
        jp.relative = count("relative") != 0;
        jp.df_correct = count("df_correct") != 0;
        jp.hold = count("hold") != 0;
        jp.thresh = number("thresh");
        jp.round_thresh = number("round_thresh");
        jp.rounds = count("rounds");
        jp.omega_tol = number("omega_tol");
        jp.omega_maxit = count("omega_maxit");
        jp.hold_share = number("hold_share");

        engine::Problem pb = {};
        pb.p = x.cols();
        pb.K = y.cols();
        quillmere::control_limits(control_, pb);
        pb.mode = mode;
        quillmere::require(y.rows() == x.rows(), "'y' must have nrow(x) rows");
        quillmere::require(xty.rows() == pb.p && xty.cols() == pb.K,
                           "'xty' must be ncol(x) x ncol(y)");
        quillmere::require(yty.rows() == pb.K && yty.cols() == pb.K,
                           "'yty' must be ncol(y) x ncol(y)");
        quillmere::require(omega.rows() == pb.K && omega.cols() == pb.K,
                           "'omega' must be ncol(y) x ncol(y)");
        quillmere::require(penalty.rows() == pb.p && penalty.cols() == pb.K,
                           "'penalty' must be ncol(x) x ncol(y)");
        quillmere::require(!ridge || (ridge->rows() == pb.p && ridge->cols() == pb.K),
                           "'ridge' must be NULL or ncol(x) x ncol(y)");
        quillmere::require(!start || (start->rows() == pb.p && start->cols() == pb.K),
                           "'start' must be NULL or ncol(x) x ncol(y)");
        quillmere::require(!jp.hold || lambda.size() == 1, "a held level is one level");
        quillmere::require(jp.lambda_omega >= 0 && jp.thresh > 0 && jp.round_thresh > 0 &&
                               jp.rounds > 0 && jp.omega_tol > 0 && jp.omega_maxit > 0 &&
                               x.rows() > 0,
                           "'control' holds an out-of-range setting");
        const bool gram = pb.mode == engine::kCovariance;
        quillmere::require(!cache || (cache->n() == x.rows() && cache->p() == pb.p),
                           "'cache' must belong to 'x'");
        pb.x = x.dense();
        pb.sparse = x.csc();
        pb.center = x.center();
        pb.y = y.mat();
        pb.s = omega.mat().data;
        pb.penalty = penalty.mat().data;
        pb.ridge = ridge ? ridge->mat().data : nullptr;
        pb.lambda = lambda.data();
        pb.nlambda = lambda.size();
        pb.start = start ? start->mat().data : nullptr;
        pb.nscale = static_cast<double>(x.rows());
        pb.scale = pb.nscale;
        pb.maxit = count("maxit");
        pb.alpha = quillmere::control_alpha(control_, "control");
        pb.end = quillmere::path_end(control_, "control");
        jp.xty = xty.mat().data;
        jp.yty = yty.mat().data;

        Rcpp::Shield<SEXP> kept(quillmere::keep_gram(gram, cache_, pb, &cache));
        const quillmere::index_t L = pb.nlambda;
        const quillmere::PathOutputs po(control_, pb.p, pb.K, L);
        Rcpp::Shield<SEXP> omegas(quillmere::allocate_array({pb.K, pb.K, L}));
        Rcpp::Shield<SEXP> rounds(quillmere::allocate(INTSXP, L, sizeof(int)));
        Rcpp::Shield<SEXP> round_limit(quillmere::allocate(LGLSXP, L, sizeof(int)));
        Rcpp::Shield<SEXP> omega_stop(quillmere::allocate(INTSXP, L, sizeof(int)));
        Rcpp::Shield<SEXP> loss(quillmere::allocate(REALSXP, L, sizeof(double)));
        Rcpp::Shield<SEXP> null_loss(quillmere::allocate(REALSXP, L, sizeof(double)));
        Rcpp::Shield<SEXP> joint(quillmere::allocate(REALSXP, L, sizeof(double)));
        Rcpp::Shield<SEXP> scale(quillmere::allocate(REALSXP, L, sizeof(double)));
        Rcpp::Shield<SEXP> held(quillmere::allocate(LGLSXP, L, sizeof(int)));
        const engine::JointOutput jout = {
            REAL(omegas),    INTEGER(rounds), LOGICAL(round_limit), INTEGER(omega_stop), REAL(loss),
            REAL(null_loss), REAL(joint),     REAL(scale),          LOGICAL(held)};
        EngineMonitor monitor(on_level, pb.lambda);
        const quillmere::index_t fitted =
            engine::fit_joint_path(pb, jp, cache, monitor, po.out(), jout);
        Rcpp::Shield<SEXP> beta(po.beta());
        Rcpp::Shield<SEXP> levels(quillmere::allocate(INTSXP, 1, sizeof(int)));
        INTEGER(levels)[0] = static_cast<int>(fitted);
        const Named items[17] = {{"beta", beta},
                                 {"omega", omegas},
                                 {"niter", po.niter()},
                                 {"converged", po.converged()},
                                 {"nonzero", po.nonzero()},
                                 {"rounds", rounds},
                                 {"round_limit", round_limit},
                                 {"omega_stop", omega_stop},
                                 {"loss", loss},
                                 {"null_loss", null_loss},
                                 {"objective", joint},
                                 {"scale", scale},
                                 {"held", held},
                                 {"gradient", po.gradient()},
                                 {"cache", kept},
                                 {"levels", levels},
                                 {"reads", po.reads()}};
        return quillmere::package(items);
    });
}

// Internal, for tests and benchmarks: the precision step (precision.h) at
// covariance s with penalty weights rho (both K x K), from start (K x K) or
// cold when it is NULL. With stop "no solution", omega, w, log_det and
// objective are NA.
SEXP R_precision_fit(SEXP s_, SEXP rho_, SEXP start_, SEXP tol_, SEXP maxit_) {
    return run([&] {
        const Operand s(s_), rho(rho_);
        const std::unique_ptr<Operand> start(quillmere::optional_operand(start_));
        precision::Problem pb = {};
        pb.tol = quillmere::scalar_double(tol_, "tol");
        pb.maxit = quillmere::scalar_int(maxit_, "maxit");
        pb.K = s.rows();
        quillmere::require(s.cols() == pb.K, "'s' must be square");
        quillmere::require(rho.rows() == pb.K && rho.cols() == pb.K,
                           "'rho' must be the shape of 's'");
        quillmere::require(!start || (start->rows() == pb.K && start->cols() == pb.K),
                           "'start' must be NULL or the shape of 's'");
        pb.s = s.mat().data;
        pb.rho = rho.mat().data;
        const quillmere::index_t kk = pb.K * pb.K;
        Rcpp::Shield<SEXP> omega(quillmere::allocate_matrix(pb.K, pb.K));
        Rcpp::Shield<SEXP> w(quillmere::allocate_matrix(pb.K, pb.K));
        if (start) std::copy(start->mat().data, start->mat().data + kk, REAL(omega));
        EngineMonitor monitor(R_NilValue, nullptr);
        const precision::Result res = precision::fit(pb, REAL(omega), REAL(w), !!start, monitor);
        const bool solved = res.stop != precision::kNoSolution;
        if (!solved) {
            std::fill(REAL(omega), REAL(omega) + kk, NA_REAL);
            std::fill(REAL(w), REAL(w) + kk, NA_REAL);
        }
        const quillmere::NamedScalar numbers[3] = {
            {"log_det", REALSXP, solved ? res.log_det : NA_REAL},
            {"objective", REALSXP, solved ? res.objective : NA_REAL},
            {"iterations", INTSXP, static_cast<double>(res.iterations)}};
        Rcpp::Shield<SEXP> scalars(quillmere::scalar_list(numbers, 3));
        const char* const stops[3] = {"converged", "maxit", "no solution"};
        const char* verdict = stops[res.stop];
        Rcpp::Shield<SEXP> stop(quillmere::guarded([verdict] { return Rf_mkString(verdict); }));
        const Named items[6] = {{"omega", omega},
                                {"w", w},
                                {"log_det", VECTOR_ELT(scalars, 0)},
                                {"objective", VECTOR_ELT(scalars, 1)},
                                {"iterations", VECTOR_ELT(scalars, 2)},
                                {"stop", stop}};
        return quillmere::package(items);
    });
}

}  // extern "C"
