// The list of the library's .Call entry points.
#ifndef QUILLMERE_ENTRY_POINTS_H
#define QUILLMERE_ENTRY_POINTS_H

// Without R's short aliases (length, error, ...), which would break Rcpp's
// headers if this one came first.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Every .Call entry point, with its number of arguments: one line each. The
// value forms (R_xy_value, ...) are internal: the R functions call them and
// fall back on the entry point itself for anything but double matrices that
// fit.
// The list declares them here, so that the compiler holds each definition in
// entry_points.cpp (the dense operations) and engine_entry.cpp (the fits) to
// its count, and init.cpp makes the routine table of it, from which R checks
// the argument count of every call.
#define QM_CALL_ENTRY_POINTS(X) \
    X(R_xy, 2)                  \
    X(R_txy, 2)                 \
    X(R_xty, 2)                 \
    X(R_xyx, 2)                 \
    X(R_xytx, 2)                \
    X(R_xyz, 3)                 \
    X(R_xytz, 3)                \
    X(R_txyz, 3)                \
    X(R_xPlustx, 1)             \
    X(R_elemwisexx, 1)          \
    X(R_elemwisexy, 2)          \
    X(R_txx, 1)                 \
    X(R_xtx, 1)                 \
    X(R_eigen_decom, 1)         \
    X(R_eigen_decom2, 1)        \
    X(R_matrix_inverse, 1)      \
    X(R_kernel_isa, 0)          \
    X(R_engine_path, 3)         \
    X(R_engine_joint, 3)        \
    X(R_gram_columns, 2)        \
    X(R_native_codes, 0)        \
    X(R_path_ends, 4)           \
    X(R_precision_fit, 5)       \
    X(R_column_moments, 2)      \
    X(R_xy_value, 2)            \
    X(R_txy_value, 2)           \
    X(R_xty_value, 2)           \
    X(R_xyx_value, 2)           \
    X(R_xytx_value, 2)          \
    X(R_xyz_value, 3)           \
    X(R_xytz_value, 3)          \
    X(R_txyz_value, 3)          \
    X(R_xPlustx_value, 1)       \
    X(R_elemwisexx_value, 1)    \
    X(R_elemwisexy_value, 2)    \
    X(R_txx_value, 1)           \
    X(R_xtx_value, 1)           \
    X(R_matrix_inverse_value, 1)

// The declaration of an entry point of n arguments: SEXP name(SEXP, ...).
#define QM_ARGS_0 void
#define QM_ARGS_1 SEXP
#define QM_ARGS_2 SEXP, SEXP
#define QM_ARGS_3 SEXP, SEXP, SEXP
#define QM_ARGS_4 SEXP, SEXP, SEXP, SEXP
#define QM_ARGS_5 SEXP, SEXP, SEXP, SEXP, SEXP
#define QM_DECLARE(name, nargs) SEXP name(QM_ARGS_##nargs);

extern "C" {
QM_CALL_ENTRY_POINTS(QM_DECLARE)
}

#endif
