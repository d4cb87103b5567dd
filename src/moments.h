// Column means and standard deviations (divisor n) of an n x p matrix, read
// in place: the scales of a design for standardising it, with no copy of it
// and no matrix of squares. Each column is read twice while it is in cache,
// once for its mean and once for the squares of the deviations from it, both
// sums in long double as R's colMeans() and colSums() take theirs. Plain
// arrays only; poll() is called after every million or so elements, so that
// the caller can check for an interrupt.
#ifndef QUILLMERE_MOMENTS_H
#define QUILLMERE_MOMENTS_H

#include <cfloat>
#include <cmath>

#include "design.h"
#include "kernels.h"

namespace quillmere {

template <class Poll>
void column_moments(ConstMat x, double* mean, double* sd, Poll poll) {
    const index_t n = x.rows;
    const index_t every = n > 0 ? (index_t(1) << 20) / n + 1 : 1;
    for (index_t j = 0; j < x.cols; ++j) {
        const double* col = x.data + j * n;
        long double sum = 0;
        for (index_t i = 0; i < n; ++i) sum += col[i];
        const double m = static_cast<double>(sum / n);
        long double ss = 0;
        for (index_t i = 0; i < n; ++i) {
            const double d = col[i] - m;
            ss += static_cast<long double>(d) * d;
        }
        mean[j] = m;
        // The variance of a column of values beyond 1e154 or below 1e-154 in
        // size is out of double's range; its square root is not, and is
        // taken from the long double where long double has the range (x86,
        // and quadruple precision elsewhere). Otherwise the rounding is
        // double's, as it always was.
        const double var = static_cast<double>(ss / n);
        sd[j] = var >= DBL_MIN && var <= DBL_MAX ? std::sqrt(var)
                                                 : static_cast<double>(std::sqrt(ss / n));
        if ((j + 1) % every == 0) poll();
    }
}

// The same for a design in compressed columns (design.h; its centre and u
// are not read), from the non-zeros alone: a column's implicit zeros add
// (n - nnz) m^2 to the squares of the deviations. constant[j] is 1 when
// all of column j's n values are equal: every stored value equals the
// first, and is zero unless all n are stored (an empty column is zero).
template <class Poll>
void csc_column_moments(const CscDesign& x, double* mean, double* sd, int* constant, Poll poll) {
    const index_t n = x.rows;
    index_t since = 0;
    for (index_t j = 0; j < x.cols; ++j) {
        const index_t e0 = x.begin[j], e1 = x.end[j];
        long double sum = 0;
        bool equal = true;
        for (index_t e = e0; e < e1; ++e) {
            sum += x.values[e];
            equal = equal && x.values[e] == x.values[e0];
        }
        constant[j] = equal && (e1 == e0 || e1 - e0 == n || x.values[e0] == 0) ? 1 : 0;
        const double m = n > 0 ? static_cast<double>(sum / n) : 0.0;
        long double ss = static_cast<long double>(n - (e1 - e0)) * m * m;
        for (index_t e = e0; e < e1; ++e) {
            const double d = x.values[e] - m;
            ss += static_cast<long double>(d) * d;
        }
        mean[j] = m;
        const double var = n > 0 ? static_cast<double>(ss / n) : 0.0;
        sd[j] = var >= DBL_MIN && var <= DBL_MAX
                    ? std::sqrt(var)
                    : static_cast<double>(std::sqrt(ss / (n > 0 ? n : 1)));
        since += e1 - e0 + 1;
        if (since >= (index_t(1) << 20)) {
            since = 0;
            poll();
        }
    }
}

}  // namespace quillmere

#endif
