// The joint fit of B and Omega (engine.h): the alternation of the path
// engine's B steps (path_fit.h) with the precision step's Omega steps,
// level by level, compiled once per build as the engine is.
#include "engine.h"
#include "failure.h"
#include "fits.h"
#include "gram.h"
#include "precision.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "kernel_prelude.h"

QM_WIDE_BEGIN

#include "eigen_config.h"

#include <Eigen/Cholesky>

#include "path_fit.h"

namespace quillmere {
namespace engine {
namespace QM_KERNEL_NS {
namespace {

// The alternation of the joint fit (engine.h).
class JointFit {
public:
    JointFit(const Problem& pb, const JointProblem& jp, GramCache* cache, Meter& meter)
        : pb_(pb),
          jp_(jp),
          K_(pb.K),
          KK_(pb.K * pb.K),
          n_(static_cast<double>(pb.nscale)),
          path_(pb, cache, meter),
          omega_(pb.s, pb.s + KK_),
          see_(KK_),
          see_start_(KK_),
          scov_(KK_),
          rho_(KK_, 0.0),
          cand_(KK_),
          wcand_(KK_),
          winv_(KK_) {}

    index_t run(const Output& out, const JointOutput& jout);

private:
    // One level's fit: its last B step (passes summed over the level's B
    // steps), its rounds, the last Omega step's stop, and whether the
    // alternation ended by its rule.
    struct LevelFit {
        Level lv;
        int rounds = 0;
        int stop = -1;
        bool done = false;
        double J = 0;  // J at the level's pair
    };

    double trace_omega(const double* a, const double* omega) const {
        double t = 0;
        for (index_t i = 0; i < KK_; ++i) t += a[i] * omega[i];
        return t;
    }
    // sum over j != k of rho[j, k] |Omega[j, k]|
    double omega_penalty(const double* omega) const {
        double pen = 0;
        for (index_t j = 0; j < K_; ++j) {
            for (index_t k = 0; k < K_; ++k) {
                if (j != k) pen += rho_[k + j * K_] * std::fabs(omega[k + j * K_]);
            }
        }
        return pen;
    }
    // The B step's multiple of a level under an Omega of log determinant
    // log_det: (det Omega / det Omega_0)^(1 / K), Omega_0 the start's. The
    // penalty on B grows with Omega's scale as the loss does, so that a
    // level weighs B against the loss alike wherever Omega's scale has moved.
    // Without responses Omega is empty, its determinant 1 as the start's:
    // the scale is 1.
    double penalty_scale(double log_det) const {
        if (K_ == 0) return 1;
        return std::exp((log_det - log_det_start_) / static_cast<double>(K_));
    }
    // J at the current B with Omega at its best multiple a Omega: with
    // L = tr(S_E Omega) / 2 + penalty + pen(Omega) / (2 c), penalty the
    // penalty term at Omega, a = K / (2 c L) and
    // J = (K (1 + log(2 c L / K)) - log det Omega) / (2 c). A fit that is
    // exact and unpenalised (L = 0) leaves J unbounded below in Omega's
    // scale; J is then taken at Omega itself.
    double joint_value(double penalty, const double* omega, double log_det) const {
        const double L =
            trace_omega(see_.data(), omega) / (2 * n_) + penalty + omega_penalty(omega) / (2 * c_);
        if (!(L > 0)) return L - log_det / (2 * c_);
        const double k = static_cast<double>(K_);
        return (k * (1 + std::log(2 * c_ * L / k)) - log_det) / (2 * c_);
    }
    void level_problem();
    void count_df(double* mean, index_t* most) const;
    bool saturated() const;
    LevelFit fit_level(double level, double previous);
    double write_level(index_t l, const LevelFit& f, const Output& out,
                       const JointOutput& jout) const;
    bool level_ends_path(const LevelFit& f, double dev) const;
    void fill_unreached_joint(index_t l, const JointOutput& jout) const;

    const Problem& pb_;
    const JointProblem& jp_;
    const index_t K_, KK_;
    const double n_;
    PathFit path_;
    std::vector<double> omega_;  // Omega, the graphical lasso's estimate at the scale it gives
    double log_det_ = 0;
    double log_det_start_ = 0;          // the start's log det Omega
    std::vector<double> see_;           // t(E) E at the current B
    std::vector<double> see_start_;     // t(E) E at the level's start
    std::vector<double> scov_;          // c S_E, the Omega step's covariance
    std::vector<double> rho_;           // the level's weights on Omega
    std::vector<double> cand_, wcand_;  // an Omega step's estimate and its inverse
    std::vector<double> winv_;          // Omega's inverse, once an Omega step has given it
    precision::Workspace omega_work_;   // the Omega steps' matrices, from one to the next
    bool have_inverse_ = false;
    double c_ = 1;
    bool held_ = false;  // Omega held for the rest of the path
};

// The mean number of non-zero coefficients per response of the current B,
// and the largest number in one response.
void JointFit::count_df(double* mean, index_t* most) const {
    const std::vector<double>& B = path_.beta();
    const index_t p = pb_.p;
    index_t all = 0, top = 0;
    for (index_t j = 0; j < K_; ++j) {
        index_t in = 0;
        for (index_t k = 0; k < p; ++k) in += B[k + j * p] != 0;
        all += in;
        top = std::max(top, in);
    }
    *mean = static_cast<double>(all) / K_;
    *most = top;
}

// Whether Omega is to be held from now on: a response's coefficients take
// a share of the observations (the residuals then say too little of the
// errors' covariance), or fewer than one residual degree of freedom is left.
bool JointFit::saturated() const {
    double df;
    index_t most;
    count_df(&df, &most);
    return static_cast<double>(most) >= jp_.hold_share * n_ || n_ - df < 1;
}

// The level's c and rho, from its starting residuals (see_ is current).
void JointFit::level_problem() {
    c_ = 1;
    if (jp_.df_correct) {
        double df;
        index_t most;
        count_df(&df, &most);
        // the residuals keep at least one degree of freedom
        c_ = n_ / std::max(1.0, n_ - df);
    }
    for (index_t j = 0; j < K_; ++j) {
        for (index_t k = 0; k < K_; ++k) {
            const double sd =
                jp_.relative ? c_ * std::sqrt(see_[j + j * K_] * see_[k + k * K_]) / n_ : 1.0;
            rho_[k + j * K_] = j == k ? 0.0 : jp_.lambda_omega * sd;
        }
    }
}

// A level's alternation: a B step from the previous level's pair, then
// rounds of an Omega step and a B step while a round lowers J enough. The B
// steps fit the level times penalty_scale() of the current Omega, the
// previous level's times that of the level's starting Omega.
JointFit::LevelFit JointFit::fit_level(double level, double previous) {
    LevelFit f;
    have_inverse_ = false;
    path_.residual_crossprod(jp_.yty, see_.data());
    std::copy(see_.begin(), see_.end(), see_start_.begin());
    level_problem();
    held_ = held_ || saturated();
    double scale = penalty_scale(log_det_);
    path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
    f.lv = path_.step(level * scale, previous * scale);
    int passes = f.lv.passes;
    path_.residual_crossprod(jp_.yty, see_.data());
    // the penalty term of J per unit of penalty_scale(), for the Omega steps
    double unit = f.lv.penalty / n_ / scale;
    double J = joint_value(f.lv.penalty / n_, omega_.data(), log_det_);
    // with Omega held a level is one B step
    f.done = held_;
    while (!f.done && f.rounds < jp_.rounds) {
        if (saturated()) {
            held_ = f.done = true;
            break;
        }
        ++f.rounds;
        const double J0 = J;
        for (index_t i = 0; i < KK_; ++i) scov_[i] = c_ * see_[i] / n_;
        std::copy(omega_.begin(), omega_.end(), cand_.begin());
        if (have_inverse_) std::copy(winv_.begin(), winv_.end(), wcand_.begin());
        // within a level each Omega step continues from the last one's
        // inverse as its updates left it; a level's first starts afresh.
        // The graphical lasso on c S_E gives the shape of J's Omega; its
        // best multiple is in joint_value().
        const precision::Problem op = {
            K_, scov_.data(), rho_.data(), jp_.omega_tol, jp_.omega_maxit, false};
        const precision::Result res =
            precision::fit(op, cand_.data(), wcand_.data(), true, path_.meter().monitor(),
                           have_inverse_ ? &log_det_ : nullptr, &omega_work_);
        f.stop = res.stop;
        if (res.stop == precision::kNoSolution) {
            f.done = true;
            break;
        }
        // Omega met its conditions at this B already (up to its best
        // scale): after the B step that follows, so does the pair
        const bool settled = res.stop == precision::kConverged && res.iterations == 0;
        const double J_O =
            joint_value(unit * penalty_scale(res.log_det), cand_.data(), res.log_det);
        // an Omega step that does not lower J (rounding, or a step cut
        // short by its bound) ends the level
        if (!(J_O < J)) {
            f.done = true;
            break;
        }
        omega_.swap(cand_);
        winv_.swap(wcand_);
        have_inverse_ = true;
        log_det_ = res.log_det;
        scale = penalty_scale(log_det_);
        path_.set_omega(omega_.data());
        path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
        f.lv = path_.step(level * scale, level * scale, true);
        passes += f.lv.passes;
        path_.residual_crossprod(jp_.yty, see_.data());
        unit = f.lv.penalty / n_ / scale;
        J = joint_value(f.lv.penalty / n_, omega_.data(), log_det_);
        if (settled ||
            !(J0 - J > jp_.round_thresh * trace_omega(jp_.yty, omega_.data()) / (2 * n_))) {
            f.done = true;
        }
    }
    f.lv.passes = passes;
    f.J = J;
    return f;
}

// Writes level l's B, Omega and numbers; returns its deviance ratio under
// its own Omega.
double JointFit::write_level(index_t l, const LevelFit& f, const Output& out,
                             const JointOutput& jout) const {
    path_.write(l, f.lv, out);
    std::copy(omega_.begin(), omega_.end(), jout.omega + l * KK_);
    const double loss = trace_omega(see_.data(), omega_.data()) / n_;
    const double null_loss = trace_omega(jp_.yty, omega_.data()) / n_;
    jout.rounds[l] = f.rounds;
    jout.round_limit[l] = f.done ? 0 : 1;
    jout.omega_stop[l] = f.stop;
    jout.loss[l] = loss;
    jout.null_loss[l] = null_loss;
    jout.joint[l] = f.J;
    jout.scale[l] = c_;
    jout.held[l] = held_ ? 1 : 0;
    jout.penalty_scale[l] = penalty_scale(log_det_);
    return 1 - loss / null_loss;
}

// The early end of a default path after a level of deviance ratio dev,
// judged under the level's own Omega (its deviance ratio can fall when
// Omega moves): saturated, no residual degree of freedom left, or the fit's
// change from the previous level's residuals a negligible share of it. That
// change is read only where the B steps resolve it. On nearly collinear
// predictors the coordinate steps after a small change of level are each
// below the tolerance although the level's solution lies well away (the
// step stalls while the cross-validated error still falls), and the levels
// after it, further from where the state rests, move again. So the change
// is not read from a level whose B steps moved only in their first sweep (at
// most three passes: that sweep, one of the non-zero coefficients and one
// of the working set), nor where fdev of the ratio is within what the
// tolerance may leave undone: a step stops once no coefficient's move
// lowers the loss by more than 2 thresh of the null loss, up to that much
// per non-zero coefficient.
bool JointFit::level_ends_path(const LevelFit& f, double dev) const {
    const double null_loss = trace_omega(jp_.yty, omega_.data()) / n_;
    const double dev_before = 1 - trace_omega(see_start_.data(), omega_.data()) / n_ / null_loss;
    double df;
    index_t most;
    count_df(&df, &most);
    const bool resolved =
        f.lv.passes > 3 && pb_.end.fdev * dev > 2 * jp_.thresh * static_cast<double>(f.lv.nonzero);
    return dev > pb_.end.devmax || n_ - df < 1 ||
           (resolved && std::fabs(dev - dev_before) < pb_.end.fdev * dev);
}

// The joint outputs of the levels from l on, not reached.
void JointFit::fill_unreached_joint(index_t l, const JointOutput& jout) const {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(jout.omega + l * KK_, jout.omega + pb_.nlambda * KK_, 0.0);
    std::fill(jout.rounds + l, jout.rounds + pb_.nlambda, 0);
    std::fill(jout.round_limit + l, jout.round_limit + pb_.nlambda, 0);
    std::fill(jout.omega_stop + l, jout.omega_stop + pb_.nlambda, -1);
    std::fill(jout.held + l, jout.held + pb_.nlambda, 0);
    for (double* v : {jout.loss, jout.null_loss, jout.joint, jout.scale, jout.penalty_scale}) {
        std::fill(v + l, v + pb_.nlambda, nan);
    }
}

index_t JointFit::run(const Output& out, const JointOutput& jout) {
    // Omega's log determinant at the start, from its Cholesky factor
    {
        const ConstMatMap O(omega_.data(), K_, K_);
        Eigen::LLT<Eigen::MatrixXd> chol(O);
        log_det_ = 2 * chol.matrixLLT().diagonal().array().log().sum();
        log_det_start_ = log_det_;
    }
    path_.set_hold(jp_.hold);
    path_.start_joint(jp_.xty);
    index_t l = 0;
    while (l < pb_.nlambda) {
        const double level = jp_.hold ? 0.0 : pb_.lambda[l];
        const double previous = l > 0 && !jp_.hold ? pb_.lambda[l - 1] : level;
        const LevelFit f = fit_level(level, previous);
        const double dev = write_level(l, f, out, jout);
        const bool go_on = path_.meter().monitor().level_done(l, f.lv.nonzero, f.lv.passes,
                                                              f.lv.converged && f.done, dev);
        ++l;
        if (!go_on) break;
        if (pb_.end.early && l >= pb_.end.min_levels && level_ends_path(f, dev)) break;
    }
    fill_unreached(l, pb_.nlambda, pb_.p * pb_.K, out);
    if (out.gradient != nullptr)
        std::copy(path_.gradient().begin(), path_.gradient().end(), out.gradient);
    path_.report_reads(out);
    fill_unreached_joint(l, jout);
    return l;
}
}  // namespace

index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,
                       Monitor& monitor, const Output& out, const JointOutput& jout) {
    require_definite(problem.s, problem.K);
    std::unique_ptr<GramCache> own;
    if (problem.mode != kCovariance) cache = nullptr;
    if (problem.mode == kCovariance && cache == nullptr) {
        own.reset(new GramCache(problem.x.rows, problem.p));
        cache = own.get();
    }
    Meter meter(monitor);
    JointFit fit(problem, joint, cache, meter);
    return fit.run(out, jout);
}

}  // namespace QM_KERNEL_NS
}  // namespace engine
}  // namespace quillmere

QM_WIDE_END
