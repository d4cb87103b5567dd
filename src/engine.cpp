// The path engine (see engine.h).
#include "engine.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace quillmere {
namespace engine {
namespace {

typedef Eigen::Map<const Eigen::MatrixXd> ConstMatMap;

// The products t(x) y are cut into blocks of x's columns of about this many
// operations, with a poll between blocks.
const double kBlockWork = 1 << 23;

// Below this many columns of y, t(x) y is formed by dot products (see
// txy_thin); from it on by the library's product kernel.
const index_t kThinColumns = 4;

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

// The blocks that one coordinate's step reaches: for each column j of S the
// rows l with S[l, j] != 0 and those entries.
struct Couplings {
    std::vector<index_t> start;  // K + 1 offsets
    std::vector<index_t> block;
    std::vector<double> value;

    // The connected components of the blocks under the coupling: blocks of
    // different components never meet, so each converges on its own.
    std::vector<index_t> component;
    index_t components;

    Couplings(const double* s, index_t K) : start(K + 1, 0), component(K, -1), components(0) {
        for (index_t j = 0; j < K; ++j) {
            for (index_t l = 0; l < K; ++l) {
                const double v = s[l + j * K];
                if (v != 0) {
                    block.push_back(l);
                    value.push_back(v);
                }
            }
            start[j + 1] = static_cast<index_t>(block.size());
        }
        std::vector<index_t> stack;
        for (index_t j0 = 0; j0 < K; ++j0) {
            if (component[j0] >= 0) continue;
            component[j0] = components;
            stack.push_back(j0);
            while (!stack.empty()) {
                const index_t j = stack.back();
                stack.pop_back();
                for (index_t i = start[j]; i < start[j + 1]; ++i) {
                    if (component[block[i]] < 0) {
                        component[block[i]] = components;
                        stack.push_back(block[i]);
                    }
                }
            }
            ++components;
        }
    }
};

struct Coord {
    std::int32_t k, j;
};

class PathFit {
public:
    PathFit(const Problem& pb, GramCache* cache, Meter& meter)
        : pb_(pb), p_(pb.p), K_(pb.K), pk_(pb.p * pb.K), n_(pb.x.rows), cache_(cache),
          meter_(meter), couplings_(pb.s, pb.K), B_(pk_, 0.0), G_(pk_), h_(pk_),
          weight_(pk_, 0.0), member_(pk_, 0), qcol_(pb.q != nullptr || pb.mode == kCovariance ? pb.p : 0, nullptr),
          part_max_(couplings_.components, 0.0), g_current_(false), dot_(kernels().dot),
          axpy_(kernels().axpy) {}

    index_t run(const Output& out);

private:
    // Column k of Q: given, or from the cache.
    const double* qcol(index_t k) {
        const double* c = qcol_[k];
        if (c == nullptr) {
            c = pb_.q != nullptr ? pb_.q + k * p_ : cache_->column(pb_.x, k, meter_.monitor());
            qcol_[k] = c;
        }
        return c;
    }

    void setup();
    void refresh_gradient();
    template <Mode M>
    double sweep(const std::vector<Coord>& set);
    template <Mode M>
    bool fit_level(index_t l, const Output& out);
    bool check_outside();
    void rebuild_working_set();

    const Problem& pb_;
    const index_t p_, K_, pk_, n_;
    GramCache* cache_;
    Meter& meter_;
    Couplings couplings_;
    std::vector<double> B_;       // p x K coefficients
    std::vector<double> G_;       // p x K: R - Q B t(S)
    std::vector<double> E_;       // n x K: (y - x B) S, residual mode
    std::vector<double> h_;       // p x K: Q[k, k] S[j, j]
    std::vector<double> weight_;  // p x K: Lambda at the current level
    std::vector<unsigned char> member_;  // p x K: in the working set
    std::vector<const double*> qcol_;
    std::vector<Coord> working_, active_;
    std::vector<double> part_max_;  // per component: the last sweep's largest decrease
    bool g_current_;  // residual mode: G is t(x) E for the current E
    // The vector kernels of the chosen build: every long loop of a step.
    void (*const dot_)(const double*, const double*, index_t, double*);
    void (*const axpy_)(double, const double*, index_t, double*);
};

// The state at the start: B, G and (residual mode) E at the given start.
void PathFit::setup() {
    const double* s = pb_.s;
    // Diagonal of Q.
    std::vector<double> qdiag(p_);
    if (pb_.q != nullptr) {
        for (index_t k = 0; k < p_; ++k) qdiag[k] = pb_.q[k + k * p_];
    } else {
        for (index_t k = 0; k < p_; ++k) {
            const double* xk = pb_.x.data + k * n_;
            dot_(xk, xk, n_, &qdiag[k]);
            meter_.add(2.0 * n_);
        }
    }
    for (index_t k = 0; k < p_; ++k) {
        for (index_t j = 0; j < K_; ++j) h_[k + j * p_] = qdiag[k] * s[j + j * K_];
    }
    if (pb_.start != nullptr) std::copy(pb_.start, pb_.start + pk_, B_.begin());
    // Rows of B with a non-zero entry, and B t(S) on them.
    std::vector<index_t> rows;
    for (index_t k = 0; k < p_; ++k) {
        for (index_t j = 0; j < K_; ++j) {
            if (B_[k + j * p_] != 0) {
                rows.push_back(k);
                break;
            }
        }
    }
    std::vector<double> bs(K_);
    auto row_times_st = [&](index_t k) {
        for (index_t l = 0; l < K_; ++l) {
            double v = 0;
            for (index_t j = 0; j < K_; ++j) v += B_[k + j * p_] * s[l + j * K_];
            bs[l] = v;
        }
    };
    if (pb_.mode == kCovariance) {
        std::copy(pb_.r, pb_.r + pk_, G_.begin());
        for (const index_t k : rows) {
            const double* qk = qcol(k);
            row_times_st(k);
            for (index_t l = 0; l < K_; ++l) {
                if (bs[l] != 0) axpy_(-bs[l], qk, p_, G_.data() + l * p_);
            }
            meter_.add(2.0 * p_ * K_);
        }
    } else {
        // E = (y - x B) t(S), t(S) = S: y t(S) and then the rows of B.
        E_.assign(n_ * K_, 0.0);
        const ConstMatMap y(pb_.y.data, n_, K_);
        const ConstMatMap S(s, K_, K_);
        Eigen::Map<Eigen::MatrixXd> E(E_.data(), n_, K_);
        E.noalias() = y * S.transpose();
        meter_.add(2.0 * n_ * K_ * K_);
        for (const index_t k : rows) {
            const double* xk = pb_.x.data + k * n_;
            row_times_st(k);
            for (index_t l = 0; l < K_; ++l) {
                if (bs[l] != 0) axpy_(-bs[l], xk, n_, E_.data() + l * n_);
            }
            meter_.add(2.0 * n_ * K_);
        }
        refresh_gradient();
    }
}

// Residual mode: G = t(x) E, one product.
void PathFit::refresh_gradient() {
    if (g_current_) return;
    const ConstMat e = {E_.data(), n_, K_};
    if (K_ < kThinColumns) {
        txy_thin(pb_.x, e, G_.data(), p_, meter_);
    } else {
        txy_blocks(pb_.x, e, G_.data(), p_, meter_);
    }
    g_current_ = true;
}

// One sweep over `set`: each coordinate moved to the minimiser of F along
// it. Returns the largest decrease of n F by one step.
template <Mode M>
double PathFit::sweep(const std::vector<Coord>& set) {
    double dmax = 0;
    std::fill(part_max_.begin(), part_max_.end(), 0.0);
    double* const part_max = part_max_.data();
    const index_t* const part = couplings_.component.data();
    double* const B = B_.data();
    double* const G = G_.data();
    const double* const h = h_.data();
    const double* const w = weight_.data();
    const index_t* const cstart = couplings_.start.data();
    const index_t* const cblock = couplings_.block.data();
    const double* const cvalue = couplings_.value.data();
    const index_t len = M == kCovariance ? p_ : n_;
    double* const E = E_.data();
    const double* const x = pb_.x.data;
    double work = 0;
    for (const Coord c : set) {
        const index_t k = c.k, j = c.j;
        const index_t kj = k + j * p_;
        const double hk = h[kj];
        double a;
        if (M == kCovariance) {
            a = G[kj] + hk * B[kj];
            work += 4;
        } else {
            dot_(x + k * n_, E + j * n_, n_, &a);
            a += hk * B[kj];
            work += 2.0 * n_;
        }
        const double lam = w[kj];
        const double z = std::fabs(a) - lam;
        const double nw = z > 0 ? std::copysign(z, a) / hk : 0.0;
        const double old = B[kj];
        if (nw == old) continue;
        const double d = old - nw;
        const double dec = d * ((old + nw) * hk - 2 * a) + 2 * lam * (std::fabs(old) - std::fabs(nw));
        B[kj] = nw;
        const double delta = -d;
        const index_t c0 = cstart[j], c1 = cstart[j + 1];
        if (M == kCovariance) {
            const double* qk = qcol(k);
            for (index_t i = c0; i < c1; ++i) axpy_(-(delta * cvalue[i]), qk, p_, G + cblock[i] * p_);
        } else {
            const double* xk = x + k * n_;
            for (index_t i = c0; i < c1; ++i) axpy_(-(delta * cvalue[i]), xk, n_, E + cblock[i] * n_);
            g_current_ = false;
        }
        work += 2.0 * len * static_cast<double>(c1 - c0);
        if (dec > dmax) dmax = dec;
        if (dec > part_max[part[j]]) part_max[part[j]] = dec;
        if (work >= kPollWork) {
            meter_.add(work);
            work = 0;
        }
    }
    meter_.add(work);
    return dmax;
}

// The coordinates outside the working set that violate the optimality
// conditions (|G| > Lambda at B = 0) join it. Returns whether any did.
bool PathFit::check_outside() {
    if (pb_.mode == kResidual) refresh_gradient();
    bool any = false;
    for (index_t kj = 0; kj < pk_; ++kj) {
        if (!member_[kj] && h_[kj] > 0 && std::fabs(G_[kj]) > weight_[kj]) {
            member_[kj] = 1;
            any = true;
        }
    }
    meter_.add(static_cast<double>(pk_));
    if (any) rebuild_working_set();
    return any;
}

// The working set in sweep order: row k outer, block j inner, so that the
// steps on one column of Q (or of x) follow one another.
//
// Covariance mode on a design: the columns of Q that the working set may
// need are computed now, together.
void PathFit::rebuild_working_set() {
    working_.clear();
    std::vector<index_t> rows;
    for (index_t k = 0; k < p_; ++k) {
        bool any = false;
        for (index_t j = 0; j < K_; ++j) {
            if (member_[k + j * p_]) {
                working_.push_back(Coord{static_cast<std::int32_t>(k), static_cast<std::int32_t>(j)});
                any = true;
            }
        }
        if (any && pb_.mode == kCovariance && pb_.q == nullptr && qcol_[k] == nullptr) rows.push_back(k);
    }
    meter_.add(static_cast<double>(pk_));
    if (rows.size() > 1) cache_->fill(pb_.x, rows, meter_.monitor());
}

template <Mode M>
bool PathFit::fit_level(index_t l, const Output& out) {
    const double level = pb_.lambda[l];
    const double previous = l > 0 ? pb_.lambda[l - 1] : level;
    const double tol = pb_.tol * pb_.nscale;  // on n F
    const double* pen = pb_.penalty;
    // Weights, and the working set by the sequential strong rule: a
    // coefficient at zero whose gradient at the previous level's solution is
    // below its weight times (2 level - previous) stays out, unless the
    // check of the optimality conditions brings it in.
    const double cut = 2 * level - previous;
    for (index_t kj = 0; kj < pk_; ++kj) {
        weight_[kj] = (pb_.scale * level) * pen[kj];
        const bool keep = B_[kj] != 0 || pen[kj] == 0 ||
                          std::fabs(G_[kj]) >= (pb_.scale * cut) * pen[kj];
        member_[kj] = keep && h_[kj] > 0;
    }
    meter_.add(4.0 * pk_);
    rebuild_working_set();

    int passes = 0;
    bool converged = false;
    while (passes < pb_.maxit) {
        const double dmax = sweep<M>(working_);
        ++passes;
        if (!(dmax > tol)) {
            if (!check_outside()) {
                converged = true;
                break;
            }
            continue;
        }
        // The non-zero coefficients until they settle, each component of
        // the coupling for as long as it moves.
        active_.clear();
        for (const Coord c : working_) {
            if (B_[c.k + c.j * p_] != 0 && part_max_[couplings_.component[c.j]] > tol) {
                active_.push_back(c);
            }
        }
        while (!active_.empty() && passes < pb_.maxit) {
            const double da = sweep<M>(active_);
            ++passes;
            if (!(da > tol)) break;
            if (couplings_.components > 1) {
                const index_t* const part = couplings_.component.data();
                const double* const part_max = part_max_.data();
                active_.erase(std::remove_if(active_.begin(), active_.end(),
                                             [&](const Coord c) { return !(part_max[part[c.j]] > tol); }),
                              active_.end());
            }
        }
    }
    if (M == kResidual) refresh_gradient();

    // Results: F = (-<B, R + G> + 2 <Lambda, |B|>) / n, from the state.
    double fit = 0, pen_sum = 0;
    index_t nonzero = 0;
    for (index_t kj = 0; kj < pk_; ++kj) {
        const double b = B_[kj];
        if (b != 0) {
            fit += b * (pb_.r[kj] + G_[kj]);
            pen_sum += weight_[kj] * std::fabs(b);
            ++nonzero;
        }
    }
    std::copy(B_.begin(), B_.end(), out.beta + l * pk_);
    out.niter[l] = passes;
    out.converged[l] = converged ? 1 : 0;
    out.fit[l] = fit / pb_.nscale;
    out.objective[l] = (2 * pen_sum - fit) / pb_.nscale;
    return meter_.monitor().level_done(l, nonzero, passes, converged, out.fit[l]);
}

index_t PathFit::run(const Output& out) {
    setup();
    index_t l = 0;
    while (l < pb_.nlambda) {
        const bool go_on = pb_.mode == kCovariance ? fit_level<kCovariance>(l, out) : fit_level<kResidual>(l, out);
        ++l;
        if (!go_on) break;
    }
    // Levels the path ended before hold defined values, never what the
    // caller's buffers happened to contain.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(out.beta + l * pk_, out.beta + pb_.nlambda * pk_, 0.0);
    std::fill(out.niter + l, out.niter + pb_.nlambda, 0);
    std::fill(out.converged + l, out.converged + pb_.nlambda, 0);
    std::fill(out.objective + l, out.objective + pb_.nlambda, nan);
    std::fill(out.fit + l, out.fit + pb_.nlambda, nan);
    std::copy(G_.begin(), G_.end(), out.gradient);
    return l;
}

}  // namespace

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

namespace {

// A given Q must be positive semi-definite up to rounding: Q + delta I, with
// delta a small multiple of the rounding in its largest diagonal entry,
// must have a Cholesky factor. (t(x) x computed here is so by construction.)
void check_gram(const double* q, index_t p) {
    if (p == 0) return;
    const ConstMatMap Q(q, p, p);
    const double top = Q.diagonal().cwiseAbs().maxCoeff();
    const double delta = 64.0 * (p + 64) * Eigen::NumTraits<double>::epsilon() * top;
    Eigen::MatrixXd shifted = Q;
    shifted.diagonal().array() += delta;
    Eigen::LLT<Eigen::MatrixXd> chol(shifted);
    if (chol.info() != Eigen::Success || !(top < HUGE_VAL)) {
        throw std::invalid_argument("'Q' must be positive semi-definite");
    }
}

}  // namespace

index_t fit_path(const Problem& problem, GramCache* cache, Monitor& monitor, const Output& out) {
    const ConstMatMap S(problem.s, problem.K, problem.K);
    Eigen::LLT<Eigen::MatrixXd> chol(S);
    if (chol.info() != Eigen::Success) throw std::invalid_argument("'omega' must be positive definite");
    if (problem.q != nullptr) check_gram(problem.q, problem.p);
    std::unique_ptr<GramCache> own;
    if (problem.q != nullptr || problem.mode != kCovariance) cache = nullptr;
    if (problem.q == nullptr && problem.mode == kCovariance && cache == nullptr) {
        own.reset(new GramCache(problem.x.rows, problem.p));
        cache = own.get();
    }
    Meter meter(monitor);
    PathFit fit(problem, cache, meter);
    return fit.run(out);
}

}  // namespace engine
}  // namespace quillmere
