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
          scov_(KK_),
          rho_(KK_, 0.0),
          cand_(KK_),
          wcand_(KK_),
          winv_(KK_) {}

    index_t run(const Output& out, const JointOutput& jout);

private:
    double trace_omega(const double* a, const double* omega) const {
        double t = 0;
        for (index_t i = 0; i < KK_; ++i) t += a[i] * omega[i];
        return t;
    }
    // The Omega terms of J, (-log det Omega + sum rho |Omega_jk|) / (2 c).
    double omega_terms(const double* omega, double log_det) const {
        double pen = 0;
        for (index_t j = 0; j < K_; ++j) {
            for (index_t k = 0; k < K_; ++k) {
                if (j != k) pen += rho_[k + j * K_] * std::fabs(omega[k + j * K_]);
            }
        }
        return (-log_det + pen) / (2 * c_);
    }
    double joint_value(const Level& lv, const double* omega, double log_det) const {
        return trace_omega(see_.data(), omega) / (2 * n_) + lv.penalty / n_ +
               omega_terms(omega, log_det);
    }
    void level_problem();
    void count_df(double* mean, index_t* most) const;
    bool saturated() const;

    const Problem& pb_;
    const JointProblem& jp_;
    const index_t K_, KK_;
    const double n_;
    PathFit path_;
    std::vector<double> omega_;  // Omega
    double log_det_ = 0;
    std::vector<double> see_;           // t(E) E at the current B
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

index_t JointFit::run(const Output& out, const JointOutput& jout) {
    // Omega's log determinant at the start, from its Cholesky factor
    {
        const ConstMatMap O(omega_.data(), K_, K_);
        Eigen::LLT<Eigen::MatrixXd> chol(O);
        log_det_ = 2 * chol.matrixLLT().diagonal().array().log().sum();
    }
    path_.set_hold(jp_.hold);
    path_.start_joint(jp_.xty);
    index_t l = 0;
    const index_t pk = pb_.p * pb_.K;
    std::vector<double> see_start(KK_);
    while (l < pb_.nlambda) {
        have_inverse_ = false;
        const double level = jp_.hold ? 0.0 : pb_.lambda[l];
        const double previous = l > 0 && !jp_.hold ? pb_.lambda[l - 1] : level;
        path_.residual_crossprod(jp_.yty, see_.data());
        std::copy(see_.begin(), see_.end(), see_start.begin());
        level_problem();
        held_ = held_ || saturated();
        path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
        Level lv = path_.step(level, previous);
        int passes = lv.passes;
        path_.residual_crossprod(jp_.yty, see_.data());
        double J = joint_value(lv, omega_.data(), log_det_);
        int rounds = 0, stop = -1;
        // with Omega held a level is one B step
        bool done = held_;
        while (!done && rounds < jp_.rounds) {
            if (saturated()) {
                held_ = done = true;
                break;
            }
            ++rounds;
            const double J0 = J;
            for (index_t i = 0; i < KK_; ++i) scov_[i] = c_ * see_[i] / n_;
            std::copy(omega_.begin(), omega_.end(), cand_.begin());
            if (have_inverse_) std::copy(winv_.begin(), winv_.end(), wcand_.begin());
            // within a level each Omega step continues from the last one's
            // inverse as its updates left it; a level's first starts afresh
            const precision::Problem op = {
                K_, scov_.data(), rho_.data(), jp_.omega_tol, jp_.omega_maxit, false};
            const precision::Result res =
                precision::fit(op, cand_.data(), wcand_.data(), true, path_.meter().monitor(),
                               have_inverse_ ? &log_det_ : nullptr, &omega_work_);
            stop = res.stop;
            if (res.stop == precision::kNoSolution) {
                done = true;
                break;
            }
            // Omega met its conditions at this B already (up to its best
            // scale): after the B step that follows, so does the pair
            const bool settled = res.stop == precision::kConverged && res.iterations == 0;
            const double J_O = trace_omega(see_.data(), cand_.data()) / (2 * n_) + lv.penalty / n_ +
                               omega_terms(cand_.data(), res.log_det);
            // an Omega step that does not lower J (rounding, or a step cut
            // short by its bound) ends the level
            if (!(J_O < J)) {
                done = true;
                break;
            }
            omega_.swap(cand_);
            winv_.swap(wcand_);
            have_inverse_ = true;
            log_det_ = res.log_det;
            path_.set_omega(omega_.data());
            path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
            lv = path_.step(level, level, true);
            passes += lv.passes;
            path_.residual_crossprod(jp_.yty, see_.data());
            J = joint_value(lv, omega_.data(), log_det_);
            if (settled ||
                !(J0 - J > jp_.round_thresh * trace_omega(jp_.yty, omega_.data()) / (2 * n_))) {
                done = true;
            }
        }
        lv.passes = passes;
        path_.write(l, lv, out);
        std::copy(omega_.begin(), omega_.end(), jout.omega + l * KK_);
        const double loss = trace_omega(see_.data(), omega_.data()) / n_;
        const double null_loss = trace_omega(jp_.yty, omega_.data()) / n_;
        jout.rounds[l] = rounds;
        jout.round_limit[l] = done ? 0 : 1;
        jout.omega_stop[l] = stop;
        jout.loss[l] = loss;
        jout.null_loss[l] = null_loss;
        jout.joint[l] = J;
        jout.scale[l] = c_;
        jout.held[l] = held_ ? 1 : 0;
        const double dev = 1 - loss / null_loss;
        const bool go_on =
            path_.meter().monitor().level_done(l, lv.nonzero, passes, lv.converged && done, dev);
        ++l;
        if (!go_on) break;
        // The early end of a default path, judged under the level's own
        // Omega (its deviance ratio can fall when Omega moves): saturated,
        // no residual degree of freedom left, or the fit's change from the
        // previous level's residuals a negligible share of it. That change
        // is read only where the B steps resolve it. On nearly collinear
        // predictors the coordinate steps after a small change of level are
        // each below the tolerance although the level's solution lies well
        // away (the step stalls while the cross-validated error still
        // falls), and the levels after it, further from where the state
        // rests, move again. So the change is not read from a level whose
        // B steps moved only in their first sweep (at most three passes:
        // that sweep, one of the non-zero coefficients and one of the
        // working set), nor where fdev of the ratio is within what the
        // tolerance may leave undone: a step stops once no coefficient's
        // move lowers the loss by more than 2 thresh of the null loss, up to
        // that much per non-zero coefficient.
        if (pb_.end.early && l >= pb_.end.min_levels) {
            const double dev_before =
                1 - trace_omega(see_start.data(), omega_.data()) / n_ / null_loss;
            double df;
            index_t most;
            count_df(&df, &most);
            const bool resolved =
                passes > 3 && pb_.end.fdev * dev > 2 * jp_.thresh * static_cast<double>(lv.nonzero);
            if (dev > pb_.end.devmax || n_ - df < 1 ||
                (resolved && std::fabs(dev - dev_before) < pb_.end.fdev * dev)) {
                break;
            }
        }
    }
    fill_unreached(l, pb_.nlambda, pk, out);
    if (out.gradient != nullptr)
        std::copy(path_.gradient().begin(), path_.gradient().end(), out.gradient);
    path_.report_reads(out);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(jout.omega + l * KK_, jout.omega + pb_.nlambda * KK_, 0.0);
    std::fill(jout.rounds + l, jout.rounds + pb_.nlambda, 0);
    std::fill(jout.round_limit + l, jout.round_limit + pb_.nlambda, 0);
    std::fill(jout.omega_stop + l, jout.omega_stop + pb_.nlambda, -1);
    std::fill(jout.held + l, jout.held + pb_.nlambda, 0);
    for (double* v : {jout.loss, jout.null_loss, jout.joint, jout.scale}) {
        std::fill(v + l, v + pb_.nlambda, nan);
    }
    return l;
}
}  // namespace

index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,
                       Monitor& monitor, const Output& out, const JointOutput& jout) {
    const ConstMatMap S(problem.s, problem.K, problem.K);
    Eigen::LLT<Eigen::MatrixXd> chol(S);
    if (chol.info() != Eigen::Success) fail(kOmegaNotDefinite);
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
