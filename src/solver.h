/* The coordinate-descent solver, called from R through .C. */
#ifndef QUILLMERE_SOLVER_H
#define QUILLMERE_SOLVER_H

#ifdef __cplusplus
extern "C" {
#endif

void blasso(double* beta, double* qmat, double* rmat, double* smat, double* amat, int* nvar,
            int* nblock, int* nscale, double* lambda, double* tol, int* maxit, int* niter,
            double* objective);

#ifdef __cplusplus
}
#endif

#endif
