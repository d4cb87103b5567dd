// The call frame: every .Call entry point of the library, and the routine
// table that registers them (and the solver's .C entry point) with R.
//
// Each entry point takes its arguments in (Operand), states the shapes its
// computation needs, runs one kernel straight into a freshly allocated R
// result and packages that result into a named list. `run` turns every
// failure into an R error, raised only after all of the call's C++ objects
// are destroyed and its protections released.
//
// R's API signals errors with a long jump, which would skip C++ destructors.
// Every R allocation made here therefore goes through `guarded`, which turns
// the jump into an exception and resumes it once the frame has cleaned up.
#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "kernels.h"
#include "solver.h"

namespace quillmere {
namespace {

// ---- Guarded calls into R ------------------------------------------------

template <class F>
SEXP trampoline(void* f) {
    return (*static_cast<F*>(f))();
}

// Runs f, which calls R's API and returns an R object, so that an R error in
// it unwinds the C++ frames above it properly.
template <class F>
SEXP guarded(F f) {
    return Rcpp::unwindProtect(&trampoline<F>, &f);
}

// ---- Argument intake -------------------------------------------------------

// One argument, held as a double matrix for the whole call. A double matrix is
// used in place; logical, integer, complex and raw ones are coerced by R.
// The type is judged before the shape.
class Operand {
public:
    // The counts are read once: Rcpp's ncol() looks the dim attribute up
    // again on every call.
    explicit Operand(SEXP x) : m_(as_double(x)), rows_(m_.nrow()), cols_(m_.ncol()) {}

    index_t rows() const { return rows_; }
    index_t cols() const { return cols_; }
    ConstMat mat() const {
        const ConstMat v = {m_.begin(), rows_, cols_};
        return v;
    }

private:
    static SEXP as_double(SEXP x) {
        switch (TYPEOF(x)) {
        case REALSXP:
            return x;
        case LGLSXP:
        case INTSXP:
        case CPLXSXP:
        case RAWSXP:
            return guarded([x] { return Rf_coerceVector(x, REALSXP); });
        default:
            // Thrown here rather than left to Rcpp, whose own check aborts
            // the process in builds without NDEBUG.
            throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                       Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
        }
    }

    Rcpp::NumericMatrix m_;  // throws Rcpp::not_a_matrix unless x has a 2-d dim
    index_t rows_;
    index_t cols_;
};

// ---- Shapes ----------------------------------------------------------------

// A plain standard exception: only its message reaches R, and unlike
// Rcpp::exception it records no stack trace, which would make each refused
// call cost a fraction of a millisecond.
void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

void conformable(bool ok) { require(ok, "non-conformable arguments"); }
void same_shape(const Operand& x, const Operand& y) {
    require(x.rows() == y.rows() && x.cols() == y.cols(), "non-conformable arrays");
}
void square_for_eigen(const Operand& x) {
    require(x.rows() == x.cols(), "non-square matrix in 'eigen'");
}

// ---- Results ---------------------------------------------------------------

// Results of at least this many bytes are allocated so that running out of
// memory is reported as std::bad_alloc, like any other allocation failure of
// the library; the detour through R's condition system costs a few
// microseconds, which only large results can afford.
const double kLargeResultBytes = 1 << 20;

struct VectorRequest {
    SEXPTYPE type;
    R_xlen_t length;
};

SEXP allocate_request(void* p) {
    const VectorRequest* r = static_cast<const VectorRequest*>(p);
    return Rf_allocVector(r->type, r->length);
}

SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

// A large result is written in full straight after it is allocated, and on
// fresh memory the first touch of each 4 KiB page costs more than an
// element-wise product's arithmetic. Where Linux backs memory with huge pages
// on request, the whole 2 MiB pages inside the result are asked for: one
// fault per 2 MiB instead of 512. Only a hint; values and sizes do not change.
void advise_huge_pages(void* data, double bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::uintptr_t huge = std::uintptr_t(1) << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + static_cast<std::uintptr_t>(bytes)) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// A new, unprotected R vector of `length` elements of `type`.
SEXP allocate(SEXPTYPE type, index_t length, double element_bytes) {
    if (length > R_XLEN_T_MAX) throw std::bad_alloc();
    VectorRequest request = {type, static_cast<R_xlen_t>(length)};
    if (static_cast<double>(length) * element_bytes < kLargeResultBytes) {
        return guarded([&request] { return allocate_request(&request); });
    }
    SEXP v = guarded([&request] {
        return R_tryCatchError(allocate_request, &request, allocation_failed, NULL);
    });
    if (v == R_NilValue) throw std::bad_alloc();
    advise_huge_pages(type == CPLXSXP ? static_cast<void*>(COMPLEX(v)) : static_cast<void*>(REAL(v)),
                      static_cast<double>(length) * element_bytes);
    return v;
}

// Gives target the integer dim (r, c). Calls R: only inside `guarded`.
void set_dim(SEXP target, int r, int c) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = r;
    INTEGER(dim)[1] = c;
    Rf_setAttrib(target, R_DimSymbol, dim);
    UNPROTECT(1);
}

void check_matrix_size(index_t r, index_t c) {
    if (r > INT_MAX || c > INT_MAX) Rcpp::stop("array dimensions cannot exceed INT_MAX");
    if (c != 0 && r > R_XLEN_T_MAX / c) throw std::bad_alloc();
}

// A new, unprotected r x c double matrix with an integer dim and no other
// attribute.
SEXP allocate_matrix(index_t r, index_t c) {
    check_matrix_size(r, c);
    Rcpp::Shield<SEXP> v(allocate(REALSXP, r * c, sizeof(double)));
    const int rows = static_cast<int>(r), cols = static_cast<int>(c);
    SEXP target = v;
    guarded([target, rows, cols] {
        set_dim(target, rows, cols);
        return R_NilValue;
    });
    return v;
}

// The result list: k named elements and no other attribute.
struct Named {
    const char* name;
    SEXP value;
};

// Calls R: only inside `guarded`.
template <int K>
SEXP build_list(const Named (&items)[K]) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, K));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, K));
    for (int i = 0; i < K; ++i) {
        SET_VECTOR_ELT(list, i, items[i].value);
        SET_STRING_ELT(names, i, Rf_mkChar(items[i].name));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

template <int K>
SEXP package(const Named (&items)[K]) {
    return guarded([&items] { return build_list(items); });
}

// A list holding one r x c double matrix named `name`, filled by compute(out).
// A small result and its list are made in a single guarded step: each step
// costs R a continuation object of about a kilobyte, which is most of the
// price of a call on small operands. Filling the matrix after the list is
// built changes nothing a caller can see.
template <class Compute>
SEXP matrix_result(const char* name, index_t r, index_t c, Compute compute) {
    check_matrix_size(r, c);
    if (static_cast<double>(r) * c * sizeof(double) >= kLargeResultBytes) {
        Rcpp::Shield<SEXP> value(allocate_matrix(r, c));
        compute(REAL(value));
        const Named items[1] = {{name, value}};
        return package(items);
    }
    const R_xlen_t length = static_cast<R_xlen_t>(r * c);
    const int rows = static_cast<int>(r), cols = static_cast<int>(c);
    Rcpp::Shield<SEXP> list(guarded([name, length, rows, cols] {
        SEXP value = PROTECT(Rf_allocVector(REALSXP, length));
        set_dim(value, rows, cols);
        const Named items[1] = {{name, value}};
        SEXP l = build_list(items);
        UNPROTECT(1);
        return l;
    }));
    compute(REAL(VECTOR_ELT(list, 0)));
    return list;
}

// ---- Failure reporting -----------------------------------------------------

// Runs one entry point's body. No exception leaves it: an exception's message
// is copied out, the body's objects are destroyed as the exception leaves it,
// and only then is the R error raised, from this outermost level. An R error
// caught on the way (see `guarded`) is resumed the same way.
template <class Body>
SEXP run(Body body) {
    char message[2048];
    bool failed = false;
    SEXP jump = NULL;
    SEXP result = R_NilValue;
    try {
        result = body();
    } catch (Rcpp::LongjumpException& e) {
        jump = e.token;
    } catch (std::exception& e) {
        std::strncpy(message, e.what(), sizeof message - 1);
        message[sizeof message - 1] = '\0';
        failed = true;
    } catch (...) {
        std::strcpy(message, "unknown C++ exception");
        failed = true;
    }
    if (jump != NULL) Rcpp::internal::resumeJump(jump);
    if (failed) Rf_error("%s", message);
    return result;
}

// Three-factor products share one shape: (first . second) . third.
SEXP three_factor(const char* name, const Operand& x, const Operand& y, const Operand& z,
                  index_t rows, index_t inner1, index_t inner2, index_t cols,
                  void (*kernel)(ConstMat, ConstMat, ConstMat, double*)) {
    conformable(inner1 == y.rows() && y.cols() == inner2);
    return matrix_result(name, rows, cols,
                         [&](double* out) { kernel(x.mat(), y.mat(), z.mat(), out); });
}

// Registration wants every routine as DL_FUNC; going through void (*)(void)
// keeps the conversion explicit without a function-type mismatch warning.
template <class F>
DL_FUNC as_dl_func(F f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

}  // namespace
}  // namespace quillmere

using quillmere::as_dl_func;
using quillmere::Named;
using quillmere::Operand;
using quillmere::conformable;
using quillmere::kernels;
using quillmere::matrix_result;
using quillmere::run;
using quillmere::three_factor;

// ---- Entry points ------------------------------------------------------------

extern "C" {

SEXP R_xy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.cols() == y.rows());
        return matrix_result("XY", x.rows(), y.cols(),
                             [&](double* out) { kernels().xy(x.mat(), y.mat(), out); });
    });
}

SEXP R_txy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.rows() == y.rows());
        return matrix_result("tXY", x.cols(), y.cols(),
                             [&](double* out) { kernels().txy(x.mat(), y.mat(), out); });
    });
}

SEXP R_xty(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        conformable(x.cols() == y.cols());
        return matrix_result("XtY", x.rows(), y.rows(),
                             [&](double* out) { kernels().xty(x.mat(), y.mat(), out); });
    });
}

SEXP R_xyx(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        return three_factor("AB", x, y, x, x.rows(), x.cols(), x.rows(), x.cols(), kernels().xyz);
    });
}

SEXP R_xytx(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        return three_factor("AB", x, y, x, x.rows(), x.cols(), x.cols(), x.rows(), kernels().xytz);
    });
}

SEXP R_xyz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("XYZ", x, y, z, x.rows(), x.cols(), z.rows(), z.cols(), kernels().xyz);
    });
}

SEXP R_xytz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("XYtZ", x, y, z, x.rows(), x.cols(), z.cols(), z.rows(), kernels().xytz);
    });
}

SEXP R_txyz(SEXP x_, SEXP y_, SEXP z_) {
    return run([&] {
        const Operand x(x_), y(y_), z(z_);
        return three_factor("tXYZ", x, y, z, x.cols(), x.rows(), z.rows(), z.cols(), kernels().txyz);
    });
}

SEXP R_xPlustx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::require(x.rows() == x.cols(), "non-conformable arrays");
        return matrix_result("XPlustX", x.rows(), x.cols(),
                             [&](double* out) { kernels().x_plus_tx(x.mat(), out); });
    });
}

SEXP R_elemwisexx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("elemwiseXX", x.rows(), x.cols(),
                             [&](double* out) { kernels().elemwise_xx(x.mat(), out); });
    });
}

SEXP R_elemwisexy(SEXP x_, SEXP y_) {
    return run([&] {
        const Operand x(x_), y(y_);
        quillmere::same_shape(x, y);
        return matrix_result("elemwiseXY", y.rows(), y.cols(),
                             [&](double* out) { kernels().elemwise_xy(x.mat(), y.mat(), out); });
    });
}

SEXP R_txx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("tXX", x.cols(), x.cols(),
                             [&](double* out) { kernels().crossprod(x.mat(), out); });
    });
}

SEXP R_xtx(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        return matrix_result("XtX", x.rows(), x.rows(),
                             [&](double* out) { kernels().tcrossprod(x.mat(), out); });
    });
}

SEXP R_eigen_decom(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::square_for_eigen(x);
        Rcpp::Shield<SEXP> values(quillmere::allocate(CPLXSXP, x.rows(), sizeof(Rcomplex)));
        kernels().eigen_general(x.mat(), reinterpret_cast<double*>(COMPLEX(values)));
        const Named items[1] = {{"L", values}};
        return quillmere::package(items);
    });
}

SEXP R_eigen_decom2(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        quillmere::square_for_eigen(x);
        Rcpp::Shield<SEXP> values(quillmere::allocate(REALSXP, x.cols(), sizeof(double)));
        Rcpp::Shield<SEXP> vectors(quillmere::allocate_matrix(x.cols(), x.cols()));
        kernels().eigen_symmetric(x.mat(), REAL(values), REAL(vectors));
        const Named items[2] = {{"values", values}, {"vectors", vectors}};
        return quillmere::package(items);
    });
}

SEXP R_matrix_inverse(SEXP x_) {
    return run([&] {
        const Operand x(x_);
        if (x.rows() != x.cols()) {
            throw std::invalid_argument("'a' (" + std::to_string(x.rows()) + " x " +
                                        std::to_string(x.cols()) + ") must be square");
        }
        return matrix_result("Ainv", x.rows(), x.cols(),
                             [&](double* out) { kernels().inverse(x.mat(), out); });
    });
}

// Internal, for benchmarks and tests: the instruction set of the kernel build
// that this process runs ("avx2+fma" or "baseline").
SEXP R_kernel_isa(void) {
    return run([&] {
        const char* isa = kernels().isa;
        return quillmere::guarded([isa] { return Rf_mkString(isa); });
    });
}

// ---- Registration ------------------------------------------------------------

#define CALL_ENTRY(name, nargs) {#name, as_dl_func(&name), nargs}

static const R_CallMethodDef call_methods[] = {
    CALL_ENTRY(R_xy, 2),
    CALL_ENTRY(R_txy, 2),
    CALL_ENTRY(R_xty, 2),
    CALL_ENTRY(R_xyx, 2),
    CALL_ENTRY(R_xytx, 2),
    CALL_ENTRY(R_xyz, 3),
    CALL_ENTRY(R_xytz, 3),
    CALL_ENTRY(R_txyz, 3),
    CALL_ENTRY(R_xPlustx, 1),
    CALL_ENTRY(R_elemwisexx, 1),
    CALL_ENTRY(R_elemwisexy, 2),
    CALL_ENTRY(R_txx, 1),
    CALL_ENTRY(R_xtx, 1),
    CALL_ENTRY(R_eigen_decom, 1),
    CALL_ENTRY(R_eigen_decom2, 1),
    CALL_ENTRY(R_matrix_inverse, 1),
    CALL_ENTRY(R_kernel_isa, 0),
    {NULL, NULL, 0}};

static R_NativePrimitiveArgType blasso_types[13] = {
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,  // beta, qmat, rmat, smat, amat
    INTSXP, INTSXP, INTSXP,                       // nvar, nblock, nscale
    REALSXP, REALSXP,                             // lambda, tol
    INTSXP, INTSXP,                               // maxit, niter
    REALSXP};                                     // objective

static const R_CMethodDef c_methods[] = {
    {"blasso", as_dl_func(&blasso), 13, blasso_types},
    {NULL, NULL, 0, NULL}};

// Registration adds argument checks; dynamic lookup stays on so that every
// entry point is still found by its bare name.
void R_init_Quillmere(DllInfo* dll) {
    R_registerRoutines(dll, c_methods, call_methods, NULL, NULL);
    R_useDynamicSymbols(dll, TRUE);
    R_forceSymbols(dll, FALSE);
}

}  // extern "C"
