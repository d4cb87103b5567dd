/*
 * Cyclic coordinate descent for a lasso problem in a p x K coefficient
 * matrix B whose quadratic term is the Kronecker product S (x) Q:
 *
 *   F(B) = ( <B, Q B S'> - 2 <R, B> + 2 <Lambda, |B|> ) / n
 *
 * The caller passes B, a working matrix A = R - Q B S' + H o B (H holding
 * the diagonal products Q[k,k] S[j,j]) and F(B); the routine returns the
 * improved B, the matching A, the number of sweeps and F after them. It
 * validates nothing, allocates nothing and keeps no state.
 *
 * The order of every floating-point operation is part of the result: this
 * file must be compiled without reassociation and without contracting a
 * multiply and an add into one fused operation (see Makevars).
 */
#include <math.h>
#include <stddef.h>

#include "solver.h"

/*
 * Coupled update of A for the step d at (k, j) over rows [m0, m1) of block l,
 * returning the running sum of M * B[m, l]. `c` is S[l, j]; each M is
 * (Q[m, k] * c) * d, coupling first.
 */
static double update_run(double *restrict a, const double *restrict b,
                         const double *restrict qk, double c, double d,
                         int m0, int m1, double sum)
{
    for (int m = m0; m < m1; ++m) {
        const double mm = (qk[m] * c) * d;
        a[m] += mm;
        sum += mm * b[m];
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
    const double eps = *tol;
    double obj = *objective;
    int sweeps = 0;

    if (!(eps + 1.0 > eps)) {
        *niter = 0;
        *objective = obj;
        return;
    }

    while (limit > sweeps) {
        double dmax = +0.0;
        ++sweeps;
        for (int j = 0; j < nb; ++j) {
            const double sjj = smat[(ptrdiff_t) j * nb + j];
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

                const double h = qmat[(ptrdiff_t) k * p + k] * sjj;
                const double nw = s / h;
                const double old = beta[kj];
                if (old == nw) continue;

                const double d = old - nw;
                double sum = +0.0;
                const double *qk = qmat + (ptrdiff_t) k * p;
                for (int l = 0; l < nb; ++l) {
                    const double c = smat[(ptrdiff_t) j * nb + l];
                    double *al = amat + (ptrdiff_t) l * p;
                    const double *bl = beta + (ptrdiff_t) l * p;
                    if (l != j) {
                        sum = update_run(al, bl, qk, c, d, 0, p, sum);
                    } else {
                        sum = update_run(al, bl, qk, c, d, 0, k, sum);
                        sum = update_run(al, bl, qk, c, d, k + 1, p, sum);
                    }
                }

                                const double dec =
                    ((sum + d * ((-rmat[kj] - amat[kj]) + (old + nw) * h)) +
                     (2.0 * lam) * (fabs(old) - fabs(nw))) / n;
                beta[kj] = nw;
                obj = obj - dec;
                if (dec > dmax) dmax = dec;
            }
        }
        if (!(dmax > eps)) break;
    }

    *niter = sweeps;
    *objective = obj;
}
