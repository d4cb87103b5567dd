// The precision step of the joint fit: the graphical lasso with an
// unpenalised diagonal,
//
//   f(Omega) = tr(S Omega) - log det Omega + sum_{j != k} rho[j, k] |Omega[j, k]|,
//
// minimised over symmetric positive definite Omega. Plain arrays only; the
// caller supplies interrupt checks through an engine::Monitor.
//
// The method: block coordinate descent on the columns of Omega, each column
// a lasso solved by coordinate descent, with W = Omega^-1 kept by rank-one
// updates (see Columns in precision.cpp). Every iterate is positive definite
// by construction, and any positive definite start will do. An outer
// iteration is one sweep over the columns, about 4 K^3 operations.
//
// The problem splits exactly into the connected components of the graph
// with an edge where |S[j, k]| > rho[j, k]: the minimiser is zero across
// them, and each block is fitted alone (a single response in closed form,
// Omega[j, j] = 1 / S[j, j]), at the cost of its own size. The iterations
// reported are the most any block ran, and at least one unless the start's
// best multiple (below) meets the stopping rule: 0 always means a start
// that stood. With maxit < 1 the problem is not split.
//
// The fit works on the problem in the units of S's diagonal (S[j, k] and
// rho[j, k] divided by sqrt(S[j, j] S[k, k]), Omega[j, k] multiplied by it),
// which has the same minimiser up to that scaling: the stopping rule is then
// free of the data's units, and scaling S to D S D with rho[j, k] scaled by
// d[j] d[k] scales the estimate to D^-1 Omega D^-1 without changing the fit.
//
// Stopping rule: with W = Omega^-1, the optimality conditions are
//   W[j, j] = S[j, j];
//   W[j, k] - S[j, k] = rho[j, k] sign(Omega[j, k])   where Omega[j, k] != 0;
//   |W[j, k] - S[j, k]| <= rho[j, k]                   where Omega[j, k] == 0.
// The fit stops when no condition is violated by more than tol times
// sqrt(S[j, j] S[k, k]), with W computed afresh from Omega by a Cholesky
// factorisation: the answer meets the conditions to tol, relatively.
//
// When a minimiser exists (the test below). With W any symmetric positive
// definite matrix that meets the conditions on W alone (W[j, j] = S[j, j],
// |W[j, k] - S[j, k]| <= rho[j, k]), f(Omega) >= tr(W Omega) - log det Omega,
// which grows without bound towards the edge of the cone and at infinity, so
// a minimiser exists; conversely a minimiser's inverse is such a W. The fit
// requires S finite with a positive diagonal, and takes the graph of the
// pairs with rho[j, k] = 0: W must equal S on them. If S is positive definite
// on every connected component of that graph, the block diagonal of those
// blocks (S[j, j] alone elsewhere), moved a little towards S, is such a W: a
// minimiser exists. Otherwise the fit answers kNoSolution. This is exact when
// rho is positive off the diagonal everywhere (no component: a minimiser
// always exists), or zero everywhere (one component: a minimiser exists iff
// S is positive definite), and whenever each component is a clique of the
// graph. For a component that is not a clique it is conservative: a
// minimiser may exist by moving the penalised entries inside it, which the
// fit does not search for. Positive definite means to working precision:
// every pivot of the Cholesky factorisation of the block scaled to a unit
// diagonal is above kSingularPivot times its size.
#ifndef QUILLMERE_PRECISION_H
#define QUILLMERE_PRECISION_H

#include "monitor.h"

namespace quillmere {
namespace precision {

// The fit's stops, one line each: name, code and the name R gives it (the
// joint fit reports the codes per level, R reads their names from the
// library: R_native_codes).
#define QM_PRECISION_STOPS(X)     \
    X(kConverged, 0, "converged") \
    X(kMaxit, 1, "maxit")         \
    X(kNoSolution, 2, "no solution")

#define QM_STOP_CODE(name, code, label) name = code,
enum Stop { QM_PRECISION_STOPS(QM_STOP_CODE) };
#undef QM_STOP_CODE

struct Problem {
    index_t K;
    const double* s;    // K x K covariance, symmetric positive semi-definite (may be singular)
    const double* rho;  // K x K penalty weights >= 0, symmetric; the diagonal is ignored
    double tol;         // the stopping rule's tolerance, relative (above)
    int maxit;          // bound on outer iterations, sweeps over the columns
    // Whether a fit that stops at maxit returns w and log det Omega computed
    // afresh (a Cholesky factorisation), or as its updates left them, exact
    // but for their rounding (cheaper, for a caller that continues from
    // them soon and starts afresh now and then).
    bool fresh_end = true;
};

struct Result {
    Stop stop;
    int iterations;    // outer iterations run
    double log_det;    // log det Omega; NaN with kNoSolution
    double objective;  // f(Omega); NaN with kNoSolution
};

// Storage kept from one fit to the next by a caller that fits many problems
// of one size (the joint fit's rounds): the fit's K x K matrices, which would
// otherwise be allocated, and their pages first touched, anew each call.
// Filled and read by the build that runs the fit (one per process).
class Workspace {
public:
    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() {
        if (release != nullptr) release(data);
    }
    void* data = nullptr;
    void (*release)(void*) = nullptr;
};

// A block whose unit-diagonal Cholesky factorisation has a pivot at or below
// this times its size counts as singular in the test above.
const double kSingularPivot = 1e-12;

// If `warm`, omega (K x K) holds on entry a symmetric positive definite start,
// read from its lower triangle; any will do, however far from the optimum:
// the fit first takes its best multiple t omega (t = K / (tr(S omega) +
// penalty)), and answers at once (0 iterations) when that meets the stopping
// rule. Otherwise the fit starts from diag(1 / S[j, j]). On return omega holds the
// estimate (exactly symmetric, positive definite) and w its inverse (exactly
// symmetric), both column-major; every iterate stays positive definite. With
// kNoSolution (the test above fails) neither is touched.
//
// Runs at most maxit outer iterations, and bounds every inner loop. Calls
// monitor.poll() after about every kPollWork operations; should it throw,
// the fit unwinds and frees all it holds. Throws std::invalid_argument when
// a warm start (or, where the problem splits, its part on a block) is not
// positive definite. A warm start whose inverse is known may say so: with
// `start_log_det`, w holds omega's inverse on entry (as the last fit
// returned it) and *start_log_det its log determinant, and the fit does not
// invert the start again (where it splits and the start is zero across the
// blocks, it factorises each block once for its log determinant). With
// `work`, the fit's matrices come from it and go back to it.
Result fit(const Problem& pb, double* omega, double* w, bool warm, engine::Monitor& monitor,
           const double* start_log_det = nullptr, Workspace* work = nullptr);

}  // namespace precision
}  // namespace quillmere

#endif
