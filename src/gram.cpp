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

GramCache::GramCache(index_t n, index_t p) : n_(n), p_(p), computed_(0), columns_(p) {}

const double* GramCache::column(ConstMat x, index_t k, Monitor& monitor) {
    if (!columns_[k]) {
        std::unique_ptr<double[]> c(new double[p_]);
        const ConstMat xk = {x.data + k * n_, n_, 1};
        Meter meter(monitor);
        txy_thin(x, xk, c.get(), p_, meter);
        columns_[k] = std::move(c);
        ++computed_;
    }
    return columns_[k].get();
}

void GramCache::fill(ConstMat x, const std::vector<index_t>& ks, Monitor& monitor) {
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
    std::vector<double> xs, out;
    for (std::size_t g0 = 0; g0 < missing.size(); g0 += group) {
        const index_t m = std::min<index_t>(group, static_cast<index_t>(missing.size() - g0));
        xs.resize(n_ * m);
        out.resize(p_ * m);
        for (index_t i = 0; i < m; ++i) {
            const double* src = x.data + missing[g0 + i] * n_;
            std::copy(src, src + n_, xs.data() + i * n_);
        }
        const ConstMat xm = {xs.data(), n_, m};
        txy_blocks(x, xm, out.data(), p_, meter);
        for (index_t i = 0; i < m; ++i) {
            std::unique_ptr<double[]> c(new double[p_]);
            std::copy(out.data() + i * p_, out.data() + (i + 1) * p_, c.get());
            columns_[missing[g0 + i]] = std::move(c);
            ++computed_;
        }
    }
}

}  // namespace engine
}  // namespace quillmere
