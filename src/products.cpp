// General products, X + t(X) and element-wise products.
//
// Operands are read in place through Eigen maps; a transposed factor is the
// transposed map, never a copy. Every kernel overwrites the whole of `out`.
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

inline CMap view(ConstMat m) { return CMap(m.data, m.rows, m.cols); }

// Results of at most this many elements are evaluated in scratch storage.
const index_t kScratch = 128;

// out (rows x cols) = product, assigned (not accumulated), so whatever `out`
// held before is irrelevant. noalias(): the result never overlaps an operand.
//
// Eigen evaluates a small product (rows + cols + depth below 20) coefficient
// by coefficient, several rows at a time in packets; where a column of the
// destination does not start on a packet boundary it computes its leading
// rows one at a time instead, summing in another order. Evaluated straight
// into an R vector, whose address R chooses, the same product would then
// round differently from one call to the next. Small results are therefore
// evaluated into aligned scratch storage of their own and copied out, so that
// only the shapes decide; larger ones go straight into `out` (Eigen's blocked
// product rounds the same wherever its destination lies).
template <class Product>
void assign(double* out, index_t rows, index_t cols, const Product& product) {
    if (rows * cols <= kScratch) {
        alignas(64) double scratch[kScratch];
        OutMap(scratch, rows, cols).noalias() = product;
        std::copy(scratch, scratch + rows * cols, out);
    } else {
        OutMap(out, rows, cols).noalias() = product;
    }
}

// The intermediate of a three-factor product, rows x cols; when it cannot be
// allocated, the error says how large it was. Eigen's allocation throws
// std::bad_alloc and nothing else; catching it by its type would put a
// reference to the standard library's typeinfo among this object's symbols,
// which a wide object must not share (test-symbols.R).
Eigen::MatrixXd intermediate(index_t rows, index_t cols) {
    try {
        return Eigen::MatrixXd(rows, cols);
    } catch (...) {
        allocation_failed("an intermediate product", rows, cols);
    }
}

}  // namespace

void xy(ConstMat x, ConstMat y, double* out) { assign(out, x.rows, y.cols, view(x) * view(y)); }

void txy(ConstMat x, ConstMat y, double* out) {
    assign(out, x.cols, y.cols, view(x).transpose() * view(y));
}

void xty(ConstMat x, ConstMat y, double* out) {
    assign(out, x.rows, y.rows, view(x) * view(y).transpose());
}

// Three factors are always grouped left to right: the first product goes into
// one intermediate, which is then multiplied by the third factor. The grouping
// fixes the rounding of the result.
// The intermediate is Eigen's own, aligned, matrix.
void xyz(ConstMat x, ConstMat y, ConstMat z, double* out) {
    Eigen::MatrixXd t = intermediate(x.rows, y.cols);
    t.noalias() = view(x) * view(y);
    assign(out, x.rows, z.cols, t * view(z));
}

void xytz(ConstMat x, ConstMat y, ConstMat z, double* out) {
    Eigen::MatrixXd t = intermediate(x.rows, y.cols);
    t.noalias() = view(x) * view(y);
    assign(out, x.rows, z.rows, t * view(z).transpose());
}

void txyz(ConstMat x, ConstMat y, ConstMat z, double* out) {
    Eigen::MatrixXd t = intermediate(x.cols, y.cols);
    t.noalias() = view(x).transpose() * view(y);
    assign(out, x.cols, z.cols, t * view(z));
}

// out(r, c) = X(r, c) + X(c, r) for square X, one element at a time. The two
// triangles add the same two numbers, so the result is exactly symmetric.
// Walking the matrix in square tiles keeps both the column being written and
// the row being read in cache.
void x_plus_tx(ConstMat x, double* out) {
    const index_t n = x.rows;
    const double* a = x.data;
    const index_t tile = 64;
    for (index_t c0 = 0; c0 < n; c0 += tile) {
        const index_t c1 = c0 + tile < n ? c0 + tile : n;
        for (index_t r0 = 0; r0 < n; r0 += tile) {
            const index_t r1 = r0 + tile < n ? r0 + tile : n;
            for (index_t c = c0; c < c1; ++c) {
                for (index_t r = r0; r < r1; ++r) {
                    out[r + c * n] = a[r + c * n] + a[c + r * n];
                }
            }
        }
    }
}

// One multiplication per element (no power function): -0 squares to +0 and
// NaN stays NaN.
void elemwise_xx(ConstMat x, double* out) {
    const index_t len = x.rows * x.cols;
    const double* a = x.data;
    for (index_t k = 0; k < len; ++k) out[k] = a[k] * a[k];
}

void elemwise_xy(ConstMat x, ConstMat y, double* out) {
    const index_t len = y.rows * y.cols;
    const double* a = x.data;
    const double* b = y.data;
    for (index_t k = 0; k < len; ++k) out[k] = a[k] * b[k];
}

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

QM_WIDE_END
