// The path engine's coordinate descent (PathFit): its state, one level's
// fit and the known-Omega path, shared by engine.cpp (which defines it) and
// joint.cpp (the joint fit, which drives it level by level). Private to
// those two sources, each compiled once per build: it is read inside their
// wide region, after Eigen (kernel_prelude.h, eigen_config.h), and declares
// everything in the build's own namespace.
#ifndef QUILLMERE_PATH_FIT_H
#define QUILLMERE_PATH_FIT_H

namespace quillmere {
namespace engine {
namespace QM_KERNEL_NS {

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

// A level's B step that has taken this many passes without settling turns
// to the exact solve (PathFit::exact_level), and again at four times as
// many each time: a level that settles sooner is fitted by the sweeps alone.
constexpr int kExactAfter = 32;

// The largest set of non-zero coefficients the exact solve takes on: its
// linear systems grow as the cube of the set.
constexpr index_t kExactMax = 400;

// The optimality condition of a coefficient at zero, |G| <= alpha Lambda,
// holds to this share of its weight (PathFit::violation): the rounding of
// G, not a tolerance on F. On nearly collinear columns a violation the
// sweeps' tolerance on F passes can hide a gap in F far beyond it, the gap
// growing as the violation squared over the curvature's smallest
// eigenvalue.
constexpr double kExactSlack = 1e-9;

// A move of the exact solve's B by at most this share of its largest
// coefficient is the solve's rounding: B is the optimum on its set already.
constexpr double kExactRound = 1e-12;

// The largest ratio of two curvatures (diagonal entries of H) that the
// exact solve takes in one system: beyond it the smaller coefficients'
// terms fall below the larger ones' rounding.
constexpr double kExactSpan = 1e24;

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

    // R[k, j], given or (joint fit) from t(x) y and S: the sum over the
    // non-zero S[l, j] alone, in the order of l (the zero terms would not
    // change it).
    double r_at(index_t kj) const {
        if (xty_ == nullptr) return r_[kj];
        const index_t k = kj % p_, j = kj / p_;
        double v = 0;
        for (index_t i = couplings_.start[j]; i < couplings_.start[j + 1]; ++i)
            v += xty_[k + couplings_.block[i] * p_] * couplings_.value[i];
        return v;
    }

    void setup();
    void column_sums_of_e();
    void set_diagonal();
    void reset_state();
    std::vector<index_t> nonzero_rows() const;
    void refresh_gradient();
    // The pointers one sweep's loop holds in registers, and its counts.
    struct Sweep {
        double *B, *D, *E;
        const double *r, *x0, *s, *h, *w, *rw, *cvalue, *x;
        const index_t *cstart, *cblock;
        bool sparse;
        const SparseDesign* sd;  // a sparse design (residual mode): A's arrays and E's offsets
        const int *begin, *end, *rowidx;
        const double* values;
        double *offset, *esum;
        const double *center, *xsum, *lower, *upper;
        double work = 0, columns = 0, bytes = 0;
    };
    Sweep sweep_state();
    template <Mode M>
    double slope(Sweep& w, index_t k, index_t j);
    bool step_to(Sweep& w, index_t kj, double a, double* delta, double* dec);
    template <Mode M>
    void update(Sweep& w, index_t k, index_t j, double delta);
    template <Mode M>
    double sweep(const std::vector<Coord>& set);
    template <Mode M>
    Level fit_level(double level, double previous, bool again);
    // How far |G[kj]| passes its weight beyond kExactSlack of it (the
    // condition at zero violated where positive), from the current G.
    double violation(index_t kj) const {
        return std::fabs(G_[kj]) - weight_[kj] * (1 + kExactSlack);
    }
    bool check_outside();
    void rebuild_working_set();
    int exact_step();
    bool exact_level(int passes);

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
    // the exact solve's set: coefficients, their signs (0: unpenalised) and
    // whether each coefficient is in it
    std::vector<index_t> exact_at_;
    std::vector<double> exact_sign_;
    std::vector<unsigned char> in_exact_;
    bool crawled_ = false;          // a level's sweeps have turned to the exact solve
    bool exact_moved_ = false;      // the last exact solve moved B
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

// Throws Failure(kOmegaNotDefinite) unless S (K x K) has a Cholesky
// factor with a finite, positive diagonal: a factorisation that meets a
// NaN (an entry beyond double's range) reports success, and everything
// computed from it would be NaN.
inline void require_definite(const double* s, index_t K) {
    const ConstMatMap S(s, K, K);
    const Eigen::LLT<Eigen::MatrixXd> chol(S);
    if (chol.info() != Eigen::Success || !(chol.matrixLLT().diagonal().array() > 0).all() ||
        !chol.matrixLLT().diagonal().allFinite()) {
        fail(kOmegaNotDefinite);
    }
}

// Levels a path ended before hold defined values, never what the caller's
// buffers happened to contain.
void fill_unreached(index_t from, index_t levels, index_t pk, const Output& out);

}  // namespace QM_KERNEL_NS
}  // namespace engine
}  // namespace quillmere

#endif
