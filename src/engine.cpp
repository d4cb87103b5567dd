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

namespace quillmere {
namespace engine {
namespace QM_KERNEL_NS {
namespace {

typedef Eigen::Map<const Eigen::MatrixXd> ConstMatMap;

// A K x K factor whose non-zero entries are at most this share of the
// whole (1 / kSparseShare) is multiplied by its entries rather than as a
// dense matrix.
constexpr index_t kSparseShare = 4;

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

    // S is sparse enough to be read by its entries (kSparseShare)
    bool sparse;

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
        sparse = K > 1 && start[K] * kSparseShare <= K * K;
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

// The statistics of one fitted level.
struct Level {
    index_t nonzero;
    int passes;
    bool converged;
    double fit;      // <B, R + G>: R's part of n F
    double penalty;  // <alpha Lambda, |B|> + <(1 - alpha) Lambda_2, B^2> / 2
};

class PathFit {
public:
    PathFit(const Problem& pb, GramCache* cache, Meter& meter)
        : pb_(pb),
          p_(pb.p),
          K_(pb.K),
          pk_(pb.p * pb.K),
          n_(pb.x.rows),
          cache_(cache),
          meter_(meter),
          center_(pb.sparse == nullptr && pb.x.data != nullptr ? pb.center : nullptr),
          s_(pb.s, pb.s + pb.K * pb.K),
          couplings_(pb.s, pb.K),
          B_(pk_, 0.0),
          G_(pk_),
          h_(pk_),
          qdiag_(pb.p),
          weight_(pk_, 0.0),
          ridge_(pk_, 0.0),
          member_(pk_, 0),
          qcol_(pb.q != nullptr || pb.mode == kCovariance ? pb.p : 0, nullptr),
          part_max_(couplings_.components, 0.0),
          tol_(pb.tol * pb.nscale),
          hold_(false),
          g_current_(false),
          dot_(kernels().dot),
          axpy_(kernels().axpy),
          caxpy_(kernels().caxpy) {
        if (pb.r != nullptr) r_.assign(pb.r, pb.r + pk_);
        if (pb.sparse != nullptr) {
            sparse_.reset(new SparseDesign(*pb.sparse));
            meter_.add(2.0 * p_ + n_);
        }
        design_ = Design{pb.x, sparse_.get(), pb.sparse == nullptr ? pb.center : nullptr};
    }

    // The known-Omega path, written to out level by level.
    index_t run(const Output& out);

    // For the joint fit: the state at the start (B from pb.start, R read
    // from t(x) y and S), a new S with the state brought to it, one level's
    // fit from the current B (hold: the penalised coefficients at zero, the
    // others free; again: the same level after a new S), and the residuals'
    // cross product t(E) E of the current B (K x K, E = y - x B), from the
    // state.
    void start_joint(const double* xty);
    void set_omega(const double* s);
    Level step(double level, double previous, bool again = false);
    void residual_crossprod(const double* yty, double* out);
    void set_tol(double tol) { tol_ = tol * pb_.nscale; }
    void set_hold(bool hold) { hold_ = hold; }
    void write(index_t l, const Level& lv, const Output& out) const;
    const std::vector<double>& beta() const { return B_; }
    // G at the last level fitted (each level ends with it formed).
    const std::vector<double>& gradient() const { return G_; }
    Meter& meter() { return meter_; }
    // Output::reads so far, into out.reads when it is given.
    void report_reads(const Output& out) const {
        if (out.reads != nullptr) std::copy(reads_, reads_ + 3, out.reads);
    }

private:
    // The bytes of column k of the design as a step reads it.
    double column_bytes(index_t k) const {
        return sparse_ ? 12.0 * static_cast<double>(sparse_->nonzeros(k))
                       : 8.0 * static_cast<double>(n_);
    }
    // Counts a read of every column of the design.
    void read_design() {
        for (index_t k = 0; k < p_; ++k) reads_[2] += column_bytes(k);
        reads_[1] += static_cast<double>(p_);
    }

    // Column k of Q: given, or from the cache.
    const double* qcol(index_t k) {
        const double* c = qcol_[k];
        if (c == nullptr) {
            c = pb_.q != nullptr ? pb_.q + k * p_ : cache_->column(design_, k, meter_.monitor());
            qcol_[k] = c;
        }
        return c;
    }

    // R[k, j], given or (joint fit) from t(x) y and S.
    double r_at(index_t kj) const {
        if (xty_ == nullptr) return r_[kj];
        const index_t k = kj % p_, j = kj / p_;
        double v = 0;
        for (index_t l = 0; l < K_; ++l) v += xty_[k + l * p_] * s_[l + j * K_];
        return v;
    }

    void setup();
    void column_sums_of_e();
    void set_diagonal();
    void reset_state();
    std::vector<index_t> nonzero_rows() const;
    void refresh_gradient();
    template <Mode M>
    double sweep(const std::vector<Coord>& set);
    template <Mode M>
    Level fit_level(double level, double previous, bool again);
    bool check_outside();
    void rebuild_working_set();

    const Problem& pb_;
    const index_t p_, K_, pk_, n_;
    GramCache* cache_;
    Meter& meter_;
    std::unique_ptr<SparseDesign> sparse_;  // the design in compressed columns, or null
    Design design_;
    std::vector<double> offset_;   // K: c of E = E_s - u t(c), residual mode on a sparse design
    const double* center_;         // p: the dense design's centres m, or null
    std::vector<double> xsum_;     // p: 1' x~_k of a centred dense design (zero but for rounding)
    std::vector<double> esum_;     // K: 1' E of a centred dense design, residual mode
    std::vector<double> s_;        // K x K: S
    std::vector<double> r_;        // p x K: R
    const double* xty_ = nullptr;  // p x K: t(x) y, joint fits only
    Couplings couplings_;
    std::vector<double> B_;              // p x K coefficients
    std::vector<double> G_;              // p x K: R - Q B t(S)
    std::vector<double> D_;              // p x K: Q B, covariance mode
    std::vector<double> E_;              // n x K: (y - x B) S, residual mode
    std::vector<double> h_;              // p x K: Q[k, k] S[j, j]
    std::vector<double> qdiag_;          // p: Q[k, k]
    std::vector<double> weight_;         // p x K: alpha Lambda at the current level
    std::vector<double> ridge_;          // p x K: (1 - alpha) Lambda_2, the ridge part's curvature
    std::vector<unsigned char> member_;  // p x K: in the working set
    std::vector<const double*> qcol_;
    std::vector<Coord> working_, active_;
    std::vector<double> part_max_;  // per component: the last sweep's largest decrease
    double tol_;                    // on the largest decrease of n F by one step
    bool hold_;                     // the penalised coefficients held at zero
    bool g_current_;  // G is R - D t(S) (covariance mode) or t(x) E (residual mode) now
    double reads_[3] = {0, 0, 0};  // Output::reads
    // The vector kernels of the chosen build: every long loop of a step.
    void (*const dot_)(const double*, const double*, index_t, double*);
    void (*const axpy_)(double, const double*, index_t, double*);
    void (*const caxpy_)(double, const double*, double, index_t, double*);
};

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

// One sweep over `set`: each coordinate moved to the minimiser of F along
// it. Returns the largest decrease of n F by one step.
template <Mode M>
double PathFit::sweep(const std::vector<Coord>& set) {
    double dmax = 0;
    std::fill(part_max_.begin(), part_max_.end(), 0.0);
    double* const part_max = part_max_.data();
    const index_t* const part = couplings_.component.data();
    double* const B = B_.data();
    double* const D = D_.data();
    const double* const r = r_.data();
    const double* const x0 = xty_;
    const double* const s = s_.data();
    const bool sparse = couplings_.sparse;
    const double* const h = h_.data();
    const double* const w = weight_.data();
    const double* const rw = ridge_.data();
    const index_t* const cstart = couplings_.start.data();
    const index_t* const cblock = couplings_.block.data();
    const double* const cvalue = couplings_.value.data();
    double* const E = E_.data();
    const double* const x = pb_.x.data;
    // a sparse design (residual mode): A's arrays and E's offsets
    const SparseDesign* const sd = sparse_.get();
    const int* const begin = sd != nullptr ? sd->csc().begin : nullptr;
    const int* const end = sd != nullptr ? sd->csc().end : nullptr;
    const int* const rowidx = sd != nullptr ? sd->csc().rowidx : nullptr;
    const double* const values = sd != nullptr ? sd->csc().values : nullptr;
    double* const offset = offset_.data();
    const double* const center = center_;
    const double* const xsum = xsum_.data();
    double* const esum = esum_.data();
    const double* const lower = pb_.lower;
    const double* const upper = pb_.upper;
    double work = 0;
    double columns = 0, bytes = 0;
    for (const Coord c : set) {
        const index_t k = c.k, j = c.j;
        const index_t kj = k + j * p_;
        const double hk = h[kj];
        double a;
        if (M == kCovariance) {
            // G[k, j] = R[k, j] - sum_l D[k, l] S[j, l], R = t(x) y S in
            // a joint fit; for a sparse S the sum runs over its non-zero
            // S[l, j] alone (the zero terms would not change it)
            const double* const sj = s + j * K_;
            const index_t c0 = cstart[j], c1 = cstart[j + 1];
            if (x0 != nullptr) {
                a = hk * B[kj];
                if (sparse) {
                    for (index_t i = c0; i < c1; ++i) {
                        const index_t l = cblock[i];
                        a += (x0[k + l * p_] - D[k + l * p_]) * cvalue[i];
                    }
                } else {
                    for (index_t l = 0; l < K_; ++l) a += (x0[k + l * p_] - D[k + l * p_]) * sj[l];
                }
            } else {
                a = r[kj] + hk * B[kj];
                if (sparse) {
                    for (index_t i = c0; i < c1; ++i) a -= D[k + cblock[i] * p_] * cvalue[i];
                } else {
                    for (index_t l = 0; l < K_; ++l) a -= D[k + l * p_] * sj[l];
                }
            }
            work += 2.0 * static_cast<double>(sparse ? c1 - c0 : K_) + 2;
        } else if (sd != nullptr) {
            // E_true = E_s - u t(c) and x = A - u t(m):
            //   x_k' E_true[, j] = A_k' E_s[, j] - (A_k' u) c[j] - m_k u' E_true[, j],
            // and the last term vanishes. With an intercept m is the column
            // centre for u (m = A' u / u' u), so u' x = u' A - (u' u) t(m) = 0,
            // and y is centred alike (u' y = 0): u' E_true = u' (y - x B) S = 0
            // for every B. Without one m = 0. Either way only column k's
            // non-zeros and the offset c[j] are read.
            const double* const ej = E + j * n_;
            double dotk = 0;
            for (index_t e = begin[k]; e < end[k]; ++e) dotk += values[e] * ej[rowidx[e]];
            a = dotk - sd->au(k) * offset[j];
            a += hk * B[kj];
            work += 2.0 * static_cast<double>(end[k] - begin[k]) + 2;
            ++columns;
            bytes += 12.0 * static_cast<double>(end[k] - begin[k]);
        } else {
            // a centred dense design: x~_k' E[, j] = x_k' E[, j] - m_k (1' E[, j])
            dot_(x + k * n_, E + j * n_, n_, &a);
            if (center != nullptr) a -= center[k] * esum[j];
            a += hk * B[kj];
            work += 2.0 * n_;
            ++columns;
            bytes += 8.0 * n_;
        }
        // a is minus half the slope of n F's quadratic part at B[kj] = 0,
        // the others held; the ridge part adds its weight to the
        // coordinate's curvature hk, not to a
        const double lam = w[kj];
        const double hr = hk + rw[kj];
        const double z = std::fabs(a) - lam;
        double nw = z > 0 ? std::copysign(z, a) / hr : 0.0;
        // F is convex along the coordinate: its minimiser within the bounds
        // is the free one moved to the nearer bound
        if (lower != nullptr) nw = std::max(lower[kj], std::min(upper[kj], nw));
        const double old = B[kj];
        if (nw == old) continue;
        const double d = old - nw;
        const double dec =
            d * ((old + nw) * hr - 2 * a) + 2 * lam * (std::fabs(old) - std::fabs(nw));
        B[kj] = nw;
        const double delta = -d;
        const index_t c0 = cstart[j], c1 = cstart[j + 1];
        // Covariance mode: one column of D = Q B, whatever the coupling
        // (the coupled blocks read it through S); residual mode: the
        // coupled blocks of E.
        if (M == kCovariance) {
            axpy_(delta, qcol(k), p_, D + j * p_);
            work += 2.0 * p_;
            ++columns;
            bytes += 8.0 * p_;
        } else if (sd != nullptr) {
            // E_true loses delta S[l, j] x_k in each coupled block l:
            // E_s along A_k's non-zeros, c along m_k
            const double mk = sd->center(k);
            const index_t e0 = begin[k], e1 = end[k];
            for (index_t i = c0; i < c1; ++i) {
                const double f = -(delta * cvalue[i]);
                double* const el = E + cblock[i] * n_;
                for (index_t e = e0; e < e1; ++e) el[rowidx[e]] += f * values[e];
                offset[cblock[i]] += f * mk;
            }
            work += (2.0 * static_cast<double>(e1 - e0) + 2) * static_cast<double>(c1 - c0);
            columns += static_cast<double>(c1 - c0);
            bytes += 12.0 * static_cast<double>(e1 - e0) * static_cast<double>(c1 - c0);
        } else {
            const double* xk = x + k * n_;
            for (index_t i = c0; i < c1; ++i) {
                const double f = -(delta * cvalue[i]);
                if (center != nullptr) {
                    // along x~_k itself: E never holds the centring's
                    // large terms, which would cancel in its products
                    caxpy_(f, xk, center[k], n_, E + cblock[i] * n_);
                    esum[cblock[i]] += f * xsum[k];
                } else {
                    axpy_(f, xk, n_, E + cblock[i] * n_);
                }
            }
            work += 2.0 * n_ * static_cast<double>(c1 - c0);
            columns += static_cast<double>(c1 - c0);
            bytes += 8.0 * n_ * static_cast<double>(c1 - c0);
        }
        g_current_ = false;
        if (dec > dmax) dmax = dec;
        if (dec > part_max[part[j]]) part_max[part[j]] = dec;
        if (work >= kPollWork) {
            meter_.add(work);
            work = 0;
        }
    }
    meter_.add(work);
    reads_[1] += columns;
    reads_[2] += bytes;
    return dmax;
}

// The coordinates outside the working set that violate the optimality
// conditions (|G| > alpha Lambda at B = 0, where the ridge part's gradient
// is zero) join it. Returns whether any did.
bool PathFit::check_outside() {
    refresh_gradient();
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

// Levels a path ended before hold defined values, never what the caller's
// buffers happened to contain.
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

// The alternation of the joint fit (engine.h).
class JointFit {
public:
    JointFit(const Problem& pb, const JointProblem& jp, GramCache* cache, Meter& meter)
        : pb_(pb),
          jp_(jp),
          K_(pb.K),
          KK_(pb.K * pb.K),
          n_(static_cast<double>(pb.nscale)),
          path_(pb, cache, meter),
          omega_(pb.s, pb.s + KK_),
          see_(KK_),
          scov_(KK_),
          rho_(KK_, 0.0),
          cand_(KK_),
          wcand_(KK_),
          winv_(KK_) {}

    index_t run(const Output& out, const JointOutput& jout);

private:
    double trace_omega(const double* a, const double* omega) const {
        double t = 0;
        for (index_t i = 0; i < KK_; ++i) t += a[i] * omega[i];
        return t;
    }
    // The Omega terms of J, (-log det Omega + sum rho |Omega_jk|) / (2 c).
    double omega_terms(const double* omega, double log_det) const {
        double pen = 0;
        for (index_t j = 0; j < K_; ++j) {
            for (index_t k = 0; k < K_; ++k) {
                if (j != k) pen += rho_[k + j * K_] * std::fabs(omega[k + j * K_]);
            }
        }
        return (-log_det + pen) / (2 * c_);
    }
    double joint_value(const Level& lv, const double* omega, double log_det) const {
        return trace_omega(see_.data(), omega) / (2 * n_) + lv.penalty / n_ +
               omega_terms(omega, log_det);
    }
    void level_problem();
    void count_df(double* mean, index_t* most) const;
    bool saturated() const;

    const Problem& pb_;
    const JointProblem& jp_;
    const index_t K_, KK_;
    const double n_;
    PathFit path_;
    std::vector<double> omega_;  // Omega
    double log_det_ = 0;
    std::vector<double> see_;           // t(E) E at the current B
    std::vector<double> scov_;          // c S_E, the Omega step's covariance
    std::vector<double> rho_;           // the level's weights on Omega
    std::vector<double> cand_, wcand_;  // an Omega step's estimate and its inverse
    std::vector<double> winv_;          // Omega's inverse, once an Omega step has given it
    bool have_inverse_ = false;
    double c_ = 1;
    bool held_ = false;  // Omega held for the rest of the path
};

// The mean number of non-zero coefficients per response of the current B,
// and the largest number in one response.
void JointFit::count_df(double* mean, index_t* most) const {
    const std::vector<double>& B = path_.beta();
    const index_t p = pb_.p;
    index_t all = 0, top = 0;
    for (index_t j = 0; j < K_; ++j) {
        index_t in = 0;
        for (index_t k = 0; k < p; ++k) in += B[k + j * p] != 0;
        all += in;
        top = std::max(top, in);
    }
    *mean = static_cast<double>(all) / K_;
    *most = top;
}

// Whether Omega is to be held from now on: a response's coefficients take
// a share of the observations (the residuals then say too little of the
// errors' covariance), or fewer than one residual degree of freedom is left.
bool JointFit::saturated() const {
    double df;
    index_t most;
    count_df(&df, &most);
    return static_cast<double>(most) >= jp_.hold_share * n_ || n_ - df < 1;
}

// The level's c and rho, from its starting residuals (see_ is current).
void JointFit::level_problem() {
    c_ = 1;
    if (jp_.df_correct) {
        double df;
        index_t most;
        count_df(&df, &most);
        // the residuals keep at least one degree of freedom
        c_ = n_ / std::max(1.0, n_ - df);
    }
    for (index_t j = 0; j < K_; ++j) {
        for (index_t k = 0; k < K_; ++k) {
            const double sd =
                jp_.relative ? c_ * std::sqrt(see_[j + j * K_] * see_[k + k * K_]) / n_ : 1.0;
            rho_[k + j * K_] = j == k ? 0.0 : jp_.lambda_omega * sd;
        }
    }
}

index_t JointFit::run(const Output& out, const JointOutput& jout) {
    // Omega's log determinant at the start, from its Cholesky factor
    {
        const ConstMatMap O(omega_.data(), K_, K_);
        Eigen::LLT<Eigen::MatrixXd> chol(O);
        log_det_ = 2 * chol.matrixLLT().diagonal().array().log().sum();
    }
    path_.set_hold(jp_.hold);
    path_.start_joint(jp_.xty);
    index_t l = 0;
    const index_t pk = pb_.p * pb_.K;
    std::vector<double> see_start(KK_);
    while (l < pb_.nlambda) {
        have_inverse_ = false;
        const double level = jp_.hold ? 0.0 : pb_.lambda[l];
        const double previous = l > 0 && !jp_.hold ? pb_.lambda[l - 1] : level;
        path_.residual_crossprod(jp_.yty, see_.data());
        std::copy(see_.begin(), see_.end(), see_start.begin());
        level_problem();
        held_ = held_ || saturated();
        path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
        Level lv = path_.step(level, previous);
        int passes = lv.passes;
        path_.residual_crossprod(jp_.yty, see_.data());
        double J = joint_value(lv, omega_.data(), log_det_);
        int rounds = 0, stop = -1;
        // with Omega held a level is one B step
        bool done = held_;
        while (!done && rounds < jp_.rounds) {
            if (saturated()) {
                held_ = done = true;
                break;
            }
            ++rounds;
            const double J0 = J;
            for (index_t i = 0; i < KK_; ++i) scov_[i] = c_ * see_[i] / n_;
            std::copy(omega_.begin(), omega_.end(), cand_.begin());
            if (have_inverse_) std::copy(winv_.begin(), winv_.end(), wcand_.begin());
            // within a level each Omega step continues from the last one's
            // inverse as its updates left it; a level's first starts afresh
            const precision::Problem op = {
                K_, scov_.data(), rho_.data(), jp_.omega_tol, jp_.omega_maxit, false};
            const precision::Result res =
                precision::fit(op, cand_.data(), wcand_.data(), true, path_.meter().monitor(),
                               have_inverse_ ? &log_det_ : nullptr);
            stop = res.stop;
            if (res.stop == precision::kNoSolution) {
                done = true;
                break;
            }
            // Omega met its conditions at this B already (up to its best
            // scale): after the B step that follows, so does the pair
            const bool settled = res.stop == precision::kConverged && res.iterations == 0;
            const double J_O = trace_omega(see_.data(), cand_.data()) / (2 * n_) + lv.penalty / n_ +
                               omega_terms(cand_.data(), res.log_det);
            // an Omega step that does not lower J (rounding, or a step cut
            // short by its bound) ends the level
            if (!(J_O < J)) {
                done = true;
                break;
            }
            omega_.swap(cand_);
            winv_.swap(wcand_);
            have_inverse_ = true;
            log_det_ = res.log_det;
            path_.set_omega(omega_.data());
            path_.set_tol(jp_.thresh * trace_omega(jp_.yty, omega_.data()) / n_);
            lv = path_.step(level, level, true);
            passes += lv.passes;
            path_.residual_crossprod(jp_.yty, see_.data());
            J = joint_value(lv, omega_.data(), log_det_);
            if (settled ||
                !(J0 - J > jp_.round_thresh * trace_omega(jp_.yty, omega_.data()) / (2 * n_))) {
                done = true;
            }
        }
        lv.passes = passes;
        path_.write(l, lv, out);
        std::copy(omega_.begin(), omega_.end(), jout.omega + l * KK_);
        const double loss = trace_omega(see_.data(), omega_.data()) / n_;
        const double null_loss = trace_omega(jp_.yty, omega_.data()) / n_;
        jout.rounds[l] = rounds;
        jout.round_limit[l] = done ? 0 : 1;
        jout.omega_stop[l] = stop;
        jout.loss[l] = loss;
        jout.null_loss[l] = null_loss;
        jout.joint[l] = J;
        jout.scale[l] = c_;
        jout.held[l] = held_ ? 1 : 0;
        const double dev = 1 - loss / null_loss;
        const bool go_on =
            path_.meter().monitor().level_done(l, lv.nonzero, passes, lv.converged && done, dev);
        ++l;
        if (!go_on) break;
        // The early end of a default path, judged under the level's own
        // Omega (its deviance ratio can fall when Omega moves): saturated,
        // no residual degree of freedom left, or the fit's change from the
        // previous level's residuals a negligible share of it. That change
        // is read only where the B steps resolve it. On nearly collinear
        // predictors the coordinate steps after a small change of level are
        // each below the tolerance although the level's solution lies well
        // away (the step stalls while the cross-validated error still
        // falls), and the levels after it, further from where the state
        // rests, move again. So the change is not read from a level whose
        // B steps moved only in their first sweep (at most three passes:
        // that sweep, one of the non-zero coefficients and one of the
        // working set), nor where fdev of the ratio is within what the
        // tolerance may leave undone: a step stops once no coefficient's
        // move lowers the loss by more than 2 thresh of the null loss, up to
        // that much per non-zero coefficient.
        if (pb_.end.early && l >= pb_.end.min_levels) {
            const double dev_before =
                1 - trace_omega(see_start.data(), omega_.data()) / n_ / null_loss;
            double df;
            index_t most;
            count_df(&df, &most);
            const bool resolved =
                passes > 3 && pb_.end.fdev * dev > 2 * jp_.thresh * static_cast<double>(lv.nonzero);
            if (dev > pb_.end.devmax || n_ - df < 1 ||
                (resolved && std::fabs(dev - dev_before) < pb_.end.fdev * dev)) {
                break;
            }
        }
    }
    fill_unreached(l, pb_.nlambda, pk, out);
    if (out.gradient != nullptr)
        std::copy(path_.gradient().begin(), path_.gradient().end(), out.gradient);
    path_.report_reads(out);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(jout.omega + l * KK_, jout.omega + pb_.nlambda * KK_, 0.0);
    std::fill(jout.rounds + l, jout.rounds + pb_.nlambda, 0);
    std::fill(jout.round_limit + l, jout.round_limit + pb_.nlambda, 0);
    std::fill(jout.omega_stop + l, jout.omega_stop + pb_.nlambda, -1);
    std::fill(jout.held + l, jout.held + pb_.nlambda, 0);
    for (double* v : {jout.loss, jout.null_loss, jout.joint, jout.scale}) {
        std::fill(v + l, v + pb_.nlambda, nan);
    }
    return l;
}

}  // namespace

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
    const ConstMatMap S(problem.s, problem.K, problem.K);
    Eigen::LLT<Eigen::MatrixXd> chol(S);
    if (chol.info() != Eigen::Success) fail(kOmegaNotDefinite);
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

index_t fit_joint_path(const Problem& problem, const JointProblem& joint, GramCache* cache,
                       Monitor& monitor, const Output& out, const JointOutput& jout) {
    const ConstMatMap S(problem.s, problem.K, problem.K);
    Eigen::LLT<Eigen::MatrixXd> chol(S);
    if (chol.info() != Eigen::Success) fail(kOmegaNotDefinite);
    std::unique_ptr<GramCache> own;
    if (problem.mode != kCovariance) cache = nullptr;
    if (problem.mode == kCovariance && cache == nullptr) {
        own.reset(new GramCache(problem.x.rows, problem.p));
        cache = own.get();
    }
    Meter meter(monitor);
    JointFit fit(problem, joint, cache, meter);
    return fit.run(out, jout);
}

extern const Fits fits = {fit_path, fit_joint_path, precision::QM_KERNEL_NS::fit};

}  // namespace QM_KERNEL_NS
}  // namespace engine
}  // namespace quillmere

QM_WIDE_END
