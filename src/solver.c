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

#include "solver.h"

/*
 * The coupled update for a step d at (k, j), over the entries [i, end) of A
 * and B taken as flat column-major vectors; entry i is row m of block l.
 * Each entry gets M = (Q[m,k] * S[l,j]) * d, coupling first, and `sum` takes
 * M * B[m,l] in visiting order; the new running sum is returned.
 *
 * One flat loop rather than a loop per block: with few rows per block the
 * per-block overhead would otherwise dominate. Blocks change only inside the
 * range, so S is never read past column j. The serial chain on `sum` is the
 * cost; everything else fits in its latency.
 */
static inline double coupled_update(double *a, const double *b, const double *qk,
                                    const double *sj, double d, int p,
                                    ptrdiff_t i, ptrdiff_t end, int m, int l,
                                    double sum)
{
    if (i < end) {
        double c = sj[l];
        for (;;) {
            const double mm = (qk[m] * c) * d;
            a[i] += mm;
            sum += mm * b[i];
            if (++i == end) break;
            if (++m == p) {
                m = 0;
                c = sj[++l];
            }
        }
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
    const ptrdiff_t total = (ptrdiff_t) p * nb;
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

                /* Every entry but (k, j): the blocks before it, then after. */
                int m1 = k + 1;
                int l1 = j;
                if (m1 == p) {
                    m1 = 0;
                    l1 = j + 1;
                }
                double sum = +0.0;
                sum = coupled_update(amat, beta, qk, sj, d, p, 0, kj, 0, 0, sum);
                sum = coupled_update(amat, beta, qk, sj, d, p, kj + 1, total, m1, l1, sum);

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
