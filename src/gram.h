// The columns of Q = t(x) x that the path engine's covariance mode reads,
// computed when first needed and kept between fits on the same design, and
// the products t(x) y they and the residual mode's gradients are made of.
#ifndef QUILLMERE_GRAM_H
#define QUILLMERE_GRAM_H

#include "engine.h"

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
    const double* column(ConstMat x, index_t k, Monitor& monitor);
    bool has(index_t k) const { return columns_[k] != nullptr; }

    // Computes the columns in `ks` that are missing, as one product (far
    // faster than one at a time: x is read once, not once per column).
    void fill(ConstMat x, const std::vector<index_t>& ks, Monitor& monitor);

private:
    index_t n_, p_, computed_;
    std::vector<std::unique_ptr<double[]>> columns_;
};

}  // namespace engine
}  // namespace quillmere

#endif
