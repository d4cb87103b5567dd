// Vector kernels: the inner loops of the path engine's coordinate steps.
//
// Each is one Eigen expression on maps of unaligned memory, so that the wide
// build sums and updates four doubles per instruction (with fused
// multiply-adds) where the baseline does two. The result depends on the build
// and on the operands alone: the dot product's order of summation follows
// from the length and the packet size, never from where the vectors lie, and
// axpy's (and caxpy's) every element is one multiply-add, fused or not alike in the leading
// elements that Eigen steps through one at a time to align y and in the
// packets.
//
// The scalar goes on the right of the vector (x * a): in the wide build gcc
// gives Eigen's friend operator for a * x another target than the code around
// it and then inlines neither it nor what it calls, and those calls would cost
// as much as a short update itself.
#include "kernel_prelude.h"

// Everything below is compiled for AVX2 + FMA in the wide build.
QM_WIDE_BEGIN

#include "eigen_config.h"
#include "kernel_impl.h"

namespace quillmere {
namespace QM_KERNEL_NS {

namespace {

typedef Eigen::Map<const Eigen::VectorXd> CVec;
typedef Eigen::Map<Eigen::VectorXd> Vec;

}  // namespace

void dot(const double* x, const double* y, index_t n, double* out) {
    *out = CVec(x, n).dot(CVec(y, n));
}

void axpy(double a, const double* x, index_t n, double* y) { Vec(y, n) += CVec(x, n) * a; }

// y += a (x - m): a step along a column of a design centred implicitly, the
// column's deviations formed in the register and never stored.
void caxpy(double a, const double* x, double m, index_t n, double* y) {
    Vec(y, n) += (CVec(x, n).array() - m).matrix() * a;
}

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

QM_WIDE_END
