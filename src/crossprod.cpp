// Exactly symmetric cross products t(A) A and A t(A).
//
// Only the diagonal and the lower triangle are computed, by a symmetric
// rank-k update of a zeroed matrix; the upper triangle is then a copy of the
// lower one, so element (i, j) equals element (j, i) bit for bit, NaN and
// infinities included. The result memory itself serves as the work matrix.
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

// Copy the strict lower triangle of the n x n matrix w onto its upper
// triangle, tile by tile so that the strided side stays in cache.
void mirror_lower(double* w, index_t n) {
    const index_t tile = 64;
    for (index_t j0 = 0; j0 < n; j0 += tile) {
        const index_t j1 = j0 + tile < n ? j0 + tile : n;
        for (index_t i0 = j0; i0 < n; i0 += tile) {
            const index_t i1 = i0 + tile < n ? i0 + tile : n;
            for (index_t i = i0; i < i1; ++i) {
                const index_t jend = i < j1 ? i : j1;
                for (index_t j = j0; j < jend; ++j) {
                    w[j + i * n] = w[i + j * n];
                }
            }
        }
    }
}

}  // namespace

void crossprod(ConstMat a, double* out) {
    const index_t n = a.cols;
    // An empty result has nothing to write, and its memory may be NULL
    // (Eigen would bind references to it).
    if (n == 0) return;
    OutMap w(out, n, n);
    w.setZero();
    // With no terms to add W stays zero; Eigen's blocking divides by the depth.
    if (a.rows > 0) {
        w.selfadjointView<Eigen::Lower>().rankUpdate(CMap(a.data, a.rows, a.cols).transpose());
    }
    mirror_lower(out, n);
}

void tcrossprod(ConstMat a, double* out) {
    const index_t n = a.rows;
    if (n == 0) return;
    OutMap w(out, n, n);
    w.setZero();
    if (a.cols > 0) {
        w.selfadjointView<Eigen::Lower>().rankUpdate(CMap(a.data, a.rows, a.cols));
    }
    mirror_lower(out, n);
}

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

QM_WIDE_END
