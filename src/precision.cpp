// The precision step (see precision.h), compiled once per build (fits.h,
// and engine.cpp for the order of the headers).
#include "failure.h"
#include "fits.h"
#include "precision.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "kernel_prelude.h"

QM_WIDE_BEGIN

#include "eigen_config.h"

#include <Eigen/Cholesky>

namespace quillmere {
namespace precision {
namespace QM_KERNEL_NS {
namespace {

typedef Eigen::MatrixXd Mat;
typedef Eigen::VectorXd Vec;
typedef Eigen::Map<const Mat> ConstMap;

// Sweeps of one column's coordinate descent at the most.
const int kInnerSweeps = 1000;

// Each column's lasso is solved to within this fraction of the largest
// violation of the optimality conditions before the sweep (and never beyond
// a tenth of the tolerance): early sweeps, far from the optimum, are not
// worth solving exactly. Timed against a tenth and the whole on the
// benchmark's problems, cold and warm: a half narrowly before a tenth, the
// whole a fifth slower.
const double kInnerFraction = 0.5;

// In a block of at least kDeferredBlock responses the rank-two updates of w
// wait, kDeferredColumns columns' worth, and are then applied together as
// one product of depth 2 kDeferredColumns: w (K x K) no longer fits the
// fastest caches there, and one pass over it for that many columns, at the
// speed of a matrix product, replaces a pass per column. Meanwhile a
// column's lasso reads w's column j and u = w beta through the pending
// factors, a short vector per entry. Timed on the step alone (AR(0.9) errors, rho 0.1, n =
// 300) against the update per column: 0.67 at K = 500, 0.90 at 200, 1.05 at
// 100; 16 and 32 columns did worse.
const index_t kDeferredBlock = 128;
const index_t kDeferredColumns = 8;

// The problem in the units of S's diagonal: s[j, k] = S[j, k] / (sd[j] sd[k])
// with sd[j] = sqrt(S[j, j]), likewise rho (zero diagonal); an estimate omega
// here is Omega[j, k] * sd[j] sd[k] in the caller's units.
struct Scaled {
    index_t K;
    Mat s, rho;
    Vec sd;
    double log_diag;  // sum of log S[j, j]
};

double soft(double z, double t) { return z > t ? z - t : z < -t ? z + t : 0.0; }

// The strict upper triangle of m set to its lower one.
void mirror_lower(Mat& m) {
    for (index_t k = 1; k < m.cols(); ++k) {
        for (index_t j = 0; j < k; ++j) m(j, k) = m(k, j);
    }
}

// The unit-diagonal block of sc.s on `members`: positive definite to
// working precision?
bool block_definite(const Scaled& sc, const std::vector<index_t>& members, engine::Meter& meter) {
    const index_t m = static_cast<index_t>(members.size());
    Mat block(m, m);
    for (index_t b = 0; b < m; ++b) {
        for (index_t a = 0; a < m; ++a) block(a, b) = sc.s(members[a], members[b]);
    }
    const Eigen::LLT<Mat> chol(block);
    meter.add(static_cast<double>(m) * m * m / 3);
    if (chol.info() != Eigen::Success) return false;
    const double floor = kSingularPivot * m;
    for (index_t a = 0; a < m; ++a) {
        const double l = chol.matrixLLT()(a, a);
        if (!(l * l > floor)) return false;
    }
    return true;
}

// The existence test of precision.h; fills sc when a minimiser exists.
bool scale_problem(const Problem& pb, Scaled& sc, engine::Meter& meter) {
    const index_t K = pb.K;
    const ConstMap S(pb.s, K, K), rho(pb.rho, K, K);
    sc.K = K;
    sc.sd.resize(K);
    sc.log_diag = 0;
    for (index_t j = 0; j < K; ++j) {
        const double d = S(j, j);
        if (!(d > 0 && d < HUGE_VAL)) return false;
        sc.sd(j) = std::sqrt(d);
        sc.log_diag += std::log(d);
    }
    if (!S.allFinite()) return false;
    sc.s.resize(K, K);
    sc.rho.resize(K, K);
    // a column at a time, in the vector units: S[j, k] / (sd[j] sd[k])
    for (index_t k = 0; k < K; ++k) {
        sc.s.col(k) = S.col(k).array() / (sc.sd.array() * sc.sd(k));
        sc.rho.col(k) = rho.col(k).array() / (sc.sd.array() * sc.sd(k));
        sc.s(k, k) = 1.0;
        sc.rho(k, k) = 0.0;
    }
    meter.add(4.0 * K * K);
    // the connected components of the pairs with rho = 0
    std::vector<index_t> component(K, -1), stack, members;
    for (index_t j0 = 0; j0 < K; ++j0) {
        if (component[j0] >= 0) continue;
        component[j0] = j0;
        members.assign(1, j0);
        stack.assign(1, j0);
        while (!stack.empty()) {
            const index_t j = stack.back();
            stack.pop_back();
            for (index_t k = 0; k < K; ++k) {
                if (k != j && component[k] < 0 && sc.rho(k, j) == 0) {
                    component[k] = j0;
                    members.push_back(k);
                    stack.push_back(k);
                }
            }
        }
        meter.add(static_cast<double>(members.size()) * K);
        if (members.size() > 1 && !block_definite(sc, members, meter)) return false;
    }
    return true;
}

// w = omega^-1 (exactly symmetric) and its log determinant, by a Cholesky
// factorisation; false when omega is not positive definite.
bool invert(const Mat& omega, Mat& w, double& log_det, engine::Meter& meter) {
    const index_t K = omega.rows();
    // Eigen's product into a triangle reads the first entry of its result,
    // which an empty matrix does not have
    if (K == 0) {
        w.resize(0, 0);
        log_det = 0;
        return true;
    }
    const Eigen::LLT<Mat> chol(omega);
    if (chol.info() != Eigen::Success) return false;
    log_det = 2 * chol.matrixLLT().diagonal().array().log().sum();
    Mat linv = Mat::Identity(K, K);
    chol.matrixL().solveInPlace(linv);
    w.resize(K, K);
    w.triangularView<Eigen::Lower>() = linv.transpose() * linv;
    mirror_lower(w);
    meter.add(static_cast<double>(K) * K * K);
    return true;
}

// w = omega^-1 afresh for an iterate, which is positive definite: should its
// factorisation fail all the same, the fit has lost its footing and says so.
void fresh_inverse(const Mat& omega, Mat& w, double& log_det, engine::Meter& meter) {
    if (!invert(omega, w, log_det, meter)) {
        fail(kPrecisionLostDefiniteness);
    }
}

[[noreturn]] void bad_start() { fail(kPrecisionStartNotDefinite); }

// The largest violation of the optimality conditions of precision.h at
// omega with inverse w, in the scaled units; NaN if any entry is.
double violation(const Scaled& sc, const Mat& omega, const Mat& w) {
    double worst = 0;
    for (index_t k = 0; k < sc.K; ++k) {
        for (index_t j = 0; j < sc.K; ++j) {
            double v;
            if (j == k) {
                v = std::fabs(w(j, j) - 1);
            } else {
                const double g = w(j, k) - sc.s(j, k), r = sc.rho(j, k), o = omega(j, k);
                v = o > 0   ? std::fabs(g - r)
                    : o < 0 ? std::fabs(g + r)
                            : std::max(std::fabs(g) - r, 0.0);
            }
            if (std::isnan(v)) return v;
            worst = std::max(worst, v);
        }
    }
    return worst;
}

// f in the scaled units at omega, with its log determinant.
double objective(const Scaled& sc, const Mat& omega, double log_det) {
    return (sc.s.array() * omega.array()).sum() - log_det +
           (sc.rho.array() * omega.array().abs()).sum();
}

// Block coordinate descent on the columns of omega, each a lasso solved by
// coordinate descent, with w updated by rank-one formulas. Column j with the
// rest held: for beta = omega[-j, j] and A = (omega[-j, -j])^-1 =
// w[-j, -j] - w[-j, j] w[j, -j] / w[j, j], f is, up to a constant,
//   beta' A beta + 2 s[-j, j]' beta + 2 sum rho[-j, j] |beta| - log c + c
// in c = omega[j, j] - beta' A beta > 0, so c = 1 (s[j, j] = 1 here) and beta
// solves the lasso min (1/2) beta' A beta + s' beta + rho' |beta|. Then
// omega[j, j] = 1 + beta' u with u = A beta, and the block inverse gives
// w[-j, -j] = A + u u', w[-j, j] = -u, w[j, j] = 1. Every iterate is positive
// definite: its Schur complement in column j is 1 and omega[-j, -j] is.
class Columns {
public:
    Columns(const Scaled& sc, Mat& omega, Mat& w, double& log_det, engine::Meter& meter)
        : sc_(sc),
          K_(sc.K),
          omega_(omega),
          w_(w),
          log_det_(log_det),
          meter_(meter),
          inner_(0),
          beta_(sc.K),
          u_(sc.K),
          c_(sc.K),
          a_(sc.K),
          cb_(0),
          left_(sc.K, 2),
          right_(sc.K, 2),
          active_(sc.K),
          defer_(sc.K >= kDeferredBlock) {
        if (defer_) {
            left_.resize(2 * kDeferredColumns, K_);
            right_.resize(2 * kDeferredColumns, K_);
            t_.resize(2 * kDeferredColumns);
        }
    }

    // One sweep, each column's lasso solved to within `inner`.
    void sweep(double inner) {
        inner_ = inner;
        if (defer_) diag_ = w_.diagonal();
        for (index_t j = 0; j < K_; ++j) column(j);
        if (defer_) {
            flush();
            // exactly symmetric
            mirror_lower(w_);
        }
    }

private:
    // Deferred (kDeferredBlock), w as it stands is w_ + t(left_) right_ on
    // the first pending_ rows of both, and diag_ its diagonal; the lasso's
    // u = w beta is u_ + t(left_) t_, t_ = right_ beta.

    // u[i] as it stands.
    double u_at(index_t i) const {
        if (pending_ == 0) return u_(i);
        return u_(i) + left_.col(i).head(pending_).dot(t_.head(pending_));
    }
    // u += d w[, i].
    void add_column(double d, index_t i) {
        u_ += d * w_.col(i);
        if (pending_ > 0) t_.head(pending_) += d * right_.col(i).head(pending_);
    }

    // The pending updates into w.
    void flush() {
        if (pending_ > 0) {
            w_.noalias() += left_.topRows(pending_).transpose() * right_.topRows(pending_);
            meter_.add(2.0 * K_ * K_ * pending_);
        }
        pending_ = 0;
    }

    // The lasso reads A = w - c c' without forming it: A beta = w beta - c
    // (c' beta), kept as u_ = w beta and cb_ = c' beta, and A[i, i] = w[i, i]
    // - c[i]^2. After it w becomes A + u u' (u = A beta) in one rank-two
    // update, a single pass over w (or a share of a deferred product), and
    // its row and column j are set.
    void column(index_t j) {
        // omega[-j, -j] stays, and the Schur complement in column j goes
        // from 1 / w[j, j] to 1: log det omega grows by log w[j, j]
        if (pending_ > 0) {
            c_ = w_.col(j);
            c_.noalias() += left_.topRows(pending_).transpose() * right_.col(j).head(pending_);
            t_.head(pending_).setZero();
            meter_.add(2.0 * K_ * pending_);
        } else {
            c_ = w_.col(j);
        }
        const double wjj = c_(j);
        log_det_ += std::log(wjj);
        c_ /= std::sqrt(wjj);
        if (defer_) {
            a_ = diag_ - c_.cwiseAbs2();
        } else {
            a_ = w_.diagonal() - c_.cwiseAbs2();
        }
        beta_ = omega_.col(j);
        beta_(j) = 0;
        u_.setZero();
        index_t nonzero = 0;
        for (index_t i = 0; i < K_; ++i) {
            if (beta_(i) != 0) {
                add_column(beta_(i), i);
                ++nonzero;
            }
        }
        cb_ = c_.dot(beta_);
        meter_.add(2.0 * K_ * (nonzero + 2));
        lasso(j);
        if (pending_ > 0) {
            u_.noalias() += left_.topRows(pending_).transpose() * t_.head(pending_);
            meter_.add(2.0 * K_ * pending_);
        }
        u_ -= cb_ * c_;
        u_(j) = 0;
        omega_.col(j) = beta_;
        omega_.row(j) = beta_.transpose();
        omega_(j, j) = 1 + beta_.dot(u_);
        if (defer_) {
            // w + u u' - c c' has row and column j at zero (c c[j] is w's
            // column j), and setting them to -u with w[j, j] = 1 adds
            // v v' - u u' for v = u - e_j: the update is v v' - c c'
            left_.row(pending_) = u_.transpose();
            left_(pending_, j) = -1;
            right_.row(pending_) = left_.row(pending_);
            left_.row(pending_ + 1) = c_.transpose();
            right_.row(pending_ + 1) = -c_.transpose();
            diag_ += left_.row(pending_).transpose().cwiseAbs2() - c_.cwiseAbs2();
            diag_(j) = 1;
            pending_ += 2;
            meter_.add(8.0 * K_);
            if (pending_ == left_.rows()) flush();
            return;
        }
        left_.col(0) = u_;
        left_.col(1) = c_;
        right_.col(0) = u_;
        right_.col(1) = -c_;
        w_.noalias() += left_ * right_.transpose();
        w_.col(j) = -u_;
        w_.row(j) = -u_.transpose();
        w_(j, j) = 1;
        meter_.add(4.0 * K_ * K_);
    }

    // One coordinate of column j's lasso; returns its change times A[i, i].
    double step(index_t i, index_t j) {
        const double a = a_(i), b = beta_(i);
        // A[i, i] > 0 but for rounding in a nearly singular iterate
        if (!(a > 0)) return 0;
        const double ab = u_at(i) - c_(i) * cb_;  // (A beta)[i]
        const double next = soft(a * b - ab - sc_.s(i, j), sc_.rho(i, j)) / a;
        const double d = next - b;
        if (d == 0) return 0;
        beta_(i) = next;
        add_column(d, i);
        cb_ += d * c_(i);
        meter_.add(2.0 * (K_ + pending_));
        return std::fabs(d) * a;
    }

    // Sweeps over all coordinates, and between them over the non-zero ones
    // until they settle, until a sweep over all moves none by more than the
    // inner tolerance, or kInnerSweeps sweeps in all.
    void lasso(index_t j) {
        const double tol = inner_;
        int sweeps = 0;
        while (sweeps < kInnerSweeps) {
            double most = 0;
            index_t na = 0;
            for (index_t i = 0; i < K_; ++i) {
                if (i == j) continue;
                most = std::max(most, step(i, j));
                if (beta_(i) != 0) active_[na++] = i;
            }
            ++sweeps;
            meter_.add(8.0 * K_);
            if (!(most > tol)) return;
            while (sweeps < kInnerSweeps) {
                most = 0;
                for (index_t t = 0; t < na; ++t) most = std::max(most, step(active_[t], j));
                ++sweeps;
                meter_.add(8.0 * na);
                if (!(most > tol)) break;
            }
        }
    }

    const Scaled& sc_;
    const index_t K_;
    Mat& omega_;
    Mat& w_;
    double& log_det_;
    engine::Meter& meter_;
    double inner_;
    Vec beta_, u_, c_, a_;
    double cb_;  // c' beta
    // K x 2: (u, c) and (u, -c); deferred, 2 kDeferredColumns x K: the
    // pending updates' factors, a row each
    Mat left_, right_;
    std::vector<index_t> active_;
    const bool defer_;  // the updates deferred (kDeferredBlock)
    index_t pending_ = 0;
    Vec diag_, t_;
};

// The connected components of the graph with an edge where |s[j, k]| >
// rho[j, k], each in increasing order. The problem splits exactly along
// them: the block diagonal of the blocks' own minimisers meets every
// condition across the blocks (Omega[j, k] = W[j, k] = 0 there, and
// |S[j, k]| <= rho[j, k]), so it is the minimiser.
std::vector<std::vector<index_t>> components(const Scaled& sc, engine::Meter& meter) {
    const index_t K = sc.K;
    std::vector<index_t> seen(K, 0), stack;
    std::vector<std::vector<index_t>> blocks;
    for (index_t j0 = 0; j0 < K; ++j0) {
        if (seen[j0]) continue;
        seen[j0] = 1;
        blocks.emplace_back(1, j0);
        std::vector<index_t>& members = blocks.back();
        stack.assign(1, j0);
        while (!stack.empty()) {
            const index_t j = stack.back();
            stack.pop_back();
            for (index_t k = 0; k < K; ++k) {
                // both triangles, so that a block's complement meets its
                // conditions in each, whatever S the caller hands over
                if (!seen[k] && (std::fabs(sc.s(k, j)) > sc.rho(k, j) ||
                                 std::fabs(sc.s(j, k)) > sc.rho(j, k))) {
                    seen[k] = 1;
                    members.push_back(k);
                    stack.push_back(k);
                }
            }
        }
        std::sort(members.begin(), members.end());
    }
    meter.add(2.0 * K * K);
    return blocks;
}

// The problem restricted to the responses `members` (sd and log_diag are not
// needed there: the block is in the scaled units already).
Scaled restrict(const Scaled& sc, const std::vector<index_t>& members) {
    const index_t m = static_cast<index_t>(members.size());
    Scaled b;
    b.K = m;
    b.s.resize(m, m);
    b.rho.resize(m, m);
    for (index_t y = 0; y < m; ++y) {
        for (index_t x = 0; x < m; ++x) {
            b.s(x, y) = sc.s(members[x], members[y]);
            b.rho(x, y) = sc.rho(members[x], members[y]);
        }
    }
    b.log_diag = 0;
    return b;
}

// The descent on sc from omega, positive definite, with w its inverse and
// log_det its log determinant; a warm start is first brought to its best
// multiple. Sets res.stop and res.iterations.
void descend(const Scaled& sc, const Problem& pb, bool warm, Mat& omega, Mat& w, double& log_det,
             Result& res, engine::Meter& meter) {
    const index_t K = sc.K;
    if (warm) {
        // f(t omega) = t (tr(s omega) + penalty) - K log t - log det omega
        // is least at t = K / (tr(s omega) + penalty): a start far from the
        // optimum in scale alone is brought to it
        const double t = K / (objective(sc, omega, 0));
        if (t > 0 && t < HUGE_VAL) {
            omega *= t;
            w /= t;
            log_det += K * std::log(t);
        }
    }
    // w is exact here (the start's inverse), so a start that meets the
    // conditions already is the answer
    Columns solver(sc, omega, w, log_det, meter);
    double v = violation(sc, omega, w);
    res.stop = v <= pb.tol ? kConverged : kMaxit;
    res.iterations = 0;
    while (res.stop == kMaxit && res.iterations < pb.maxit) {
        solver.sweep(std::max(0.1 * pb.tol, kInnerFraction * v));
        ++res.iterations;
        v = violation(sc, omega, w);
        meter.add(4.0 * K * K);
        // w has drifted by the rounding of its updates: the verdict is taken
        // with the inverse afresh
        if (v <= pb.tol) {
            fresh_inverse(omega, w, log_det, meter);
            v = violation(sc, omega, w);
            if (v <= pb.tol) res.stop = kConverged;
        }
    }
    if (res.stop == kMaxit && pb.fresh_end) fresh_inverse(omega, w, log_det, meter);
}

// Whether omega is zero across the blocks (its blocks' inverses are then
// w's blocks).
bool block_diagonal(const Mat& omega, const std::vector<std::vector<index_t>>& blocks) {
    const index_t K = omega.rows();
    std::vector<index_t> block(K);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (index_t j : blocks[b]) block[j] = static_cast<index_t>(b);
    }
    for (index_t k = 0; k < K; ++k) {
        for (index_t j = k + 1; j < K; ++j) {
            if (block[j] != block[k] && omega(j, k) != 0) return false;
        }
    }
    return true;
}

// The fit block by block: a single response in closed form (omega = 1 in
// the scaled units), every other block by the descent alone, from its part
// of the start. The blocks' inverses are w's blocks when the start's inverse
// is known and the start is block diagonal on them (a structure that holds
// from one call to the next), else computed afresh. The fit reports no
// iterations only when the start's best multiple, one t for the whole of it
// as in descend(), meets the stopping rule (zero across the blocks, and
// each block's conditions at t omega): the closed form and each block's own
// multiple move any other start, and a caller reads 0 as a start that
// stood.
void fit_blocks(const Scaled& sc, const Problem& pb, bool warm, bool inverse_known,
                const std::vector<std::vector<index_t>>& blocks, Mat& omega, Mat& w,
                double& log_det, Result& res, engine::Meter& meter) {
    const index_t K = sc.K;
    // a cold start is the identity here, its own best multiple
    const bool diagonal = !warm || block_diagonal(omega, blocks);
    const bool reuse = warm && diagonal && inverse_known;
    // the start's best multiple, and whether it meets the stopping rule
    const double t = !warm ? 1 : diagonal ? K / objective(sc, omega, 0) : 0;
    bool stands = t > 0 && t < HUGE_VAL;
    Mat out_omega = Mat::Zero(K, K), out_w = Mat::Zero(K, K);
    log_det = 0;
    res.stop = kConverged;
    res.iterations = 0;
    for (const std::vector<index_t>& members : blocks) {
        const index_t m = static_cast<index_t>(members.size());
        if (m == 1) {
            const double o = warm ? omega(members[0], members[0]) : 1;
            if (!(o > 0)) {
                bad_start();
            }
            stands = stands && std::fabs(1 / (t * o) - 1) <= pb.tol;
            out_omega(members[0], members[0]) = out_w(members[0], members[0]) = 1;
            continue;
        }
        const Scaled block = restrict(sc, members);
        Mat bo(m, m), bw(m, m);
        double bl = 0;
        if (warm) {
            for (index_t y = 0; y < m; ++y) {
                for (index_t x = 0; x < m; ++x) bo(x, y) = omega(members[x], members[y]);
            }
            if (reuse) {
                for (index_t y = 0; y < m; ++y) {
                    for (index_t x = 0; x < m; ++x) bw(x, y) = w(members[x], members[y]);
                }
                const Eigen::LLT<Mat> chol(bo);
                if (chol.info() != Eigen::Success) {
                    bad_start();
                }
                bl = 2 * chol.matrixLLT().diagonal().array().log().sum();
                meter.add(static_cast<double>(m) * m * m / 3);
            } else if (!invert(bo, bw, bl, meter)) {
                bad_start();
            }
        } else {
            bo.setIdentity();
            bw.setIdentity();
        }
        stands = stands && violation(block, t * bo, bw / t) <= pb.tol;
        Result br = res;
        descend(block, pb, warm, bo, bw, bl, br, meter);
        if (br.stop != kConverged) res.stop = br.stop;
        res.iterations = std::max(res.iterations, br.iterations);
        log_det += bl;
        for (index_t y = 0; y < m; ++y) {
            for (index_t x = 0; x < m; ++x) {
                out_omega(members[x], members[y]) = bo(x, y);
                out_w(members[x], members[y]) = bw(x, y);
            }
        }
    }
    if (!stands) res.iterations = std::max(res.iterations, 1);
    omega.swap(out_omega);
    w.swap(out_w);
}

// A Workspace's matrices in this build.
struct Spare {
    Mat s, rho, omega, w;
};

// The fit's matrices lent by a workspace for one call (its storage, swapped
// in) and given back when the call ends, however it ends.
class Lent {
public:
    Lent(Workspace* work, Scaled& sc, Mat& omega, Mat& w)
        : spare_(nullptr), sc_(sc), omega_(omega), w_(w) {
        if (work == nullptr) return;
        if (work->data == nullptr) {
            work->data = new Spare;
            work->release = [](void* p) { delete static_cast<Spare*>(p); };
        }
        spare_ = static_cast<Spare*>(work->data);
        swap();
    }
    ~Lent() {
        if (spare_ != nullptr) swap();
    }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    void swap() {
        sc_.s.swap(spare_->s);
        sc_.rho.swap(spare_->rho);
        omega_.swap(spare_->omega);
        w_.swap(spare_->w);
    }
    Spare* spare_;
    Scaled& sc_;
    Mat& omega_;
    Mat& w_;
};

}  // namespace

Result fit(const Problem& pb, double* omega_out, double* w_out, bool warm, engine::Monitor& monitor,
           const double* start_log_det, Workspace* work) {
    engine::Meter meter(monitor);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Result res = {kNoSolution, 0, nan, nan};
    Scaled sc;
    Mat omega, w;
    const Lent lent(work, sc, omega, w);
    if (!scale_problem(pb, sc, meter)) return res;
    const index_t K = pb.K;
    omega.resize(K, K);
    double log_det = 0;
    if (warm) {
        // the lower triangles, a column at a time in the vector units, then
        // mirrored
        for (index_t k = 0; k < K; ++k) {
            omega.col(k).tail(K - k) = Eigen::Map<const Vec>(omega_out + k * K + k, K - k).array() *
                                       (sc.sd.tail(K - k).array() * sc.sd(k));
        }
        mirror_lower(omega);
        if (start_log_det != nullptr) {
            // the scaled start's inverse and log determinant from the given
            w.resize(K, K);
            for (index_t k = 0; k < K; ++k) {
                w.col(k).tail(K - k) = Eigen::Map<const Vec>(w_out + k * K + k, K - k).array() /
                                       (sc.sd.tail(K - k).array() * sc.sd(k));
            }
            mirror_lower(w);
            log_det = *start_log_det + sc.log_diag;
            meter.add(2.0 * K * K);
        }
    }
    const std::vector<std::vector<index_t>> blocks = components(sc, meter);
    // with no sweeps allowed the start stays whole, brought to its best
    // multiple: the closed form would move it
    if (blocks.size() > 1 && pb.maxit > 0) {
        fit_blocks(sc, pb, warm, start_log_det != nullptr, blocks, omega, w, log_det, res, meter);
    } else {
        if (!warm) {
            omega.setIdentity();
            w.setIdentity(K, K);
        } else if (start_log_det == nullptr && !invert(omega, w, log_det, meter)) {
            bad_start();
        }
        descend(sc, pb, warm, omega, w, log_det, res, meter);
    }
    res.log_det = log_det - sc.log_diag;
    res.objective = objective(sc, omega, log_det) + sc.log_diag;
    for (index_t k = 0; k < K; ++k) {
        Eigen::Map<Vec>(omega_out + k * K, K) = omega.col(k).array() / (sc.sd.array() * sc.sd(k));
        Eigen::Map<Vec>(w_out + k * K, K) = w.col(k).array() * (sc.sd.array() * sc.sd(k));
    }
    return res;
}

}  // namespace QM_KERNEL_NS
}  // namespace precision
}  // namespace quillmere

QM_WIDE_END
