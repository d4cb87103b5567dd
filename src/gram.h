// The columns of Q = t(x) x that the path engine's covariance mode reads,
// computed when first needed and kept between fits on the same design, and
// the products t(x) y they and the residual mode's gradients are made of.
#ifndef QUILLMERE_GRAM_H
#define QUILLMERE_GRAM_H

#include "design.h"
#include "monitor.h"

#include <memory>
#include <vector>

namespace quillmere {
namespace engine {

// Below this many columns of y, t(x) y is formed by dot products (txy_thin);
// from it on by the library's product kernel (txy_blocks).
const index_t kThinColumns = 4;

// out (p x m, leading dimension ld) = t(x) y for x n x p and y n x m,
// metered: txy_thin column of x by column of x (for a thin y), txy_blocks by
// blocks of x's columns through the product kernel.
void txy_thin(ConstMat x, ConstMat y, double* out, index_t ld, Meter& meter);
void txy_blocks(ConstMat x, ConstMat y, double* out, index_t ld, Meter& meter);

// A design in compressed columns (design.h) with what every product with
// x~ = A - u t(m) needs of its centring, computed once: A' u and u' u.
class SparseDesign {
public:
    explicit SparseDesign(const CscDesign& d);

    const CscDesign& csc() const { return d_; }
    index_t rows() const { return d_.rows; }
    index_t cols() const { return d_.cols; }
    double center(index_t k) const { return d_.center != nullptr ? d_.center[k] : 0.0; }
    double u(index_t i) const { return d_.u != nullptr ? d_.u[i] : 1.0; }
    // A_k' u, column k's share of the centring
    double au(index_t k) const { return au_[k]; }
    double uu() const { return uu_; }
    index_t nonzeros(index_t k) const { return d_.end[k] - d_.begin[k]; }

    // ||x~_k||^2, summed as sum over the non-zeros of (a - u m_k)^2 plus the
    // implicit zeros' (u' u - sum over the non-zeros of u^2) m_k^2: no
    // cancellation between ||A_k||^2 and its centring term.
    double column_ss(index_t k) const;

    // out (p x m, leading dimension ld) = t(x~) E + ... for the residual
    // mode's offset form E_true = E - u t(c): out[k, j] = A_k' E[, j] -
    // (A_k' u) c[j] (c null: zeros), which is x~_k' E_true[, j] whenever
    // u' E_true = 0 (see PathFit's residual mode). E is n x m.
    void txe(const double* E, const double* c, index_t m, double* out, index_t ld,
             Meter& meter) const;

    // Columns ks[0 .. m - 1] of t(x~) x~ into out (p x m):
    // A' A_k - m (u' A_k) - (A' u) m_k + (u' u) m m_k, from column k
    // scattered into a dense work array and one pass over A's non-zeros
    // for all m columns; the diagonal entry is column_ss(k).
    void gram_columns(const index_t* ks, index_t m, double* out, Meter& meter) const;

private:
    CscDesign d_;
    std::vector<double> au_;
    double uu_;
};

// The design of a fit as the Gram cache and the path engine read it: dense
// (sparse null; x - 1 t(m) when center holds m), or in compressed columns
// (dense.data null, dense.rows and dense.cols its extents).
struct Design {
    ConstMat dense;
    const SparseDesign* sparse;
    const double* center;  // the dense design's p centres, or null: zeros
};

// Columns ks[0 .. m - 1] of Q = t(x) x into out (p x m), as one product: for
// a sparse design SparseDesign::gram_columns, for a centred dense one t(x)
// x~_ks less the centring's rounding residue (no cancellation of t(x) x - n
// m t(m)), else t(x) x_ks by the product kernel.
void gram_columns(const Design& x, const index_t* ks, index_t m, double* out, Meter& meter);

// Columns of Q = t(x) x as they have been computed, for any number of fits on
// the same n x p design.
class GramCache {
public:
    GramCache(index_t n, index_t p);

    index_t n() const { return n_; }
    index_t p() const { return p_; }
    index_t computed() const { return computed_; }

    // Column k of t(x) x, computed now (polling the monitor as it goes) if it
    // has not been before. Stays valid as long as the cache.
    const double* column(const Design& x, index_t k, Monitor& monitor);
    bool has(index_t k) const { return columns_[k] != nullptr; }

    // Computes the columns in `ks` that are missing, as one product (far
    // faster than one at a time: x is read once, not once per column).
    void fill(const Design& x, const std::vector<index_t>& ks, Monitor& monitor);

private:
    index_t n_, p_, computed_;
    std::vector<std::unique_ptr<double[]>> columns_;
};

}  // namespace engine
}  // namespace quillmere

#endif
