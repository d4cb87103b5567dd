// Eigen decompositions and the inverse by partial-pivoting LU.
//
// The solvers are Eigen's, with their default options and iteration limits;
// they read the operand in place and work in their own storage. Solver status
// is not reported, but nothing the solver left unwritten is ever handed on.
#include "kernel_prelude.h"

// Everything below is compiled for AVX2 + FMA in the wide build.
QM_WIDE_BEGIN

#include "eigen_config.h"
#include "kernel_impl.h"

namespace quillmere {
namespace QM_KERNEL_NS {

namespace {

typedef Eigen::Map<const Eigen::MatrixXd> CMap;
typedef Eigen::Map<Eigen::MatrixXd> OutMap;

inline bool finite(const std::complex<double>& z) {
    return (Eigen::numext::isfinite)(z.real()) && (Eigen::numext::isfinite)(z.imag());
}

// How many leading eigenvalues the general solver wrote. On success all n.
// Without convergence none: the eigenvalue vector is then storage the solver
// never touched. On a non-finite eigenvalue the solver stops right after
// writing it (a complex pair is written as a whole, and its first member has
// a non-zero or NaN imaginary part), so the written prefix ends there; it is
// found by reading only entries that precede the stop.
index_t eigenvalues_written(const Eigen::EigenSolver<Eigen::MatrixXd>& es, index_t n) {
    if (es.info() == Eigen::Success) return n;
    if (es.info() != Eigen::NumericalIssue) return 0;
    const Eigen::VectorXcd& ev = es.eigenvalues();
    for (index_t i = 0; i < n; ++i) {
        if (!finite(ev[i])) {
            const bool pair = ev[i].imag() != 0.0 || ev[i].imag() != ev[i].imag();
            return (pair && i + 1 < n) ? i + 2 : i + 1;
        }
    }
    return n;
}

}  // namespace

void eigen_general(ConstMat a, double* out) {
    const index_t n = a.rows;
    if (n == 0) return;
    const Eigen::EigenSolver<Eigen::MatrixXd> es(CMap(a.data, n, n), false);
    const index_t written = eigenvalues_written(es, n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (index_t i = 0; i < n; ++i) {
        if (i < written) {
            const std::complex<double> z = es.eigenvalues()[i];
            out[2 * i] = z.real();
            out[2 * i + 1] = z.imag();
        } else {
            out[2 * i] = nan;
            out[2 * i + 1] = nan;
        }
    }
}

// Only the lower triangle of a is read. Without convergence the solver still
// leaves both results fully written (the diagonal reached so far and the
// transformations accumulated so far), and they are passed on unsorted.
void eigen_symmetric(ConstMat a, double* values, double* vectors) {
    const index_t n = a.cols;
    if (n == 0) return;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(CMap(a.data, n, n));
    Eigen::Map<Eigen::VectorXd>(values, n) = es.eigenvalues();
    OutMap(vectors, n, n) = es.eigenvectors();
}

// P A = L U with partial pivoting, then A X = I solved into `out`. A zero
// pivot is kept and divided by, giving infinite or NaN entries, as for any
// other singular input.
void inverse(ConstMat a, double* out) {
    const index_t n = a.rows;
    if (n == 0) return;
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(CMap(a.data, n, n));
    OutMap(out, n, n) = lu.inverse();
}

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

QM_WIDE_END
