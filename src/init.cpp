// Registration of the library's routines with R, run when the package's
// shared object is loaded.
#include "entry_points.h"
#include "native_api.h"
#include "rframe.h"
#include "solver.h"

#define QM_CALL_ENTRY(name, nargs) {#name, quillmere::as_dl_func(&name), nargs},

extern "C" {

static const R_CallMethodDef call_methods[] = {QM_CALL_ENTRY_POINTS(QM_CALL_ENTRY){NULL, NULL, 0}};

static R_NativePrimitiveArgType blasso_types[13] = {
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,  // beta, qmat, rmat, smat, amat
    INTSXP,  INTSXP,  INTSXP,                     // nvar, nblock, nscale
    REALSXP, REALSXP,                             // lambda, tol
    INTSXP,  INTSXP,                              // maxit, niter
    REALSXP};                                     // objective

static const R_CMethodDef c_methods[] = {
    {"blasso", quillmere::as_dl_func(&blasso), 13, blasso_types}, {NULL, NULL, 0, NULL}};

#define QM_REGISTER_CALLABLE(name, type)                 \
    R_RegisterCCallable("Quillmere", "quillmere_" #name, \
                        quillmere::as_dl_func(static_cast<type>(&quillmere::api::name)));

// Registration adds argument checks; dynamic lookup stays on so that every
// entry point is still found by its bare name. The native API is registered
// for other packages' code (inst/include/Quillmere_api.h).
void R_init_Quillmere(DllInfo* dll) {
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);
    R_forceSymbols(dll, FALSE);
    QM_NATIVE_API(QM_REGISTER_CALLABLE)
}

}  // extern "C"
