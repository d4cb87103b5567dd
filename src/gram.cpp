// The Gram cache and the products t(x) y (gram.h).
#include "gram.h"
#include "kernels.h"

#include <algorithm>

namespace quillmere {
namespace engine {
namespace {

// The products t(x) y are cut into blocks of x's columns of about this many
// operations, with a poll between blocks.
const double kBlockWork = 1 << 23;

// The sparse Gram columns' dense work array: at most this many doubles (32
// MiB), n per column scattered into it.
const index_t kScatterWork = index_t(1) << 22;

// Columns ks[0 .. m - 1] of t(x~) x~ for a dense x~ = x - 1 t(c) into out
// (p x m): the m columns gathered centred into xs (n x m), then t(x) xs less
// c t(1' xs). As 1' x~_k is zero but for rounding, this is t(x~) x~ with the
// rounding of an explicitly centred design, without the cancellation of
// t(x) x - n c t(c) when the centres are large beside the spreads.
void centred_gram(const Design& x, const index_t* ks, index_t m, std::vector<double>& xs,
                  double* out, Meter& meter) {
    const index_t n = x.dense.rows, p = x.dense.cols;
    xs.resize(n * m);
    std::vector<double> sums(m);
    for (index_t i = 0; i < m; ++i) {
        const double* src = x.dense.data + ks[i] * n;
        const double ck = x.center[ks[i]];
        double* dst = xs.data() + i * n;
        long double s = 0;
        for (index_t r = 0; r < n; ++r) {
            dst[r] = src[r] - ck;
            s += dst[r];
        }
        sums[i] = static_cast<double>(s);
    }
    const ConstMat xm = {xs.data(), n, m};
    if (m < kThinColumns) {
        txy_thin(x.dense, xm, out, p, meter);
    } else {
        txy_blocks(x.dense, xm, out, p, meter);
    }
    for (index_t i = 0; i < m; ++i) {
        double* o = out + i * p;
        for (index_t r = 0; r < p; ++r) o[r] -= x.center[r] * sums[i];
    }
    meter.add(2.0 * static_cast<double>(n + p) * m);
}

}  // namespace

// out (p x m, leading dimension ld) = t(x) y for x n x p and a thin y, n x m,
// column of x by column of x: each column is read from memory once and meets
// the m columns of y (which stay in cache) in m dot products (the library's
// vector kernel). A general
// product would first copy x into its packed layout, which for thin y costs
// more than the arithmetic. Polls as it goes.
void txy_thin(ConstMat x, ConstMat y, double* out, index_t ld, Meter& meter) {
    const index_t n = x.rows, p = x.cols, m = y.cols;
    const double per_column = 2.0 * static_cast<double>(n) * m + 1;
    const auto dot = kernels().dot;
    for (index_t c = 0; c < p; ++c) {
        const double* xc = x.data + c * n;
        for (index_t j = 0; j < m; ++j) dot(xc, y.data + j * n, n, out + c + j * ld);
        meter.add(per_column);
    }
}

// The same for a wider y, by blocks of x's columns through the library's
// product kernel, polling between blocks.
void txy_blocks(ConstMat x, ConstMat y, double* out, index_t ld, Meter& meter) {
    const index_t n = x.rows, p = x.cols, m = y.cols;
    if (p == 0 || m == 0) return;
    const double per_column = 2.0 * static_cast<double>(n) * m + 1;
    const index_t block = std::max<index_t>(1, static_cast<index_t>(kBlockWork / per_column));
    std::vector<double> tmp(std::min(block, p) * m);
    for (index_t c0 = 0; c0 < p; c0 += block) {
        const index_t cols = std::min(block, p - c0);
        const ConstMat xb = {x.data + c0 * n, n, cols};
        kernels().txy(xb, y, tmp.data());
        for (index_t j = 0; j < m; ++j) {
            std::copy(tmp.data() + j * cols, tmp.data() + (j + 1) * cols, out + j * ld + c0);
        }
        meter.add(per_column * cols);
    }
}

void gram_columns(const Design& x, const index_t* ks, index_t m, double* out, Meter& meter) {
    std::vector<double> xs;
    if (x.sparse != nullptr) {
        x.sparse->gram_columns(ks, m, out, meter);
    } else if (x.center != nullptr) {
        centred_gram(x, ks, m, xs, out, meter);
    } else {
        const index_t n = x.dense.rows;
        xs.resize(n * m);
        for (index_t i = 0; i < m; ++i) {
            const double* src = x.dense.data + ks[i] * n;
            std::copy(src, src + n, xs.data() + i * n);
        }
        const ConstMat xm = {xs.data(), n, m};
        txy_blocks(x.dense, xm, out, x.dense.cols, meter);
    }
}

GramCache::GramCache(index_t n, index_t p) : n_(n), p_(p), computed_(0), columns_(p) {}

const double* GramCache::column(const Design& x, index_t k, Monitor& monitor) {
    if (!columns_[k]) {
        std::unique_ptr<double[]> c(new double[p_]);
        Meter meter(monitor);
        if (x.sparse != nullptr) {
            x.sparse->gram_columns(&k, 1, c.get(), meter);
        } else if (x.center != nullptr) {
            std::vector<double> xs;
            centred_gram(x, &k, 1, xs, c.get(), meter);
        } else {
            const ConstMat xk = {x.dense.data + k * n_, n_, 1};
            txy_thin(x.dense, xk, c.get(), p_, meter);
        }
        columns_[k] = std::move(c);
        ++computed_;
    }
    return columns_[k].get();
}

void GramCache::fill(const Design& x, const std::vector<index_t>& ks, Monitor& monitor) {
    std::vector<index_t> missing;
    for (const index_t k : ks) {
        if (!columns_[k]) missing.push_back(k);
    }
    if (missing.empty()) return;
    if (missing.size() == 1) {
        column(x, missing[0], monitor);
        return;
    }
    Meter meter(monitor);
    // In groups of at most 64 columns, so that the gathered columns of x and
    // the block of t(x) x stay small.
    const index_t group = 64;
    std::vector<double> out;
    for (std::size_t g0 = 0; g0 < missing.size(); g0 += group) {
        const index_t m = std::min<index_t>(group, static_cast<index_t>(missing.size() - g0));
        out.resize(p_ * m);
        gram_columns(x, missing.data() + g0, m, out.data(), meter);
        for (index_t i = 0; i < m; ++i) {
            std::unique_ptr<double[]> c(new double[p_]);
            std::copy(out.data() + i * p_, out.data() + (i + 1) * p_, c.get());
            columns_[missing[g0 + i]] = std::move(c);
            ++computed_;
        }
    }
}

SparseDesign::SparseDesign(const CscDesign& d) : d_(d), au_(d.cols, 0.0), uu_(0) {
    for (index_t k = 0; k < d_.cols; ++k) {
        double s = 0;
        for (index_t e = d_.begin[k]; e < d_.end[k]; ++e) s += d_.values[e] * u(d_.rowidx[e]);
        au_[k] = s;
    }
    if (d_.u == nullptr) {
        uu_ = static_cast<double>(d_.rows);
    } else {
        for (index_t i = 0; i < d_.rows; ++i) uu_ += d_.u[i] * d_.u[i];
    }
}

double SparseDesign::column_ss(index_t k) const {
    const double m = center(k);
    double ss = 0, u2 = 0;
    for (index_t e = d_.begin[k]; e < d_.end[k]; ++e) {
        const double ui = u(d_.rowidx[e]);
        const double v = d_.values[e] - ui * m;
        ss += v * v;
        u2 += ui * ui;
    }
    return ss + (uu_ - u2) * m * m;
}

void SparseDesign::txe(const double* E, const double* c, index_t m, double* out, index_t ld,
                       Meter& meter) const {
    const index_t n = d_.rows;
    for (index_t k = 0; k < d_.cols; ++k) {
        const index_t e0 = d_.begin[k], e1 = d_.end[k];
        for (index_t j = 0; j < m; ++j) {
            const double* ej = E + j * n;
            double s = 0;
            for (index_t e = e0; e < e1; ++e) s += d_.values[e] * ej[d_.rowidx[e]];
            out[k + j * ld] = c != nullptr ? s - au_[k] * c[j] : s;
        }
        meter.add(2.0 * static_cast<double>(e1 - e0) * m + 1);
    }
}

void SparseDesign::gram_columns(const index_t* ks, index_t m, double* out, Meter& meter) const {
    const index_t n = d_.rows, p = d_.cols;
    // The work array holds at most kScatterWork doubles: for a long design
    // the columns go through it a few at a time.
    const index_t at_once =
        std::max<index_t>(1, std::min<index_t>(m, kScatterWork / std::max<index_t>(n, 1)));
    if (at_once < m) {
        for (index_t c0 = 0; c0 < m; c0 += at_once) {
            gram_columns(ks + c0, std::min(at_once, m - c0), out + c0 * p, meter);
        }
        return;
    }
    // the m columns side by side in each row, so that one non-zero of A
    // meets all of them in one run of memory
    std::vector<double> w(n * m, 0.0), acc(m);
    for (index_t c = 0; c < m; ++c) {
        const index_t k = ks[c];
        for (index_t e = d_.begin[k]; e < d_.end[k]; ++e) w[d_.rowidx[e] * m + c] = d_.values[e];
    }
    for (index_t i = 0; i < p; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const index_t e0 = d_.begin[i], e1 = d_.end[i];
        for (index_t e = e0; e < e1; ++e) {
            const double a = d_.values[e];
            const double* wr = w.data() + d_.rowidx[e] * m;
            for (index_t c = 0; c < m; ++c) acc[c] += a * wr[c];
        }
        const double mi = center(i);
        for (index_t c = 0; c < m; ++c) {
            const index_t k = ks[c];
            const double mk = center(k);
            out[i + c * p] = acc[c] - mi * au_[k] - au_[i] * mk + uu_ * mi * mk;
        }
        meter.add(2.0 * static_cast<double>(e1 - e0) * m + 4.0 * m);
    }
    for (index_t c = 0; c < m; ++c) out[ks[c] + c * p] = column_ss(ks[c]);
}

}  // namespace engine
}  // namespace quillmere
