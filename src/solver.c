/*
 * Cyclic coordinate descent for a lasso problem in a p x K coefficient
 * matrix B whose quadratic term is the Kronecker product S (x) Q:
 *
 *   F(B) = ( <B, Q B S'> - 2 <R, B> + 2 <Lambda, |B|> ) / n
 *
 * The caller passes B, a working matrix A = R - Q B S' + H o B (H holding
 * the diagonal products Q[k,k] S[j,j]) and F(B); the routine returns the
 * improved B, the matching A, the number of sweeps and F after them. It
 * validates nothing, allocates nothing, calls nothing and keeps no state.
 *
 * The order of every floating-point operation is part of the result: this
 * file must be compiled without reassociation and without contracting a
 * multiply and an add into one fused operation (see Makevars).
 */
#include <math.h>
#include <stddef.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "solver.h"

/*
 * The coupled update for a step d at (k, j) over the entries [from, to) of a
 * run of A and B in which one factor of the coupling stays fixed: entry i
 * gets M = (x[i] * c) * d, coupling first, and `sum` takes M * b[i] in
 * visiting order; the new running sum is returned. For p > 1 the run is one
 * block l, x is column k of Q and c = S[l,j]; for p = 1 every block is a
 * single entry, the run is the row of blocks, x is column j of S and
 * c = Q[0,0] (a product of two numbers is the same either way round).
 *
 * The serial chain on `sum` is the cost, three or four cycles an entry; the
 * rest has to fit in its shadow. Entries go two at a time: M, the update of A
 * and the products with B are formed in one vector operation each, and only
 * the two additions to `sum` stay scalar, in order, so every result is the
 * one the entry-by-entry loop gives. That leaves the chain a loop of about
 * half as many instructions, which keeps it at the chain's speed also where
 * the core is shared or loads and stores meet at unlucky addresses; an
 * entry-by-entry loop measured up to twice the chain's time there.
 *
 * The arguments never overlap (each is a private copy of one .C argument).
 */
static inline double coupled_update(double *restrict a, const double *restrict b,
                                    const double *restrict x, double c, double d,
                                    int from, int to, double sum)
{
    int i = from;
#if defined(__SSE2__)
    const __m128d cc = _mm_set1_pd(c);
    const __m128d dd = _mm_set1_pd(d);
    for (; to - i >= 2; i += 2) {
        const __m128d mm = _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(x + i), cc), dd);
        _mm_storeu_pd(a + i, _mm_add_pd(_mm_loadu_pd(a + i), mm));
        const __m128d t = _mm_mul_pd(mm, _mm_loadu_pd(b + i));
        sum += _mm_cvtsd_f64(t);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(t, t));
    }
#endif
    for (; i < to; ++i) {
        const double mm = (x[i] * c) * d;
        a[i] += mm;
        sum += mm * b[i];
    }
    return sum;
}

void blasso(double *beta, double *qmat, double *rmat, double *smat, double *amat,
            int *nvar, int *nblock, int *nscale, double *lambda, double *tol,
            int *maxit, int *niter, double *objective)
{
    const int p = *nvar;
    const int nb = *nblock;
    const double n = (double) *nscale;
    const int limit = *maxit;
    double obj = *objective;
    int sweeps = 0;

    /* Fails for NaN, both infinities and every tol too large for 1 to move it. */
    if (!(*tol + 1.0 > *tol)) {
        *niter = 0;
        *objective = obj;
        return;
    }

    while (limit > sweeps) {
        double dmax = +0.0;
        ++sweeps;
        for (int j = 0; j < nb; ++j) {
            const double *sj = smat + (ptrdiff_t) j * nb;
            for (int k = 0; k < p; ++k) {
                const ptrdiff_t kj = (ptrdiff_t) j * p + k;
                const double a = amat[kj];
                const double lam = lambda[kj];
                const double z = fabs(a) - lam;
                double s;
                if (!(z > 0)) s = +0.0;
                else if (a > 0) s = z;
                else if (a < 0) s = -z;
                else s = +0.0;

                const double *qk = qmat + (ptrdiff_t) k * p;
                const double h = qk[k] * sj[j];
                const double nw = s / h;
                const double old = beta[kj];
                if (old == nw) continue;

                const double d = old - nw;

                /*
                 * The parts of the decrease that do not depend on the update
                 * are formed first, so that few values stay live across it
                 * and `sum` keeps its register. A[k,j] is not touched by the
                 * update, B[k,j] is not read by it, so neither the value of
                 * `a` below nor the early store of B[k,j] changes a bit.
                 */
                const double lin = d * ((-rmat[kj] - a) + (old + nw) * h);
                const double pen = (2.0 * lam) * (fabs(old) - fabs(nw));
                beta[kj] = nw;

                /* Every entry but (k, j), in storage order. */
                double sum = +0.0;
                if (p == 1) {
                    sum = coupled_update(amat, beta, sj, qk[0], d, 0, j, sum);
                    sum = coupled_update(amat, beta, sj, qk[0], d, j + 1, nb, sum);
                } else {
                    for (int l = 0; l < nb; ++l) {
                        double *al = amat + (ptrdiff_t) l * p;
                        const double *bl = beta + (ptrdiff_t) l * p;
                        const double c = sj[l];
                        if (l != j) {
                            sum = coupled_update(al, bl, qk, c, d, 0, p, sum);
                        } else {
                            sum = coupled_update(al, bl, qk, c, d, 0, k, sum);
                            sum = coupled_update(al, bl, qk, c, d, k + 1, p, sum);
                        }
                    }
                }

                const double dec = ((sum + lin) + pen) / n;
                obj = obj - dec;
                if (dec > dmax) dmax = dec;
            }
        }
        if (!(dmax > *tol)) break;
    }

    *niter = sweeps;
    *objective = obj;
}
