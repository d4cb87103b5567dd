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
#include <vector>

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

const char* const kGramTag = "quillmere_gram_cache";

// ---- Intake: a fit's three lists ------------------------------------------
//
// Each fit takes three lists, each read once here into the engine's
// Problem (and JointProblem): `data`, what the path is fitted to; `problem`,
// the penalty, the levels, the start and the bounds; `control`, the
// tolerances, the mode, the early end and the reports.

// The early end of a default path from the control list: its elements
// early, min_levels, devmax and fdev (engine.h).
engine::PathEnd path_end(const ListOperand& control) {
    engine::PathEnd end = {};
    end.early = control.flag("early");
    end.min_levels = control.whole("min_levels");
    end.devmax = control.number("devmax");
    end.fdev = control.number("fdev");
    return end;
}

// The bounds on B in the problem list, optional elements lower and upper
// (given together, p x K each in the problem's units, lower <= 0 <= upper
// so that B = 0 is within them), set in pb (absent: none).
void problem_limits(const ListOperand& problem, engine::Problem& pb) {
    const SEXP lower = problem.optional("lower");
    const SEXP upper = problem.optional("upper");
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

// One fit's inputs: the engine's problem, the Gram cache it was given (the
// object, or null, and the element itself, handed back), whether the fit
// needs one, its reports and the form of B in its result.
struct FitIntake {
    engine::Problem pb;
    CscDesign csc;  // the sparse design pb.sparse points to
    engine::GramCache* cache;
    SEXP given_cache;
    bool gram;
    SEXP on_level;
    double interval;  // seconds between two reports (0: after every level)
    bool sparse_beta;
};

// The design's compressed columns, if it has them, kept in `in` for its
// problem (the intake's objects go when it returns; the arrays they view
// stay).
void set_sparse(const DesignOperand& x, FitIntake& in) {
    if (x.csc() == nullptr) return;
    in.csc = *x.csc();
    in.pb.sparse = &in.csc;
}

// What both fits read alike, for a p x K B (pb.p and pb.K set) on a design
// of n rows (none: n < 0): of the problem its penalty, ridge (NULL: the
// penalty), lambda, start (NULL: zeros), alpha and bounds; of the control
// its maxit, mode, early end, on_level and sparse_beta (absent: FALSE); of
// the data its cache, which must belong to the design.
void read_fit(const ListOperand& data, const ListOperand& problem, const ListOperand& control,
              index_t n, FitIntake& in) {
    engine::Problem& pb = in.pb;
    const Operand penalty = problem.matrix("penalty");
    require(penalty.rows() == pb.p && penalty.cols() == pb.K, "'penalty' must be p x K");
    pb.penalty = penalty.mat().data;
    pb.ridge = problem.optional_matrix("ridge", pb.p, pb.K, "'ridge' must be NULL or p x K");
    const Vector lambda(problem.element("lambda"));
    pb.lambda = lambda.data();
    pb.nlambda = lambda.size();
    pb.start = problem.optional_matrix("start", pb.p, pb.K, "'start' must be NULL or p x K");
    pb.alpha = problem.number("alpha");
    require(pb.alpha >= 0 && pb.alpha <= 1, "'alpha' must be in [0, 1]");
    problem_limits(problem, pb);

    pb.maxit = control.whole("maxit");
    const int mode = control.whole("mode");
    require(mode == engine::kCovariance || mode == engine::kResidual,
            "'mode' must be 0 (covariance) or 1 (residual)");
    pb.mode = static_cast<engine::Mode>(mode);
    pb.end = path_end(control);
    in.on_level = control.function("on_level");
    in.sparse_beta = control.optional_flag("sparse_beta");

    in.given_cache = data.element("cache");
    in.cache = owned_object<engine::GramCache>(in.given_cache, kGramTag, "cache");
    require(!in.cache || (n >= 0 && in.cache->n() == n && in.cache->p() == pb.p),
            "'cache' must belong to 'x'");
}

// The known-Omega path's inputs. data: x (NULL, or a design: DesignOperand),
// y (NULL or n x K), q (NULL or p x p), r (p x K), s (K x K) and cache;
// problem: as read_fit, and nscale and scale; control: as read_fit, and
// tol, null_loss (the early end's) and report_interval.
void path_intake(SEXP data_, SEXP problem_, SEXP control_, FitIntake& in) {
    const ListOperand data(data_, "data"), problem(problem_, "problem"),
        control(control_, "control");
    engine::Problem& pb = in.pb;
    const Operand r = data.matrix("r"), s = data.matrix("s");
    pb.p = r.rows();
    pb.K = r.cols();
    require(s.rows() == pb.K && s.cols() == pb.K, "'s' must be ncol(r) x ncol(r)");
    const DesignOperand x = data.design("x", true);
    require(!x.given() || x.cols() == pb.p, "'x' must be NULL or have nrow(r) columns");
    const SEXP y = data.element("y");
    if (y != R_NilValue) {
        const Operand ym(y);
        require(x.given() && ym.rows() == x.rows() && ym.cols() == pb.K,
                "'y' must be NULL or nrow(x) x ncol(r)");
        pb.y = ym.mat();
    }
    pb.q = data.optional_matrix("q", pb.p, pb.p, "'q' must be NULL or nrow(r) x nrow(r)");
    read_fit(data, problem, control, x.given() ? x.rows() : -1, in);
    require(pb.mode == engine::kCovariance ? (pb.q || x.given()) : (x.given() && y != R_NilValue),
            "covariance mode needs 'q' or 'x', residual mode 'x' and 'y'");
    in.gram = !pb.q && pb.mode == engine::kCovariance;
    pb.x = x.given() ? x.dense() : ConstMat{nullptr, 0, 0};
    set_sparse(x, in);
    pb.center = x.center();
    pb.r = r.mat().data;
    pb.s = s.mat().data;
    pb.nscale = problem.number("nscale");
    pb.scale = problem.number("scale");
    pb.tol = control.number("tol");
    pb.end.null_loss = control.number("null_loss");
    in.interval = control.number("report_interval");
    require(in.interval >= 0, "'report_interval' must be >= 0");
}

// The joint fit's inputs as a path's, and its own settings.
struct JointIntake {
    FitIntake fit;
    engine::JointProblem jp;
};

// The joint fit's inputs. data: x (a design, the centred data), y (n x K,
// read in residual mode only), xty = t(x) y, yty = t(y) y and cache;
// problem: as read_fit, and omega (the starting Omega), lambda_omega,
// relative, df_correct and hold; control: as read_fit, and thresh,
// round_thresh, rounds, omega_tol, omega_maxit and hold_share (engine.h's
// JointProblem).
void joint_intake(SEXP data_, SEXP problem_, SEXP control_, JointIntake& in) {
    const ListOperand data(data_, "data"), problem(problem_, "problem"),
        control(control_, "control");
    engine::Problem& pb = in.fit.pb;
    engine::JointProblem& jp = in.jp;
    const DesignOperand x = data.design("x", false);
    const Operand y = data.matrix("y"), xty = data.matrix("xty"), yty = data.matrix("yty");
    pb.p = x.cols();
    pb.K = y.cols();
    require(y.rows() == x.rows(), "'y' must have nrow(x) rows");
    require(xty.rows() == pb.p && xty.cols() == pb.K, "'xty' must be ncol(x) x ncol(y)");
    require(yty.rows() == pb.K && yty.cols() == pb.K, "'yty' must be ncol(y) x ncol(y)");
    const Operand omega = problem.matrix("omega");
    require(omega.rows() == pb.K && omega.cols() == pb.K, "'omega' must be ncol(y) x ncol(y)");
    read_fit(data, problem, control, x.rows(), in.fit);
    jp.lambda_omega = problem.number("lambda_omega");
    jp.relative = problem.flag("relative");
    jp.df_correct = problem.flag("df_correct");
    jp.hold = problem.flag("hold");
    jp.thresh = control.number("thresh");
    jp.round_thresh = control.number("round_thresh");
    jp.rounds = control.whole("rounds");
    jp.omega_tol = control.number("omega_tol");
    jp.omega_maxit = control.whole("omega_maxit");
    jp.hold_share = control.number("hold_share");
    require(!jp.hold || pb.nlambda == 1, "a held level is one level");
    require(jp.lambda_omega >= 0 && jp.thresh > 0 && jp.round_thresh > 0 && jp.rounds > 0 &&
                jp.omega_tol > 0 && jp.omega_maxit > 0 && x.rows() > 0,
            "'control' holds an out-of-range setting");
    in.fit.gram = pb.mode == engine::kCovariance;
    pb.x = x.dense();
    set_sparse(x, in.fit);
    pb.center = x.center();
    pb.y = y.mat();
    pb.s = omega.mat().data;
    pb.nscale = static_cast<double>(x.rows());
    pb.scale = pb.nscale;
    jp.xty = xty.mat().data;
    jp.yty = yty.mat().data;
}

// ---- Results ---------------------------------------------------------------

// The per-level outputs both fits share (engine::Output), allocated for
// `levels` levels of a p x K B, and B as R gets it: a p x K x levels array,
// or, with sparse_beta, the fitted levels in sparse columns, list(p, i, x),
// the slots of a p x (K levels) "dgCMatrix" (engine.h's SparseLevels). Each
// object is held until this one goes.
class PathOutputs {
public:
    PathOutputs(bool sparse_beta, index_t p, index_t K, index_t levels)
        : sparse_(sparse_beta),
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

    // The known-Omega path's result after `fitted` levels, with the Gram
    // cache `cache` (R_NilValue: none).
    SEXP package_path(SEXP cache, index_t fitted) const {
        Rcpp::Shield<SEXP> beta(this->beta());
        Rcpp::Shield<SEXP> levels(count(fitted));
        const Named items[10] = {{"beta", beta},
                                 {"niter", niter_},
                                 {"converged", converged_},
                                 {"objective", objective_},
                                 {"fit", fit_},
                                 {"nonzero", nonzero_},
                                 {"gradient", gradient_},
                                 {"cache", cache},
                                 {"levels", levels},
                                 {"reads", reads_}};
        return package(items);
    }

    // B after the fit (a new object for sparse levels: the caller holds it).
    SEXP beta() const { return sparse_ ? sparse_levels() : SEXP(beta_); }
    SEXP niter() const { return niter_; }
    SEXP converged() const { return converged_; }
    SEXP nonzero() const { return nonzero_; }
    SEXP gradient() const { return gradient_; }
    // (gradient refreshes, columns read, bytes read): engine.h's Output::reads
    SEXP reads() const { return reads_; }

    // The number of levels fitted, as R's integer (unprotected).
    static SEXP count(index_t fitted) {
        const SEXP levels = allocate(INTSXP, 1, sizeof(int));
        INTEGER(levels)[0] = static_cast<int>(fitted);
        return levels;
    }

private:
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

// The joint fit's own per-level outputs (engine::JointOutput) for `levels`
// levels of a K x K Omega, held until this object goes.
class JointOutputs {
public:
    JointOutputs(index_t K, index_t levels)
        : omega_(allocate_array({K, K, levels})),
          rounds_(allocate(INTSXP, levels, sizeof(int))),
          round_limit_(allocate(LGLSXP, levels, sizeof(int))),
          omega_stop_(allocate(INTSXP, levels, sizeof(int))),
          loss_(allocate(REALSXP, levels, sizeof(double))),
          null_loss_(allocate(REALSXP, levels, sizeof(double))),
          joint_(allocate(REALSXP, levels, sizeof(double))),
          scale_(allocate(REALSXP, levels, sizeof(double))),
          held_(allocate(LGLSXP, levels, sizeof(int))),
          penalty_scale_(allocate(REALSXP, levels, sizeof(double))),
          out_{REAL(omega_),   INTEGER(rounds_),    LOGICAL(round_limit_), INTEGER(omega_stop_),
               REAL(loss_),    REAL(null_loss_),    REAL(joint_),          REAL(scale_),
               LOGICAL(held_), REAL(penalty_scale_)} {}

    const engine::JointOutput& out() const { return out_; }

    // The joint fit's result after `fitted` levels: po's outputs (the B
    // steps') with these, and the Gram cache `cache` (R_NilValue: none).
    SEXP package_joint(const PathOutputs& po, SEXP cache, index_t fitted) const {
        Rcpp::Shield<SEXP> beta(po.beta());
        Rcpp::Shield<SEXP> levels(PathOutputs::count(fitted));
        const Named items[18] = {{"beta", beta},
                                 {"omega", omega_},
                                 {"niter", po.niter()},
                                 {"converged", po.converged()},
                                 {"nonzero", po.nonzero()},
                                 {"rounds", rounds_},
                                 {"round_limit", round_limit_},
                                 {"omega_stop", omega_stop_},
                                 {"loss", loss_},
                                 {"null_loss", null_loss_},
                                 {"objective", joint_},
                                 {"scale", scale_},
                                 {"held", held_},
                                 {"penalty_scale", penalty_scale_},
                                 {"gradient", po.gradient()},
                                 {"cache", cache},
                                 {"levels", levels},
                                 {"reads", po.reads()}};
        return package(items);
    }

private:
    Rcpp::Shield<SEXP> omega_, rounds_, round_limit_, omega_stop_, loss_, null_loss_, joint_,
        scale_, held_, penalty_scale_;
    const engine::JointOutput out_;
};

// The Gram cache a fit uses and hands back: the one it was given, or a new
// one owned by the returned pointer (unprotected), set in in.cache;
// R_NilValue when the fit needs none.
SEXP keep_gram(FitIntake& in) {
    if (!in.gram) return R_NilValue;
    if (in.cache) return in.given_cache;
    std::unique_ptr<engine::GramCache> fresh(new engine::GramCache(in.pb.x.rows, in.pb.p));
    in.cache = fresh.get();
    return owned_pointer(std::move(fresh), kGramTag);
}

// One line of an X-macro list of codes (name, code, the name R gives it,
// ...) as the element of a list of named codes (scalar_list).
#define QM_CODE_ITEM(name, code, label, ...) {label, INTSXP, code},

template <int K>
SEXP code_list(const NamedScalar (&items)[K]) {
    return scalar_list(items, K);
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
// < 1) path by the path engine (engine.h), from three lists (path_intake()):
// data, list(x, y, q, r, s, cache), where x, y and q may be NULL (covariance
// mode needs q or x, residual mode x and y) and cache is NULL or the "cache"
// element of an earlier result on the same x; problem, list(penalty, ridge,
// lambda, start, nscale, scale, alpha, and optionally lower and upper, the
// bounds on B), ridge NULL (the ridge part's weights are the penalty) or p
// x K; control, list(tol, maxit, mode, early, min_levels, devmax, fdev,
// null_loss (engine.h's PathEnd), report_interval, the seconds between two
// calls of on_level (0: after every level), on_level, and optionally
// sparse_beta). The result carries the cache of this fit's columns of t(x)
// x, and `levels`, the number fitted (fewer than length(lambda) when the
// path ended early or on_level ended it; the levels after it hold the
// engine's filler, engine.h), and `reads`, what the fit read (gradient
// refreshes, columns, bytes: engine.h's Output::reads).
SEXP R_engine_path(SEXP data_, SEXP problem_, SEXP control_) {
    return run([&] {
        quillmere::FitIntake in = {};
        quillmere::path_intake(data_, problem_, control_, in);
        Rcpp::Shield<SEXP> kept(quillmere::keep_gram(in));
        const quillmere::PathOutputs po(in.sparse_beta, in.pb.p, in.pb.K, in.pb.nlambda);
        EngineMonitor monitor(in.on_level, in.pb.lambda, in.interval);
        const quillmere::index_t fitted = engine::fit_path(in.pb, in.cache, monitor, po.out());
        return po.package_path(kept, fitted);
    });
}

// Internal, behind the exact routine's path (R/path.R): whether a
// known-Omega path ends after its level l, of deviance ratio dev, the
// previous level's being previous; control as for R_engine_path.
SEXP R_path_ends(SEXP control_, SEXP l_, SEXP dev_, SEXP previous_) {
    return run([&] {
        const engine::PathEnd end =
            quillmere::path_end(quillmere::ListOperand(control_, "control"));
        const int l = quillmere::scalar_int(l_, "l");
        const double dev = quillmere::scalar_double(dev_, "dev");
        const double previous = quillmere::scalar_double(previous_, "previous");
        const bool ends = engine::path_ends(end, l, dev, previous);
        return quillmere::guarded([ends] { return Rf_ScalarLogical(ends ? 1 : 0); });
    });
}

// Internal, behind the regression functions: the joint estimate of B and
// Omega along a path (engine.h, fit_joint_path), from three lists
// (joint_intake()): data, list(x, y, xty, yty, cache), x n x p and y n x K
// the centred data (y is read in residual mode only), xty = t(x) y, yty =
// t(y) y; problem, R_engine_path's but nscale and scale, with omega (the
// starting Omega), lambda_omega, relative, df_correct and hold; control,
// R_engine_path's but tol, null_loss and report_interval, with the
// alternation's thresh, round_thresh, rounds, omega_tol, omega_maxit and
// hold_share. The result is R_engine_path's with the joint fit's own
// per-level values.
SEXP R_engine_joint(SEXP data_, SEXP problem_, SEXP control_) {
    return run([&] {
        quillmere::JointIntake in = {};
        quillmere::joint_intake(data_, problem_, control_, in);
        Rcpp::Shield<SEXP> kept(quillmere::keep_gram(in.fit));
        const engine::Problem& pb = in.fit.pb;
        const quillmere::PathOutputs po(in.fit.sparse_beta, pb.p, pb.K, pb.nlambda);
        const quillmere::JointOutputs jo(pb.K, pb.nlambda);
        EngineMonitor monitor(in.fit.on_level, pb.lambda);
        const quillmere::index_t fitted =
            engine::fit_joint_path(pb, in.jp, in.fit.cache, monitor, po.out(), jo.out());
        return jo.package_joint(po, kept, fitted);
    });
}

// Internal, behind the regression functions: columns `cols` (1-based) of
// t(x) x for a design x (a matrix, a centred dense design or a sparse one:
// DesignOperand), p x length(cols), as the path engine's Gram cache
// computes them (gram.h).
SEXP R_gram_columns(SEXP x_, SEXP cols_) {
    return run([&] {
        const quillmere::DesignOperand x(x_, "x", false);
        const quillmere::index_t p = x.cols();
        quillmere::require(TYPEOF(cols_) == INTSXP, "'cols' must be integer");
        const quillmere::index_t m = XLENGTH(cols_);
        std::vector<quillmere::index_t> ks(m);
        for (quillmere::index_t c = 0; c < m; ++c) {
            const int k = INTEGER_ELT(cols_, c);
            quillmere::require(k != NA_INTEGER && k >= 1 && k <= p,
                               "'cols' must hold column numbers in [1, ncol(x)]");
            ks[c] = k - 1;
        }
        std::unique_ptr<engine::SparseDesign> sparse;
        if (x.csc()) sparse.reset(new engine::SparseDesign(*x.csc()));
        const engine::Design design = {x.dense(), sparse.get(), x.center()};
        Rcpp::Shield<SEXP> out(quillmere::allocate_matrix(p, m));
        EngineMonitor monitor(R_NilValue, nullptr);
        engine::Meter meter(monitor);
        engine::gram_columns(design, ks.data(), m, REAL(out), meter);
        return SEXP(out);
    });
}

// Internal: the codes of the library's enumerations that R reads, each a
// list of named integer codes: mode (the engine's, engine.h), omega_stop (the
// precision step's stops, as the joint fit reports them per level,
// precision.h) and failure (the failures R answers, failure.h).
SEXP R_native_codes() {
    return run([&] {
        const quillmere::NamedScalar modes[] = {QM_ENGINE_MODES(QM_CODE_ITEM)};
        const quillmere::NamedScalar stops[] = {QM_PRECISION_STOPS(QM_CODE_ITEM)};
        const quillmere::NamedScalar failures[] = {QM_FAILURES(QM_CODE_ITEM)};
        Rcpp::Shield<SEXP> mode(quillmere::code_list(modes));
        Rcpp::Shield<SEXP> omega_stop(quillmere::code_list(stops));
        Rcpp::Shield<SEXP> failure(quillmere::code_list(failures));
        const Named items[3] = {{"mode", mode}, {"omega_stop", omega_stop}, {"failure", failure}};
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
        const char* verdict = "";
#define QM_STOP_NAME(name, code, label) \
    if (res.stop == precision::name) verdict = label;
        QM_PRECISION_STOPS(QM_STOP_NAME)
#undef QM_STOP_NAME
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
