// Column means and standard deviations (divisor n) of an n x p design, dense
// or in compressed columns, read in place: the centres and scales of a
// design for standardising it, with no copy of it and no matrix of squares;
// which columns are constant; and, with observation weights, the weighted
// means and standard deviations beside the plain ones. Each column is read
// twice while it is in cache, once for its sums and once for the squares of
// the deviations from its means, every sum in long double as R's colMeans()
// and colSums() take theirs. Plain arrays only; poll() is called after
// every million or so elements, so that the caller can check for an
// interrupt.
#ifndef QUILLMERE_MOMENTS_H
#define QUILLMERE_MOMENTS_H

#include <cfloat>
#include <cmath>

#include "design.h"
#include "kernels.h"

namespace quillmere {

// Where column_moments writes, one entry per column in each array. constant[j]
// is 1 when all n values of column j are equal (implicit zeros included; a
// column of no rows too). weighted_mean and weighted_sd are written only with
// weights, and may be null without.
struct ColumnMoments {
    double* mean;
    double* sd;
    int* constant;
    double* weighted_mean;
    double* weighted_sd;
};

namespace moments_detail {

// The square root of ss / count. The variance of a column of values beyond
// 1e154 or below 1e-154 in size is out of double's range; its square root is
// not, and is taken from the long double where long double has the range
// (x86, and quadruple precision elsewhere). Otherwise the rounding is
// double's.
inline double root_mean(long double ss, long double count) {
    const double var = static_cast<double>(ss / count);
    return var >= DBL_MIN && var <= DBL_MAX ? std::sqrt(var)
                                            : static_cast<double>(std::sqrt(ss / count));
}

// The moments of column j, n values of which `stored` are v[0 .. stored - 1],
// in the rows row(e), and the others zero; w the n weights (summing to
// total) or null.
template <class Row>
void column(const double* v, index_t stored, index_t n, Row row, const double* w, long double total,
            const ColumnMoments& out, index_t j) {
    const index_t zeros = n - stored;
    long double sum = 0, wsum = 0, wstored = 0;
    bool equal = true;
    for (index_t e = 0; e < stored; ++e) {
        sum += v[e];
        equal = equal && v[e] == v[0];
        if (w != nullptr) {
            const long double we = w[row(e)];
            wsum += we * v[e];
            wstored += we;
        }
    }
    out.constant[j] = equal && (stored == 0 || zeros == 0 || v[0] == 0) ? 1 : 0;
    const double m = n > 0 ? static_cast<double>(sum / n) : 0.0;
    const double wm = w != nullptr ? static_cast<double>(wsum / total) : 0.0;
    // the implicit zeros first: (n - stored) m^2, and their weight (never
    // below 0 by rounding) times wm^2
    long double ss = 0, wss = 0;
    if (zeros > 0) {
        ss = static_cast<long double>(zeros) * m * m;
        const long double wz = total - wstored;
        if (w != nullptr && wz > 0) wss = wz * wm * wm;
    }
    for (index_t e = 0; e < stored; ++e) {
        const double d = v[e] - m;
        ss += static_cast<long double>(d) * d;
        if (w != nullptr) {
            // in long double, which holds the deviation from the weighted
            // mean whatever the sizes of the value and the mean
            const long double wd = static_cast<long double>(v[e]) - wm;
            wss += w[row(e)] * wd * wd;
        }
    }
    out.mean[j] = m;
    out.sd[j] = root_mean(ss, n > 0 ? n : 1);
    if (w != nullptr) {
        out.weighted_mean[j] = wm;
        out.weighted_sd[j] = root_mean(wss, total);
    }
}

inline long double total(const double* w, index_t n) {
    long double t = 0;
    if (w != nullptr) {
        for (index_t i = 0; i < n; ++i) t += w[i];
    }
    return t;
}

}  // namespace moments_detail

// The moments of a dense x; w null (no weights) or n observation weights,
// whose weighted mean of column j is sum(w x[, j]) / sum(w) and whose
// weighted standard deviation the root of sum(w (x[, j] - that mean)^2) /
// sum(w) (for the fit's weights, which sum to n, the divisor n).
template <class Poll>
void column_moments(ConstMat x, const double* w, const ColumnMoments& out, Poll poll) {
    const index_t n = x.rows;
    const long double total = moments_detail::total(w, n);
    const index_t every = n > 0 ? (index_t(1) << 20) / n + 1 : 1;
    for (index_t j = 0; j < x.cols; ++j) {
        moments_detail::column(
            x.data + j * n, n, n, [](index_t e) { return e; }, w, total, out, j);
        if ((j + 1) % every == 0) poll();
    }
}

// The same for a design in compressed columns (design.h; its centre and u
// are not read), from the non-zeros alone: a column's implicit zeros add
// (n - nnz) m^2 to the squares of the deviations (their weight times m^2
// with weights).
template <class Poll>
void column_moments(const CscDesign& x, const double* w, const ColumnMoments& out, Poll poll) {
    const long double total = moments_detail::total(w, x.rows);
    index_t since = 0;
    for (index_t j = 0; j < x.cols; ++j) {
        const index_t e0 = x.begin[j], e1 = x.end[j];
        const int* rows = x.rowidx + e0;
        moments_detail::column(
            x.values + e0, e1 - e0, x.rows, [rows](index_t e) { return rows[e]; }, w, total, out,
            j);
        since += e1 - e0 + 1;
        if (since >= (index_t(1) << 20)) {
            since = 0;
            poll();
        }
    }
}

}  // namespace quillmere

#endif
