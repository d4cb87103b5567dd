// The path engine (see engine.h), compiled once per build (fits.h): the
// standard library's headers and the library's own are read before the
// wide region opens, Eigen inside it (kernel_prelude.h).
#include "engine.h"
#include "failure.h"
#include "fits.h"
#include "gram.h"
#include "precision.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "kernel_prelude.h"

QM_WIDE_BEGIN

#include "eigen_config.h"

#include <Eigen/Cholesky>

#include "path_fit.h"

namespace quillmere {
namespace engine {
namespace QM_KERNEL_NS {

// esum = 1' E, residual mode on a centred dense design.
void PathFit::column_sums_of_e() {
    esum_.assign(K_, 0.0);
    for (index_t j = 0; j < K_; ++j) {
        const double* ej = E_.data() + j * n_;
        long double s = 0;
        for (index_t i = 0; i < n_; ++i) s += ej[i];
        esum_[j] = static_cast<double>(s);
    }
    meter_.add(static_cast<double>(n_) * K_);
}

// The state at the start: the diagonal of Q, B at the given start, and the
// state at B.
void PathFit::setup() {
    if (center_ != nullptr && xsum_.empty()) {
        // 1' x~_k of a centred dense design, once for the fit
        xsum_.assign(p_, 0.0);
        for (index_t k = 0; k < p_; ++k) {
            const double* xk = pb_.x.data + k * n_;
            const double mk = center_[k];
            long double sum = 0;
            for (index_t i = 0; i < n_; ++i) sum += xk[i] - mk;
            xsum_[k] = static_cast<double>(sum);
        }
        meter_.add(2.0 * n_ * p_);
    }
    if (pb_.q != nullptr) {
        for (index_t k = 0; k < p_; ++k) qdiag_[k] = pb_.q[k + k * p_];
    } else if (sparse_) {
        for (index_t k = 0; k < p_; ++k) {
            qdiag_[k] = sparse_->column_ss(k);
            meter_.add(3.0 * sparse_->nonzeros(k) + 1);
        }
    } else if (center_ != nullptr) {
        // ||x_k - m_k||^2, without the cancellation of ||x_k||^2 - n m_k^2
        for (index_t k = 0; k < p_; ++k) {
            const double* xk = pb_.x.data + k * n_;
            const double mk = center_[k];
            double ss = 0;
            for (index_t i = 0; i < n_; ++i) {
                const double v = xk[i] - mk;
                ss += v * v;
            }
            qdiag_[k] = ss;
            meter_.add(3.0 * n_);
        }
    } else {
        for (index_t k = 0; k < p_; ++k) {
            const double* xk = pb_.x.data + k * n_;
            dot_(xk, xk, n_, &qdiag_[k]);
            meter_.add(2.0 * n_);
        }
    }
    // the diagonal reads every column of the design once
    if (pb_.q == nullptr) read_design();
    if (pb_.start != nullptr) std::copy(pb_.start, pb_.start + pk_, B_.begin());
    reset_state();
}

// The rows of B with a non-zero entry.
std::vector<index_t> PathFit::nonzero_rows() const {
    std::vector<index_t> rows;
    for (index_t k = 0; k < p_; ++k) {
        for (index_t j = 0; j < K_; ++j) {
            if (B_[k + j * p_] != 0) {
                rows.push_back(k);
                break;
            }
        }
    }
    return rows;
}

// h = Q[k, k] S[j, j], the curvature of each coordinate.
void PathFit::set_diagonal() {
    for (index_t k = 0; k < p_; ++k) {
        for (index_t j = 0; j < K_; ++j) h_[k + j * p_] = qdiag_[k] * s_[j + j * K_];
    }
}

// h and D (covariance mode) or E (residual mode) at the current B, S and R;
// G is left to be formed when a level needs it.
void PathFit::reset_state() {
    const double* s = s_.data();
    set_diagonal();
    const std::vector<index_t> rows = nonzero_rows();
    std::vector<double> bs(K_);
    auto row_times_st = [&](index_t k) {
        for (index_t l = 0; l < K_; ++l) {
            double v = 0;
            for (index_t j = 0; j < K_; ++j) v += B_[k + j * p_] * s[l + j * K_];
            bs[l] = v;
        }
    };
    if (pb_.mode == kCovariance) {
        // D = Q B from the rows of B in use; G follows from it
        D_.assign(pk_, 0.0);
        for (const index_t k : rows) {
            const double* qk = qcol(k);
            for (index_t l = 0; l < K_; ++l) {
                const double b = B_[k + l * p_];
                if (b != 0) axpy_(b, qk, p_, D_.data() + l * p_);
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
        if (sparse_) {
            // E_s = y t(S) - A B t(S) and c = -t(B t(S)) m: the steps'
            // updates, all at once
            offset_.assign(K_, 0.0);
            const CscDesign& a = sparse_->csc();
            for (const index_t k : rows) {
                row_times_st(k);
                const double mk = sparse_->center(k);
                for (index_t l = 0; l < K_; ++l) {
                    if (bs[l] == 0) continue;
                    double* el = E_.data() + l * n_;
                    for (index_t e = a.begin[k]; e < a.end[k]; ++e)
                        el[a.rowidx[e]] -= bs[l] * a.values[e];
                    offset_[l] -= bs[l] * mk;
                }
                meter_.add(2.0 * sparse_->nonzeros(k) * K_ + K_);
            }
            g_current_ = false;
            return;
        }
        for (const index_t k : rows) {
            const double* xk = pb_.x.data + k * n_;
            row_times_st(k);
            for (index_t l = 0; l < K_; ++l) {
                if (bs[l] == 0) continue;
                if (center_ != nullptr) {
                    caxpy_(-bs[l], xk, center_[k], n_, E_.data() + l * n_);
                } else {
                    axpy_(-bs[l], xk, n_, E_.data() + l * n_);
                }
            }
            meter_.add(2.0 * n_ * K_);
        }
        if (center_ != nullptr) column_sums_of_e();
    }
    // G follows when a level needs it
    g_current_ = false;
}

// A joint fit keeps t(x) y instead of R = t(x) y S, which a new S would
// have to form again: R[k, j] is read as sum_l t(x) y[k, l] S[l, j] where
// needed.
void PathFit::start_joint(const double* xty) {
    xty_ = xty;
    setup();
}

void PathFit::set_omega(const double* s) {
    std::copy(s, s + K_ * K_, s_.begin());
    couplings_ = Couplings(s_.data(), K_);
    part_max_.assign(couplings_.components, 0.0);
    if (pb_.mode == kCovariance) {
        // D = Q B does not depend on S: h and G only
        set_diagonal();
        g_current_ = false;
    } else {
        reset_state();
    }
}

void PathFit::residual_crossprod(const double* yty, double* out) {
    const std::vector<index_t> rows = nonzero_rows();
    const index_t m = static_cast<index_t>(rows.size());
    Eigen::Map<Eigen::MatrixXd> C(out, K_, K_);
    C = ConstMatMap(yty, K_, K_);
    if (m == 0) return;
    Eigen::MatrixXd BA(m, K_);
    for (index_t i = 0; i < m; ++i) {
        for (index_t j = 0; j < K_; ++j) BA(i, j) = B_[rows[i] + j * p_];
    }
    if (pb_.mode == kCovariance) {
        // t(E) E = t(y) y - t(t(x) y) B - t(B) t(x) y + t(B) D, D = Q B,
        // is symmetric: its symmetric part t(y) y - sym(t(B) (2 t(x) y - D))
        // in one product, on the rows of B in use (made exactly symmetric
        // below)
        Eigen::MatrixXd T(m, K_);
        for (index_t i = 0; i < m; ++i) {
            for (index_t j = 0; j < K_; ++j)
                T(i, j) = 2 * xty_[rows[i] + j * p_] - D_[rows[i] + j * p_];
        }
        const Eigen::MatrixXd P = BA.transpose() * T;
        C.noalias() -= P;
        // a residual's sum of squares, computed as a difference, rounds
        // below zero where the fit is exact; the residual covariance's
        // diagonal (its scales, a logarithm and square roots of it) needs
        // it at zero there
        for (index_t j = 0; j < K_; ++j) C(j, j) = std::max(C(j, j), 0.0);
        meter_.add(2.0 * m * K_ * K_);
    } else if (sparse_) {
        // E = y - x B = y - A B + u t(t(B) m), formed densely (n x K, as y)
        Eigen::MatrixXd E = ConstMatMap(pb_.y.data, n_, K_);
        const CscDesign& a = sparse_->csc();
        std::vector<double> mb(K_, 0.0);
        for (index_t i = 0; i < m; ++i) {
            const index_t k = rows[i];
            const double mk = sparse_->center(k);
            for (index_t j = 0; j < K_; ++j) {
                const double b = BA(i, j);
                if (b == 0) continue;
                for (index_t e = a.begin[k]; e < a.end[k]; ++e)
                    E(a.rowidx[e], j) -= b * a.values[e];
                mb[j] += mk * b;
            }
        }
        for (index_t j = 0; j < K_; ++j) {
            if (mb[j] == 0) continue;
            for (index_t i = 0; i < n_; ++i) E(i, j) += mb[j] * sparse_->u(i);
        }
        C.noalias() = E.transpose() * E;
        meter_.add(2.0 * n_ * K_ * (m + K_));
    } else {
        // E = y - x B (x~ for a centred design)
        Eigen::MatrixXd E = ConstMatMap(pb_.y.data, n_, K_);
        for (index_t i = 0; i < m; ++i) {
            const double* xk = pb_.x.data + rows[i] * n_;
            for (index_t j = 0; j < K_; ++j) {
                if (BA(i, j) == 0) continue;
                if (center_ != nullptr) {
                    caxpy_(-BA(i, j), xk, center_[rows[i]], n_, E.data() + j * n_);
                } else {
                    axpy_(-BA(i, j), xk, n_, E.data() + j * n_);
                }
            }
        }
        C.noalias() = E.transpose() * E;
        meter_.add(2.0 * n_ * K_ * (m + K_));
    }
    // exactly symmetric
    for (index_t j = 0; j < K_; ++j) {
        for (index_t l = j + 1; l < K_; ++l) {
            const double v = (C(l, j) + C(j, l)) / 2;
            C(l, j) = v;
            C(j, l) = v;
        }
    }
}

// G from the state: R - D t(S) (covariance mode) or t(x) E (residual
// mode), one product.
void PathFit::refresh_gradient() {
    if (g_current_) return;
    if (pb_.mode == kCovariance) {
        Eigen::Map<Eigen::MatrixXd> G(G_.data(), p_, K_);
        const ConstMatMap D(D_.data(), p_, K_), S(s_.data(), K_, K_);
        if (couplings_.sparse) {
            // a sparse S: each column of G from the columns its entries
            // reach
            for (index_t j = 0; j < K_; ++j) {
                if (xty_ != nullptr) {
                    G.col(j).setZero();
                } else {
                    G.col(j) = Eigen::Map<const Eigen::VectorXd>(r_.data() + j * p_, p_);
                }
                for (index_t i = couplings_.start[j]; i < couplings_.start[j + 1]; ++i) {
                    const index_t l = couplings_.block[i];
                    const double v = couplings_.value[i];
                    if (xty_ != nullptr) {
                        G.col(j) +=
                            v * (Eigen::Map<const Eigen::VectorXd>(xty_ + l * p_, p_) - D.col(l));
                    } else {
                        G.col(j) -= v * D.col(l);
                    }
                }
            }
            meter_.add(3.0 * p_ * couplings_.start[K_]);
            ++reads_[0];
            g_current_ = true;
            return;
        }
        if (xty_ != nullptr) {
            G.noalias() = (ConstMatMap(xty_, p_, K_) - D) * S.transpose();
        } else {
            G = ConstMatMap(r_.data(), p_, K_);
            G.noalias() -= D * S.transpose();
        }
        meter_.add(2.0 * p_ * K_ * K_);
        ++reads_[0];
        g_current_ = true;
        return;
    }
    ++reads_[0];
    read_design();
    if (sparse_) {
        // t(x) E_true = A' E_s - (A' u) t(c): see sweep()
        sparse_->txe(E_.data(), offset_.data(), K_, G_.data(), p_, meter_);
        g_current_ = true;
        return;
    }
    const ConstMat e = {E_.data(), n_, K_};
    if (K_ < kThinColumns) {
        txy_thin(pb_.x, e, G_.data(), p_, meter_);
    } else {
        txy_blocks(pb_.x, e, G_.data(), p_, meter_);
    }
    if (center_ != nullptr) {
        // t(x~) E = t(x) E - m t(1' E)
        column_sums_of_e();
        for (index_t j = 0; j < K_; ++j) {
            for (index_t k = 0; k < p_; ++k) G_[k + j * p_] -= center_[k] * esum_[j];
        }
        meter_.add(2.0 * pk_);
    }
    g_current_ = true;
}

// The state one sweep reads and writes, hoisted out of its loop, and the
// sweep's counts of work, columns and bytes read. The steps below are
// inlined into the loop so that these stay in its registers.
PathFit::Sweep PathFit::sweep_state() {
    Sweep w;
    w.B = B_.data();
    w.D = D_.data();
    w.r = r_.data();
    w.x0 = xty_;
    w.s = s_.data();
    w.sparse = couplings_.sparse;
    w.h = h_.data();
    w.w = weight_.data();
    w.rw = ridge_.data();
    w.cstart = couplings_.start.data();
    w.cblock = couplings_.block.data();
    w.cvalue = couplings_.value.data();
    w.E = E_.data();
    w.x = pb_.x.data;
    w.sd = sparse_.get();
    w.begin = w.sd != nullptr ? w.sd->csc().begin : nullptr;
    w.end = w.sd != nullptr ? w.sd->csc().end : nullptr;
    w.rowidx = w.sd != nullptr ? w.sd->csc().rowidx : nullptr;
    w.values = w.sd != nullptr ? w.sd->csc().values : nullptr;
    w.offset = offset_.data();
    w.center = center_;
    w.xsum = xsum_.data();
    w.esum = esum_.data();
    w.lower = pb_.lower;
    w.upper = pb_.upper;
    return w;
}

// a: minus half the slope of n F's quadratic part at B[k, j] = 0, the others
// held.
template <Mode M>
__attribute__((always_inline)) inline double PathFit::slope(Sweep& w, index_t k, index_t j) {
    const index_t kj = k + j * p_;
    const double hk = w.h[kj];
    double a;
    if (M == kCovariance) {
        // G[k, j] = R[k, j] - sum_l D[k, l] S[j, l], R = t(x) y S in
        // a joint fit; for a sparse S the sum runs over its non-zero
        // S[l, j] alone (the zero terms would not change it)
        const double* const sj = w.s + j * K_;
        const index_t c0 = w.cstart[j], c1 = w.cstart[j + 1];
        if (w.x0 != nullptr) {
            a = hk * w.B[kj];
            if (w.sparse) {
                for (index_t i = c0; i < c1; ++i) {
                    const index_t l = w.cblock[i];
                    a += (w.x0[k + l * p_] - w.D[k + l * p_]) * w.cvalue[i];
                }
            } else {
                for (index_t l = 0; l < K_; ++l) a += (w.x0[k + l * p_] - w.D[k + l * p_]) * sj[l];
            }
        } else {
            a = w.r[kj] + hk * w.B[kj];
            if (w.sparse) {
                for (index_t i = c0; i < c1; ++i) a -= w.D[k + w.cblock[i] * p_] * w.cvalue[i];
            } else {
                for (index_t l = 0; l < K_; ++l) a -= w.D[k + l * p_] * sj[l];
            }
        }
        w.work += 2.0 * static_cast<double>(w.sparse ? c1 - c0 : K_) + 2;
    } else if (w.sd != nullptr) {
        // E_true = E_s - u t(c) and x = A - u t(m):
        //   x_k' E_true[, j] = A_k' E_s[, j] - (A_k' u) c[j] - m_k u' E_true[, j],
        // and the last term vanishes. With an intercept m is the column
        // centre for u (m = A' u / u' u), so u' x = u' A - (u' u) t(m) = 0,
        // and y is centred alike (u' y = 0): u' E_true = u' (y - x B) S = 0
        // for every B. Without one m = 0. Either way only column k's
        // non-zeros and the offset c[j] are read.
        const double* const ej = w.E + j * n_;
        double dotk = 0;
        for (index_t e = w.begin[k]; e < w.end[k]; ++e) dotk += w.values[e] * ej[w.rowidx[e]];
        a = dotk - w.sd->au(k) * w.offset[j];
        a += hk * w.B[kj];
        w.work += 2.0 * static_cast<double>(w.end[k] - w.begin[k]) + 2;
        ++w.columns;
        w.bytes += 12.0 * static_cast<double>(w.end[k] - w.begin[k]);
    } else {
        // a centred dense design: x~_k' E[, j] = x_k' E[, j] - m_k (1' E[, j])
        dot_(w.x + k * n_, w.E + j * n_, n_, &a);
        if (w.center != nullptr) a -= w.center[k] * w.esum[j];
        a += hk * w.B[kj];
        w.work += 2.0 * n_;
        ++w.columns;
        w.bytes += 8.0 * n_;
    }
    return a;
}

// B[kj] moved to the minimiser of F along it given the slope a: returns
// whether it moved, with the move in *delta and the decrease of n F in *dec.
__attribute__((always_inline)) inline bool PathFit::step_to(Sweep& w, index_t kj, double a,
                                                            double* delta, double* dec) {
    // the ridge part adds its weight to the coordinate's curvature h, not
    // to a
    const double lam = w.w[kj];
    const double hr = w.h[kj] + w.rw[kj];
    const double z = std::fabs(a) - lam;
    double nw = z > 0 ? std::copysign(z, a) / hr : 0.0;
    // F is convex along the coordinate: its minimiser within the bounds
    // is the free one moved to the nearer bound
    if (w.lower != nullptr) nw = std::max(w.lower[kj], std::min(w.upper[kj], nw));
    const double old = w.B[kj];
    if (nw == old) return false;
    const double d = old - nw;
    *dec = d * ((old + nw) * hr - 2 * a) + 2 * lam * (std::fabs(old) - std::fabs(nw));
    w.B[kj] = nw;
    *delta = -d;
    return true;
}

// The state after B[k, j] moved by delta. Covariance mode: one column of
// D = Q B, whatever the coupling (the coupled blocks read it through S);
// residual mode: the coupled blocks of E.
template <Mode M>
__attribute__((always_inline)) inline void PathFit::update(Sweep& w, index_t k, index_t j,
                                                           double delta) {
    const index_t c0 = w.cstart[j], c1 = w.cstart[j + 1];
    if (M == kCovariance) {
        axpy_(delta, qcol(k), p_, w.D + j * p_);
        w.work += 2.0 * p_;
        ++w.columns;
        w.bytes += 8.0 * p_;
    } else if (w.sd != nullptr) {
        // E_true loses delta S[l, j] x_k in each coupled block l:
        // E_s along A_k's non-zeros, c along m_k
        const double mk = w.sd->center(k);
        const index_t e0 = w.begin[k], e1 = w.end[k];
        for (index_t i = c0; i < c1; ++i) {
            const double f = -(delta * w.cvalue[i]);
            double* const el = w.E + w.cblock[i] * n_;
            for (index_t e = e0; e < e1; ++e) el[w.rowidx[e]] += f * w.values[e];
            w.offset[w.cblock[i]] += f * mk;
        }
        w.work += (2.0 * static_cast<double>(e1 - e0) + 2) * static_cast<double>(c1 - c0);
        w.columns += static_cast<double>(c1 - c0);
        w.bytes += 12.0 * static_cast<double>(e1 - e0) * static_cast<double>(c1 - c0);
    } else {
        const double* xk = w.x + k * n_;
        for (index_t i = c0; i < c1; ++i) {
            const double f = -(delta * w.cvalue[i]);
            if (w.center != nullptr) {
                // along x~_k itself: E never holds the centring's
                // large terms, which would cancel in its products
                caxpy_(f, xk, w.center[k], n_, w.E + w.cblock[i] * n_);
                w.esum[w.cblock[i]] += f * w.xsum[k];
            } else {
                axpy_(f, xk, n_, w.E + w.cblock[i] * n_);
            }
        }
        w.work += 2.0 * n_ * static_cast<double>(c1 - c0);
        w.columns += static_cast<double>(c1 - c0);
        w.bytes += 8.0 * n_ * static_cast<double>(c1 - c0);
    }
}

// One sweep over `set`: each coordinate moved to the minimiser of F along
// it. Returns the largest decrease of n F by one step.
template <Mode M>
double PathFit::sweep(const std::vector<Coord>& set) {
    double dmax = 0;
    std::fill(part_max_.begin(), part_max_.end(), 0.0);
    double* const part_max = part_max_.data();
    const index_t* const part = couplings_.component.data();
    Sweep w = sweep_state();
    for (const Coord c : set) {
        const index_t k = c.k, j = c.j;
        const double a = slope<M>(w, k, j);
        double delta, dec;
        if (!step_to(w, k + j * p_, a, &delta, &dec)) continue;
        update<M>(w, k, j, delta);
        g_current_ = false;
        if (dec > dmax) dmax = dec;
        if (dec > part_max[part[j]]) part_max[part[j]] = dec;
        if (w.work >= kPollWork) {
            meter_.add(w.work);
            w.work = 0;
        }
    }
    meter_.add(w.work);
    reads_[1] += w.columns;
    reads_[2] += w.bytes;
    return dmax;
}

// The coordinates outside the working set that violate the optimality
// conditions (|G| > alpha Lambda at B = 0, where the ridge part's gradient
// is zero) join it. Returns whether any did.
bool PathFit::check_outside() {
    refresh_gradient();
    bool any = false;
    for (index_t kj = 0; kj < pk_; ++kj) {
        if (!member_[kj] && h_[kj] > 0 && violation(kj) > 0) {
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
                working_.push_back(
                    Coord{static_cast<std::int32_t>(k), static_cast<std::int32_t>(j)});
                any = true;
            }
        }
        if (any && pb_.mode == kCovariance && pb_.q == nullptr && qcol_[k] == nullptr)
            rows.push_back(k);
    }
    meter_.add(static_cast<double>(pk_));
    if (rows.size() > 1) cache_->fill(design_, rows, meter_.monitor());
}

// One step of the exact solve on its set A with the set's signs: the
// minimiser b of F on A's face of the orthant solves
//   H b = R_A - alpha Lambda_A sign,  H = (Q[k, k'] S[j, j'])_A + diag((1 - alpha) Lambda_2)_A,
// and B moves towards it to the minimiser of F along the segment (F is
// convex and quadratic between the points where a coefficient crosses
// zero). A coefficient whose crossing ends the move lands on zero and
// leaves A. Returns 2 when B reached b or is b already up to rounding (the
// optimum on A), 1 when it stopped short, 0 when H is not positive
// definite or its curvatures lie too far apart.
int PathFit::exact_step() {
    const index_t na = static_cast<index_t>(exact_at_.size());
    Eigen::MatrixXd H(na, na);
    Eigen::VectorXd rhs(na), g(na);
    std::vector<index_t> ks(na), js(na);
    for (index_t a = 0; a < na; ++a) {
        ks[a] = exact_at_[a] % p_;
        js[a] = exact_at_[a] / p_;
    }
    // the lower triangle, which is all the factorisation reads
    for (index_t b = 0; b < na; ++b) {
        const double* const q = qcol(ks[b]);
        const double* const sb = s_.data() + js[b] * K_;
        for (index_t a = b; a < na; ++a) H(a, b) = q[ks[a]] * sb[js[a]];
    }
    for (index_t a = 0; a < na; ++a) {
        const index_t kj = exact_at_[a], k = ks[a], j = js[a];
        H(a, a) += ridge_[kj];
        // G[k, j] at the current B, from D = Q B; g the slope of the
        // smooth part of -n F / 2
        double gk = r_at(kj);
        for (index_t l = 0; l < K_; ++l) gk -= D_[k + l * p_] * s_[j + l * K_];
        g(a) = gk - ridge_[kj] * B_[kj];
        rhs(a) = r_at(kj) - weight_[kj] * exact_sign_[a];
    }
    meter_.add(static_cast<double>(na) * na * (na / 3.0 + 2) + 2.0 * na * K_);
    // coefficients whose curvatures lie beyond kExactSpan of one another
    // (an Omega far from the responses' units) are fitted apart by the
    // sweeps: in one system the small ones' terms are lost to rounding
    if (!(H.diagonal().maxCoeff() <= kExactSpan * H.diagonal().minCoeff())) return 0;
    const Eigen::LLT<Eigen::MatrixXd> chol(H);
    if (chol.info() != Eigen::Success) return 0;
    Eigen::VectorXd delta = chol.solve(rhs);
    if (!delta.allFinite()) return 0;
    const double top = delta.cwiseAbs().maxCoeff();
    for (index_t a = 0; a < na; ++a) delta(a) -= B_[exact_at_[a]];
    // B is the optimum on A already, up to the rounding of the solve (the
    // line search would read that rounding's noise)
    if (!(delta.cwiseAbs().maxCoeff() > kExactRound * top)) return 2;
    const double dhd = delta.dot(H.selfadjointView<Eigen::Lower>() * delta), dg = delta.dot(g);
    if (!(dhd > 0)) return 0;
    // the crossings of zero inside the segment, in order; the minimiser
    // along it lies in the first piece whose own minimiser is inside it
    std::vector<double> cross;
    for (index_t a = 0; a < na; ++a) {
        const double t = -B_[exact_at_[a]] / delta(a);
        if (exact_sign_[a] != 0 && t > 0 && t < 1) cross.push_back(t);
    }
    std::sort(cross.begin(), cross.end());
    cross.push_back(1.0);
    double t0 = 0, best = 1;
    for (const double t1 : cross) {
        const double mid = (t0 + t1) / 2;
        double pen_slope = 0;
        for (index_t a = 0; a < na; ++a) {
            const index_t kj = exact_at_[a];
            pen_slope += weight_[kj] * delta(a) * (B_[kj] + mid * delta(a) > 0 ? 1.0 : -1.0);
        }
        const double root = (dg - pen_slope) / dhd;
        if (root < t1) {
            best = std::max(root, t0);
            break;
        }
        t0 = t1;
    }
    meter_.add(static_cast<double>(na) * static_cast<double>(cross.size()));
    // no descent along the segment: B is the optimum on A up to rounding
    if (!(best > 0)) return 2;
    index_t kept = 0;
    for (index_t a = 0; a < na; ++a) {
        const index_t kj = exact_at_[a];
        double nw = B_[kj] + best * delta(a);
        if (exact_sign_[a] != 0 && (-B_[kj] / delta(a) == best || nw * exact_sign_[a] <= 0)) nw = 0;
        const double d = nw - B_[kj];
        if (d != 0) {
            B_[kj] = nw;
            axpy_(d, qcol(ks[a]), p_, D_.data() + js[a] * p_);
            exact_moved_ = true;
        }
        if (nw == 0 && exact_sign_[a] != 0) {
            in_exact_[kj] = 0;
        } else {
            exact_at_[kept] = kj;
            exact_sign_[kept] = exact_sign_[a];
            ++kept;
        }
    }
    exact_at_.resize(kept);
    exact_sign_.resize(kept);
    meter_.add(2.0 * p_ * na);
    reads_[1] += static_cast<double>(na);
    reads_[2] += 8.0 * p_ * na;
    g_current_ = false;
    return best == 1 ? 2 : 1;
}

// Coordinate descent crawls where the non-zero coefficients' columns are
// nearly collinear: each step along one undoes part of the last along its
// neighbour, and the sweeps stop by their tolerance far from the level's
// solution, with coefficients that belong at zero still in. The exact solve
// finds the solution as an active-set method does: the optimum on the set
// of non-zero coefficients (exact_step() until B reaches it), then the
// coordinate outside that violates its optimality condition most joins the
// set with its gradient's sign, until none violates it (to kExactSlack,
// the rounding of G). Each step lowers F. Covariance mode alone (its Q
// columns are at hand), without bounds. Returns whether B is the solution;
// else B is left where the steps took it (no worse than before), when a
// system is singular, the set grows past kExactMax or the work passes the
// budget: a few times the work of the level's sweeps so far (of
// kExactAfter of them at least).
bool PathFit::exact_level(int passes) {
    double budget = 4.0 * std::max(passes, kExactAfter) * static_cast<double>(working_.size()) *
                    static_cast<double>(p_);
    exact_moved_ = false;
    if (pb_.lower != nullptr) return false;
    in_exact_.assign(pk_, 0);
    exact_at_.clear();
    exact_sign_.clear();
    for (index_t kj = 0; kj < pk_; ++kj) {
        if (B_[kj] != 0 || (weight_[kj] == 0 && h_[kj] > 0)) {
            exact_at_.push_back(kj);
            exact_sign_.push_back(weight_[kj] == 0 ? 0.0 : (B_[kj] > 0 ? 1.0 : -1.0));
            in_exact_[kj] = 1;
        }
    }
    bool added = false;
    bool solved = false;
    index_t last = -1;  // the coordinate that joined last
    while (budget > 0) {
        const double na = static_cast<double>(exact_at_.size());
        const double cost = na * na * (na / 3.0 + 2) + 2.0 * p_ * na;
        if (na == 0 || na > static_cast<double>(kExactMax) || cost > budget) break;
        budget -= cost;
        const int r = exact_step();
        if (r == 0) break;
        if (r == 1) continue;
        // the optimum on the set: the worst violation outside it, by the
        // decrease of n F a step on it alone would give
        refresh_gradient();
        budget -= static_cast<double>(pk_) * K_;
        index_t worst = -1;
        double gain = 0;
        for (index_t kj = 0; kj < pk_; ++kj) {
            if (in_exact_[kj] || !(h_[kj] > 0)) continue;
            const double v = violation(kj);
            if (v > 0 && v * v / (h_[kj] + ridge_[kj]) > gain) {
                gain = v * v / (h_[kj] + ridge_[kj]);
                worst = kj;
            }
        }
        if (worst < 0) {
            solved = true;
            break;
        }
        // a coordinate that joined and left without B moving: rounding
        // holds the set where it is
        if (worst == last) break;
        last = worst;
        exact_at_.push_back(worst);
        exact_sign_.push_back(G_[worst] > 0 ? 1.0 : -1.0);
        in_exact_[worst] = 1;
        if (!member_[worst]) {
            member_[worst] = 1;
            added = true;
        }
    }
    if (added) rebuild_working_set();
    return solved;
}

template <Mode M>
Level PathFit::fit_level(double level, double previous, bool again) {
    const double tol = tol_;  // on n F
    const double* pen = pb_.penalty;
    const double* rpen = pb_.ridge != nullptr ? pb_.ridge : pen;
    const double held = std::numeric_limits<double>::infinity();
    // Weights, and the working set by the sequential strong rule: a
    // coefficient at zero whose gradient at the previous level's solution is
    // below its weight times alpha (2 level - previous) stays out, unless the
    // check of the optimality conditions brings it in. Fitting the same
    // level again (after a new S) starts from the last working set instead,
    // without a gradient.
    if (!again) refresh_gradient();
    const double cut = 2 * level - previous;
    const double alpha = pb_.alpha;
    const double ridge = hold_ ? 0.0 : (pb_.scale * level) * (1 - alpha);
    // Held coefficients have an infinite weight: a step takes them to zero
    // and the check never finds them violating.
    for (index_t kj = 0; kj < pk_; ++kj) {
        weight_[kj] = hold_ ? (pen[kj] > 0 ? held : 0.0) : (pb_.scale * level * alpha) * pen[kj];
        ridge_[kj] = ridge * rpen[kj];
        const bool keep =
            B_[kj] != 0 || pen[kj] == 0 ||
            (again ? member_[kj] != 0
                   : !hold_ && std::fabs(G_[kj]) >= (pb_.scale * cut * alpha) * pen[kj]);
        member_[kj] = keep && h_[kj] > 0;
    }
    meter_.add(5.0 * pk_);
    rebuild_working_set();

    int passes = 0;
    int next_exact = kExactAfter;
    // the polish below: covariance mode, a known S, a path whose sweeps
    // have crawled before (on columns far from collinear it finds the
    // sweeps' point already the solution, at a cost a small level notices)
    bool polished = M != kCovariance || xty_ != nullptr || !crawled_;
    bool converged = false;
    while (passes < pb_.maxit) {
        const double dmax = sweep<M>(working_);
        ++passes;
        if (!(dmax > tol)) {
            if (check_outside()) continue;
            // Settled by the sweeps' tolerance, which on nearly collinear
            // columns passes points well away from the level's solution:
            // the exact solve takes B there within its budget. Its solution meets
            // the conditions by construction; should it stop short, the
            // sweeps go on from where it left B. The joint fit's B steps
            // are left to the sweeps (and to the solve when they crawl):
            // each is one of several a level's alternation takes, and the
            // polish would cost more than it gives there.
            if (!polished) {
                polished = true;
                if (!exact_level(passes) && exact_moved_) continue;
            }
            converged = true;
            break;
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
            if (M == kCovariance && passes >= next_exact) {
                next_exact *= 4;
                crawled_ = true;
                if (exact_level(passes)) break;
            }
            if (couplings_.components > 1) {
                const index_t* const part = couplings_.component.data();
                const double* const part_max = part_max_.data();
                active_.erase(
                    std::remove_if(active_.begin(), active_.end(),
                                   [&](const Coord c) { return !(part_max[part[c.j]] > tol); }),
                    active_.end());
            }
        }
    }
    refresh_gradient();

    // Results: F = (-<B, R + G> + 2 <alpha Lambda, |B|> + <(1 - alpha)
    // Lambda_2, B^2>) / n, from the state.
    Level lv = {0, passes, converged, 0.0, 0.0};
    double ridge_part = 0;  // apart, so that the lasso's sum is what it was
    for (index_t kj = 0; kj < pk_; ++kj) {
        const double b = B_[kj];
        if (b != 0) {
            lv.fit += b * (r_at(kj) + G_[kj]);
            lv.penalty += weight_[kj] * std::fabs(b);
            ridge_part += ridge_[kj] * b * b;
            ++lv.nonzero;
        }
    }
    lv.penalty += ridge_part / 2;
    return lv;
}

Level PathFit::step(double level, double previous, bool again) {
    return pb_.mode == kCovariance ? fit_level<kCovariance>(level, previous, again)
                                   : fit_level<kResidual>(level, previous, again);
}

void PathFit::write(index_t l, const Level& lv, const Output& out) const {
    if (out.beta != nullptr) {
        std::copy(B_.begin(), B_.end(), out.beta + l * pk_);
    } else {
        out.sparse_beta->append(B_.data(), p_, K_);
    }
    out.niter[l] = lv.passes;
    out.converged[l] = lv.converged ? 1 : 0;
    out.nonzero[l] = static_cast<int>(lv.nonzero);
    out.fit[l] = lv.fit / pb_.nscale;
    out.objective[l] = (2 * lv.penalty - lv.fit) / pb_.nscale;
}

void fill_unreached(index_t from, index_t levels, index_t pk, const Output& out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // (sparse levels hold the fitted levels alone)
    if (out.beta != nullptr) std::fill(out.beta + from * pk, out.beta + levels * pk, 0.0);
    std::fill(out.niter + from, out.niter + levels, 0);
    std::fill(out.converged + from, out.converged + levels, 0);
    std::fill(out.nonzero + from, out.nonzero + levels, 0);
    std::fill(out.objective + from, out.objective + levels, nan);
    std::fill(out.fit + from, out.fit + levels, nan);
}

index_t PathFit::run(const Output& out) {
    setup();
    const PathEnd& end = pb_.end;
    double previous = 0;  // the previous level's deviance ratio
    index_t l = 0;
    while (l < pb_.nlambda) {
        const double level = pb_.lambda[l];
        const Level lv = step(level, l > 0 ? pb_.lambda[l - 1] : level);
        write(l, lv, out);
        const bool go_on =
            meter_.monitor().level_done(l, lv.nonzero, lv.passes, lv.converged, out.fit[l]);
        ++l;
        if (!go_on) break;
        if (end.early) {
            const double dev = 1 - (end.null_loss - out.fit[l - 1]) / end.null_loss;
            if (path_ends(end, l, dev, previous)) break;
            previous = dev;
        }
    }
    fill_unreached(l, pb_.nlambda, pk_, out);
    std::copy(G_.begin(), G_.end(), out.gradient);
    report_reads(out);
    return l;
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

}  // namespace QM_KERNEL_NS

// Compiled once, with the baseline build.
#if !defined(QM_WIDE_KERNELS)
bool path_ends(const PathEnd& end, index_t levels, double dev, double previous) {
    return end.early && levels >= end.min_levels &&
           (dev - previous < end.fdev * dev || dev > end.devmax);
}

void SparseLevels::append(const double* B, index_t p, index_t K) {
    for (index_t j = 0; j < K; ++j) {
        for (index_t k = 0; k < p; ++k) {
            const double b = B[k + j * p];
            if (b == 0) continue;
            if (row.size() >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
                throw std::length_error(
                    "the path has more non-zero coefficients than a sparse matrix holds");
            }
            row.push_back(static_cast<int>(k));
            value.push_back(b);
        }
        colptr.push_back(static_cast<int>(row.size()));
    }
}
#endif

namespace QM_KERNEL_NS {

index_t fit_path(const Problem& problem, GramCache* cache, Monitor& monitor, const Output& out) {
    require_definite(problem.s, problem.K);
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

extern const Fits fits = {fit_path, fit_joint_path, precision::QM_KERNEL_NS::fit};

}  // namespace QM_KERNEL_NS
}  // namespace engine
}  // namespace quillmere

QM_WIDE_END
