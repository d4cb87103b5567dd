// The path engine: a lasso (or elastic net) path in a p x K coefficient
// matrix B whose quadratic term is the Kronecker product of S (K x K) and
// Q (p x p),
//
//   F(B) = ( <B, Q B t(S)> - 2 <R, B> + 2 alpha <Lambda, |B|>
//            + (1 - alpha) <Lambda_2, B^2> ) / n,
//
// Lambda_2 the ridge part's weights (Lambda unless given),
//
// fitted by coordinate descent at a decreasing sequence of levels in one
// call, the state carried from level to level. Q is either given or is
// t(x) x for a design x, whose columns of Q are then computed as they are
// first needed and kept in a GramCache between calls. Plain arrays only: the
// caller supplies interrupt checks and per-level reports through a Monitor.
//
// Per level: a working set (the non-zero coefficients, the unpenalised ones
// and those the sequential strong rule keeps) is swept; while a sweep moves
// something by more than the tolerance, the non-zero coefficients alone are
// swept until they settle. A level ends when a sweep of the working set
// decreases F by at most `tol` in every single step and no coefficient
// outside it violates the optimality conditions (|gradient| <= alpha weight):
// together these are a full sweep over all coefficients in which no step
// decreases F by more than `tol`. Coefficients outside the working set that
// violate the conditions join it, and the sweeps go on.
//
// Two ways to hold the state:
//   covariance mode: G = R - Q B t(S) (p x K), updated at every step along
//     column k of Q, for the blocks l with S[l, j] != 0 only;
//   residual mode: E = (y - x B) S (n x K), with x read in place, updated
//     along column k of x; G = t(x) E is formed (one product) for each
//     check of the optimality conditions. No p x p matrix.
//
// The design is dense (x, or x - 1 t(m) with x read in place and its centres
// m beside it), or held in compressed columns (sparse, design.h:
// x = A - u t(m) with A read in place, never formed): covariance mode then
// computes its columns of Q from A's non-zeros, and residual mode keeps E
// as E_s - u t(c) (an n x K array and K offsets), so that a step touches
// column k's non-zeros and the K offsets only. A centred dense design takes
// the same offset form with u = 1.
#ifndef QUILLMERE_ENGINE_H
#define QUILLMERE_ENGINE_H

#include <memory>
#include <vector>

#include "design.h"
#include "kernels.h"
#include "monitor.h"

namespace quillmere {
namespace engine {

// The columns of Q = t(x) x kept between fits (gram.h).
class GramCache;

// The engine's modes, one line each: name, code and the name R gives it
// (the code is what R passes, read from the library: R_native_codes).
#define QM_ENGINE_MODES(X)          \
    X(kCovariance, 0, "covariance") \
    X(kResidual, 1, "residual")

#define QM_MODE_CODE(name, code, label) name = code,
enum Mode { QM_ENGINE_MODES(QM_MODE_CODE) };
#undef QM_MODE_CODE

// The early end of a default path (glmnet's rule, its numbers from the
// caller). With early false every level is fitted. Otherwise, from level
// min_levels on, the known-Omega path (fit_path) ends after a level whose
// deviance ratio d = 1 - (null_loss - fit) / null_loss exceeds devmax or has
// grown by less than fdev * d since the previous level's (0 before the
// first); the joint path's rule is at fit_joint_path, under each level's own
// Omega, and does not read null_loss.
struct PathEnd {
    bool early;
    index_t min_levels;
    double devmax;
    double fdev;
    double null_loss;  // tr(y S t(y)) / n, the known-Omega path's null loss
};

// Whether a known-Omega path with problem.end = end ends after its level
// `levels` (counted from 1), whose deviance ratio is dev, the previous
// level's being previous (0 before the first). fit_path applies it; the
// exact routine's path, driven level by level from R, asks it too.
bool path_ends(const PathEnd& end, index_t levels, double dev, double previous);

struct Problem {
    index_t p, K;
    // The design, n x p (x.data null when Q is given or the design is
    // sparse, x.rows and x.cols then still its extents), and in residual
    // mode the response, n x K.
    ConstMat x;
    const CscDesign* sparse;  // the design in compressed columns, or null
    const double* center;     // p centres m of a dense x, read as x - 1 t(m), or null: zeros
    ConstMat y;
    const double* q;        // p x p, or null: columns of t(x) x instead
    const double* r;        // p x K: R (t(x) y S for a regression)
    const double* s;        // K x K, symmetric positive definite
    const double* penalty;  // p x K weights >= 0
    const double* ridge;    // p x K weights >= 0 of the ridge part, or null: penalty
    const double* lambda;   // the levels, non-increasing
    index_t nlambda;
    const double* start;  // p x K coefficients for the first level, or null
    const double* lower;  // p x K bounds <= 0 on B, or null: none (-Inf)
    const double* upper;  // p x K bounds >= 0 on B, or null: none (Inf)
    double nscale;        // n, the divisor of F
    double scale;         // level l's Lambda is (scale * lambda[l]) * penalty,
                          // its Lambda_2 (scale * lambda[l]) * ridge
    double alpha;         // in [0, 1]: the lasso's share of the penalty, the
                          // rest ridge (1 the lasso)
    double tol;           // on the largest decrease of F by one step
    int maxit;            // passes per level
    Mode mode;
    PathEnd end;  // the early end of a default path
};

// The coefficients of a path's levels in compressed sparse columns: level
// l's B (p x K) is columns l K, ..., l K + K - 1 of a p x (K levels)
// matrix, each column's non-zero rows in increasing order, as R's Matrix
// holds a sparse matrix. A path of many predictors with few of them in use
// never holds the dense p x K x nlambda array then.
struct SparseLevels {
    std::vector<int> colptr = std::vector<int>(1, 0);
    std::vector<int> row;
    std::vector<double> value;
    // Appends the K columns of one level's B (p x K); the levels not
    // reached have no columns.
    void append(const double* B, index_t p, index_t K);
};

struct Output {
    double* beta;                         // p x K x nlambda, or null: sparse_beta
    int* niter;                           // passes per level: sweeps of the working set or of
                                          // the non-zero coefficients
    int* converged;                       // 1 when the level ended by the rule, 0 at maxit
    double* objective;                    // F at each level (its ridge part included)
    double* fit;                          // <B, R + G> / n at each level: R's part of F
    double* gradient;                     // p x K: G = R - Q B t(S) at the last level
    int* nonzero;                         // the non-zero coefficients of B at each level
    SparseLevels* sparse_beta = nullptr;  // the levels' B when beta is null
    // What the fit read, or null: [0] the gradient's refreshes (G formed
    // afresh from the state, reading all of x in residual mode), [1] the
    // columns read (of x in residual mode, of Q in covariance mode: a
    // coordinate's column for its gradient and once per block it updates;
    // every column of x for the diagonal of Q at the start and for each
    // refresh in residual mode), [2] the bytes of those columns (for a
    // sparse design, 12 per non-zero: its value and row index).
    double* reads = nullptr;
};

// Throws Failure(kOmegaNotDefinite) (failure.h) unless the Cholesky factorisation of S succeeds. Returns the number of levels
// fitted: nlambda, or fewer when the path ended early (problem.end) or the
// monitor ended it. The levels not reached are filled alike by both paths
// (fill_unreached): zero in beta, niter, converged and nonzero, NaN in objective
// and fit (and the joint path's own per-level outputs likewise: zero, -1 for
// omega_stop, NaN for the numbers); gradient is the last fitted level's.
index_t fit_path(const Problem& problem, GramCache* cache, Monitor& monitor, const Output& out);

// ---- The joint estimate of B and Omega ------------------------------------------
//
// At each level the pair (B, Omega) minimises, by alternating exact block
// steps from the previous level's pair,
//
//   J(B, Omega) = tr(S_E Omega) / 2 + lambda s(Omega) alpha <penalty, |B|>
//                 + lambda s(Omega) (1 - alpha) <ridge, B^2> / 2
//                 + (-log det Omega + sum_{j != k} rho[j, k] |Omega[j, k]|) / (2 c),
//
// with Omega's scale at its best, S_E = t(E) E / n the residual covariance
// of E = y - x B, s(Omega) = (det Omega / det Omega_0)^(1/K), Omega_0 the
// start (problem.s). The B step is the path engine's level lambda s(Omega)
// given Omega (S = Omega, R = t(x) y Omega), from
// the current state, which is brought to each new Omega rather than
// rebuilt; the Omega step is the graphical lasso on c S_E (precision.h),
// started warm from the current Omega, which gives J's Omega up to its best
// multiple (Omega is kept and reported at the graphical lasso's scale, to
// which the B step is blind). Each level ends with a B step, so
// that the pair meets the B block's optimality conditions given the
// reported Omega, and Omega those of its block at the B of the round before
// (which the last round moved by less than the tolerance). The weights
// rho and the scale c are fixed for a level from its starting residuals:
// rho[j, k] = lambda_omega * sd_j * sd_k (relative) or lambda_omega, sd_j^2
// the diagonal of c S_E; c = n / (n - df) (df_correct) with df the mean
// number of non-zero coefficients per response, else 1.
struct JointProblem {
    const double* xty;    // p x K: t(x) y
    const double* yty;    // K x K: t(y) y
    double lambda_omega;  // >= 0
    bool relative;        // rho from the residual standard deviations
    bool df_correct;      // c = n / (n - df)
    bool hold;            // one level: the penalised coefficients held at zero
    double thresh;        // the B steps' (Problem::tol in units of the null loss)
    double round_thresh;  // a level ends when a round lowers J by at most this * tr(S_y Omega) / 2
    int rounds;           // B and Omega rounds per level, at most
    double omega_tol;     // the Omega step's tolerance and iteration bound
    int omega_maxit;
    double hold_share;  // Omega is held (no more Omega steps) once a response has
                        // hold_share * n non-zero coefficients, or n - df < 1
};

struct JointOutput {
    double* omega;          // K x K x nlambda
    int* rounds;            // rounds per level
    int* round_limit;       // 1 when a level's rounds ran out
    int* omega_stop;        // the last Omega step's stop (precision::Stop), -1 for none
    double* loss;           // tr(S_E Omega) per level
    double* null_loss;      // tr(S_y Omega), S_y = t(y) y / n
    double* joint;          // J per level
    double* scale;          // c per level
    int* held;              // 1 where Omega was held
    double* penalty_scale;  // s(Omega) per level, the B steps' multiple of the level
};

// Problem as for fit_path, with s the starting Omega (symmetric positive
// definite), r unused, tol unused (jp.thresh instead). The monitor's
// level_done() gets the level's deviance ratio 1 - loss / null_loss as
// `fit`. With problem.end.early the path ends, from level min_levels on,
// after a level whose ratio exceeds devmax, that has less than one residual
// degree of freedom left, or whose ratio under its own Omega changed by less
// than fdev of itself from the previous level's residuals, that change read
// only from a level whose B steps took more than three passes and where fdev of the ratio exceeds 2 thresh per
// non-zero coefficient (what the B steps' tolerance may leave of a level's
// change). Returns the
// number of levels fitted; out as for fit_path (its objective and fit are
// the B step's; gradient may be null).
index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,
                       Monitor& monitor, const Output& out, const JointOutput& jout);

}  // namespace engine
}  // namespace quillmere

#endif
