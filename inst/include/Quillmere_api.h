/* The native API of the Quillmere package, for C and C++ code of other
 * packages.
 *
 * In the calling package's DESCRIPTION:
 *
 *     LinkingTo: Quillmere
 *     Imports: Quillmere
 *
 * and in its NAMESPACE an import from Quillmere (importFrom(Quillmere, qm_xy)
 * will do), so that Quillmere is loaded, and its functions registered, before
 * the caller's code runs. Nothing is linked against Quillmere's shared library
 * and no Eigen configuration needs to match: every function here takes
 * column-major arrays of doubles (element (i, j) of an r-row matrix at
 * [i + j * r]) and writes its whole result into an array that the caller
 * allocated, of the size given with each function. `out` must not overlap an
 * operand (QUILLMERE_OVERLAP says it does). The results are those of the package's R functions, bit for bit:
 * quillmere_xy() is qm_xy(), and so on.
 *
 * Each function returns QUILLMERE_OK, or a status saying why it computed
 * nothing or did not finish (out is then unspecified); it never raises an R
 * error and calls no R API. QUILLMERE_OK means the whole result was written.
 * Each function looks itself up with R_GetCCallable on its first call in
 * each translation unit (source file) that calls it. R_GetCCallable is R's
 * API: it must run on R's thread, and raises an R error if Quillmere is not
 * loaded. Code that calls these functions from threads of its own therefore
 * calls
 *
 *     quillmere_api_init();
 *
 * first, on R's thread (in its R_init_ function, or in the .Call that
 * starts the threads), in each translation unit that makes such calls: it
 * looks up every function of this header there, after which every call
 * from any thread only reads what was looked up. In C++ the looked-up
 * pointers are atomic, so first calls that race are no data race (though
 * R_GetCCallable still wants R's thread); in C a first call from two
 * threads at once is a data race, which quillmere_api_init() rules out.
 * Code that calls only on R's thread need not call it.
 *
 * QUILLMERE_ABI_VERSION is the version of these functions' arguments and
 * meanings that this header describes; quillmere_abi_version() is that of the
 * Quillmere that is loaded. A caller compiled against this header can check,
 * once, that the two agree:
 *
 *     if (quillmere_abi_version() != QUILLMERE_ABI_VERSION)
 *         Rf_error("built against another version of Quillmere's native API");
 *
 * The version changes when a function's arguments or the meaning of its
 * results change; a new function or status code leaves it as it is.
 * (quillmere_abi_version() itself is new with version 1: a Quillmere from
 * before it raises an R error on its lookup.)
 */
#ifndef QUILLMERE_API_H
#define QUILLMERE_API_H

#include <R_ext/Rdynload.h>
#ifdef __cplusplus
#include <atomic>
#endif

#define QUILLMERE_ABI_VERSION 1

#define QUILLMERE_OK 0
/* The operands' extents do not fit the operation. */
#define QUILLMERE_NONCONFORMABLE 1
/* An extent is negative. */
#define QUILLMERE_BAD_EXTENT 2
/* The computation's own work storage could not be allocated. */
#define QUILLMERE_NO_MEMORY 3
/* Any other failure inside the library. */
#define QUILLMERE_FAILED 4
/* A pointer is NULL though its array has elements (NULL is fine for an
 * array with none). */
#define QUILLMERE_NULL_POINTER 5
/* out overlaps an operand, which would be overwritten while it is read. */
#define QUILLMERE_OVERLAP 6

#ifdef __cplusplus
extern "C" {
#endif

/* x (x_rows x x_cols) and y (y_rows x y_cols) in, out written. */
typedef int (*quillmere_product_fn)(const double* x, int x_rows, int x_cols, const double* y,
                                    int y_rows, int y_cols, double* out);
/* x, y and z in, always grouped (x . y) . z; out written. */
typedef int (*quillmere_product3_fn)(const double* x, int x_rows, int x_cols, const double* y,
                                     int y_rows, int y_cols, const double* z, int z_rows,
                                     int z_cols, double* out);
/* a (rows x cols) in, out written. */
typedef int (*quillmere_cross_fn)(const double* a, int rows, int cols, double* out);
/* a (n x n) in, out (n x n) written. */
typedef int (*quillmere_inverse_fn)(const double* a, int n, double* out);
/* No arguments: a number. */
typedef int (*quillmere_version_fn)(void);

#ifdef __cplusplus
}
#endif

/* The registered function `name`, looked up once. The cast goes through
 * void (*)(void), the type compilers accept for any function. In C++ the
 * pointer is atomic, so that threads making first calls at once each read
 * a whole pointer or none (and look it up again); a lookup that fails with
 * an R error leaves it unset. C has no such guarantee before C11, hence
 * quillmere_api_init(). */
#ifdef __cplusplus
#define QUILLMERE_CALLABLE(type, name)                                \
    static std::atomic<type> fn_(nullptr);                            \
    type fn = fn_.load(std::memory_order_acquire);                    \
    if (fn == nullptr) {                                              \
        fn = (type)(void (*)(void))R_GetCCallable("Quillmere", name); \
        fn_.store(fn, std::memory_order_release);                     \
    }
#else
#define QUILLMERE_CALLABLE(type, name) \
    static type fn = 0;                \
    if (fn == 0) fn = (type)(void (*)(void))R_GetCCallable("Quillmere", name)
#endif

/* x %*% y: out is x_rows x y_cols; needs x_cols == y_rows. */
static inline int quillmere_xy(const double* x, int x_rows, int x_cols, const double* y, int y_rows,
                               int y_cols, double* out) {
    QUILLMERE_CALLABLE(quillmere_product_fn, "quillmere_xy");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, out);
}

/* t(x) %*% y: out is x_cols x y_cols; needs x_rows == y_rows. */
static inline int quillmere_txy(const double* x, int x_rows, int x_cols, const double* y,
                                int y_rows, int y_cols, double* out) {
    QUILLMERE_CALLABLE(quillmere_product_fn, "quillmere_txy");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, out);
}

/* x %*% t(y): out is x_rows x y_rows; needs x_cols == y_cols. */
static inline int quillmere_xty(const double* x, int x_rows, int x_cols, const double* y,
                                int y_rows, int y_cols, double* out) {
    QUILLMERE_CALLABLE(quillmere_product_fn, "quillmere_xty");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, out);
}

/* x %*% y %*% z: out is x_rows x z_cols; needs x_cols == y_rows, y_cols == z_rows. */
static inline int quillmere_xyz(const double* x, int x_rows, int x_cols, const double* y,
                                int y_rows, int y_cols, const double* z, int z_rows, int z_cols,
                                double* out) {
    QUILLMERE_CALLABLE(quillmere_product3_fn, "quillmere_xyz");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, z, z_rows, z_cols, out);
}

/* x %*% y %*% t(z): out is x_rows x z_rows; needs x_cols == y_rows, y_cols == z_cols. */
static inline int quillmere_xytz(const double* x, int x_rows, int x_cols, const double* y,
                                 int y_rows, int y_cols, const double* z, int z_rows, int z_cols,
                                 double* out) {
    QUILLMERE_CALLABLE(quillmere_product3_fn, "quillmere_xytz");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, z, z_rows, z_cols, out);
}

/* t(x) %*% y %*% z: out is x_cols x z_cols; needs x_rows == y_rows, y_cols == z_rows. */
static inline int quillmere_txyz(const double* x, int x_rows, int x_cols, const double* y,
                                 int y_rows, int y_cols, const double* z, int z_rows, int z_cols,
                                 double* out) {
    QUILLMERE_CALLABLE(quillmere_product3_fn, "quillmere_txyz");
    return fn(x, x_rows, x_cols, y, y_rows, y_cols, z, z_rows, z_cols, out);
}

/* t(a) %*% a, exactly symmetric: out is cols x cols. */
static inline int quillmere_crossprod(const double* a, int rows, int cols, double* out) {
    QUILLMERE_CALLABLE(quillmere_cross_fn, "quillmere_crossprod");
    return fn(a, rows, cols, out);
}

/* a %*% t(a), exactly symmetric: out is rows x rows. */
static inline int quillmere_tcrossprod(const double* a, int rows, int cols, double* out) {
    QUILLMERE_CALLABLE(quillmere_cross_fn, "quillmere_tcrossprod");
    return fn(a, rows, cols, out);
}

/* The inverse of the n x n matrix a by partial-pivoting LU: out is n x n.
 * Singular input is not detected: out then holds infinite or NaN entries. */
static inline int quillmere_inverse(const double* a, int n, double* out) {
    QUILLMERE_CALLABLE(quillmere_inverse_fn, "quillmere_inverse");
    return fn(a, n, out);
}

/* The QUILLMERE_ABI_VERSION of the loaded Quillmere. */
static inline int quillmere_abi_version(void) {
    QUILLMERE_CALLABLE(quillmere_version_fn, "quillmere_abi_version");
    return fn();
}

/* Looks up every function above for this translation unit, on R's thread,
 * before other threads call them (see the top of this file). Each is called
 * once on empty operands, which are valid and compute nothing. Returns
 * quillmere_abi_version(). */
static inline int quillmere_api_init(void) {
    quillmere_xy(0, 0, 0, 0, 0, 0, 0);
    quillmere_txy(0, 0, 0, 0, 0, 0, 0);
    quillmere_xty(0, 0, 0, 0, 0, 0, 0);
    quillmere_xyz(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    quillmere_xytz(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    quillmere_txyz(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    quillmere_crossprod(0, 0, 0, 0);
    quillmere_tcrossprod(0, 0, 0, 0);
    quillmere_inverse(0, 0, 0);
    return quillmere_abi_version();
}

#undef QUILLMERE_CALLABLE

#endif
