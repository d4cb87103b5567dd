// The R boundary of the library: everything an entry point needs to take R
// objects in, hand plain arrays to a computation, and give R its result back,
// with every failure reported as an ordinary R error.
//
// The rule behind it: R's API signals errors with a long jump, which would
// skip C++ destructors. Every call into R that can fail (allocation, coercion,
// evaluation) therefore goes through `guarded`, which turns the jump into a
// C++ exception; `run`, the outermost level of each entry point, lets every
// object of the call be destroyed and only then resumes the jump, raises the
// error or the interrupt. Computations never see a SEXP: they take the plain
// views and pointers handed out here (see kernels.h).
//
// What allocates returns an unprotected R object: hold it in a
// Rcpp::Shield<SEXP> until it is packaged.
#ifndef QUILLMERE_RFRAME_H
#define QUILLMERE_RFRAME_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>

#include "kernels.h"

namespace quillmere {

// ---- Guarded calls into R ------------------------------------------------

template <class F>
SEXP trampoline(void* f) {
    return (*static_cast<F*>(f))();
}

// Runs f, which calls R's API and returns an R object (R_NilValue if it has
// none to give), so that an R error in it unwinds the C++ frames above it.
template <class F>
SEXP guarded(F f) {
    return Rcpp::unwindProtect(&trampoline<F>, &f);
}

// Throws if the user has asked R to interrupt (Ctrl-C); `run` turns that back
// into R's interrupt once the call has cleaned up. Costs a few hundred
// nanoseconds: call it every so many iterations of a long loop, not in every
// one.
void check_interrupt();

// Calls the R function fn with the given arguments and returns its value,
// unprotected. An error or interrupt inside fn unwinds the calling C++ frames
// like any other failure. fn must be a function (see optional_function).
SEXP call_function(SEXP fn, std::initializer_list<SEXP> args);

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

    // x itself if it is a double vector, else R's coercion of it to one;
    // refuses every type but the five admitted ones.
    static SEXP as_double(SEXP x);

private:
    Rcpp::NumericMatrix m_;  // throws Rcpp::not_a_matrix unless x has a 2-d dim
    index_t rows_;
    index_t cols_;
};

// A double vector of any length and shape, admitted and coerced as an Operand
// is, held for the whole call.
class Vector {
public:
    explicit Vector(SEXP x) : v_(Operand::as_double(x)), size_(v_.size()) {}

    index_t size() const { return size_; }
    const double* data() const { return v_.begin(); }

private:
    Rcpp::NumericVector v_;
    index_t size_;
};

// Scalars: one number, logical or integer or double, not NA. The messages
// name the argument: "'tol' must be a single number".
double scalar_double(SEXP x, const char* name);
// A whole number in R's integer range: "'maxit' must be a single whole number".
int scalar_int(SEXP x, const char* name);
// x itself if it is a function, NULL if x is NULL: "'callback' must be a
// function or NULL".
SEXP optional_function(SEXP x, const char* name);

// An Operand, or nothing when x is NULL.
std::unique_ptr<Operand> optional_operand(SEXP x);

// ---- Objects kept by R between calls -------------------------------------------

// An R external pointer that owns `object`, tagged with the symbol `tag`: R
// deletes the object when it collects the pointer (or when the session
// ends). Returned unprotected.
template <class T>
SEXP owned_pointer(std::unique_ptr<T> object, const char* tag);

// The object behind an external pointer made by owned_pointer with the same
// tag and type, or null when x is NULL or its object is gone (a pointer
// restored from a saved session or sent to another process). Anything else
// is refused: "'name' must be NULL or an object of this library".
template <class T>
T* owned_object(SEXP x, const char* tag, const char* name);

// ---- Shapes ----------------------------------------------------------------

// Refuses the call with `message` unless ok. A plain standard exception: only
// its message reaches R, and unlike Rcpp::exception it records no stack
// trace, which would make each refused call cost a fraction of a millisecond.
void require(bool ok, const char* message);

void conformable(bool ok);
void same_shape(const Operand& x, const Operand& y);
void square_for_eigen(const Operand& x);

// ---- Results ---------------------------------------------------------------

// Results of at least this many bytes are allocated so that running out of
// memory is reported as std::bad_alloc, like any other allocation failure of
// the library; the detour through R's condition system costs a few
// microseconds, which only large results can afford.
const double kLargeResultBytes = 1 << 20;

// A new R vector of `length` elements of `type`, each element_bytes long.
SEXP allocate(SEXPTYPE type, index_t length, double element_bytes);

// A new r x c double matrix with an integer dim and no other attribute.
SEXP allocate_matrix(index_t r, index_t c);

// A new double array with the integer dim `dims` (any number of extents) and
// no other attribute, e.g. allocate_array({p, K, nlambda}).
SEXP allocate_array(std::initializer_list<index_t> dims);

// Refuses a matrix result that R cannot describe: a count beyond INT_MAX
// ("array dimensions cannot exceed INT_MAX"), or more elements than an R
// vector can hold (std::bad_alloc).
void check_matrix_size(index_t r, index_t c);

// Gives target the integer dim (r, c). Calls R: only inside `guarded`.
void set_dim(SEXP target, int r, int c);

// One element of a result list.
struct Named {
    const char* name;
    SEXP value;
};

// The result list: the k named values in order and no other attribute.
// build_list calls R: only inside `guarded`; package guards it itself.
SEXP build_list(const Named* items, int k);
SEXP package(const Named* items, int k);

template <int K>
SEXP package(const Named (&items)[K]) {
    return package(items, K);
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
        SEXP l = build_list(items, 1);
        UNPROTECT(1);
        return l;
    }));
    compute(REAL(VECTOR_ELT(list, 0)));
    return list;
}

// A named list of length-one values: for each item its name, its type
// (REALSXP, INTSXP or LGLSXP) and its value. Returned unprotected.
struct NamedScalar {
    const char* name;
    SEXPTYPE type;
    double value;
};
SEXP scalar_list(const NamedScalar* items, int k);

// ---- Failure reporting -----------------------------------------------------

// Runs one entry point's body and returns its result. No exception leaves it:
// an exception's message is copied out, the body's objects are destroyed as
// the exception leaves it, and only then is the R error raised, from this
// outermost level. An R error or interrupt caught on the way (see `guarded`
// and `check_interrupt`) is resumed the same way.
template <class Body>
SEXP run(Body body) {
    char message[2048];
    bool failed = false, interrupted = false;
    SEXP jump = NULL;
    SEXP result = R_NilValue;
    try {
        result = body();
    } catch (Rcpp::LongjumpException& e) {
        jump = e.token;
    } catch (Rcpp::internal::InterruptedException&) {
        interrupted = true;
    } catch (std::exception& e) {
        std::strncpy(message, e.what(), sizeof message - 1);
        message[sizeof message - 1] = '\0';
        failed = true;
    } catch (...) {
        std::strcpy(message, "unknown C++ exception");
        failed = true;
    }
    if (jump != NULL) Rcpp::internal::resumeJump(jump);
    if (interrupted) Rf_onintr();
    if (failed) Rf_error("%s", message);
    return result;
}

// Registration wants every routine as DL_FUNC; going through void (*)(void)
// keeps the conversion explicit without a function-type mismatch warning.
template <class F>
DL_FUNC as_dl_func(F f) {
    return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

// ---- Owned objects (templates) ---------------------------------------------------

template <class T>
void delete_owned(SEXP ptr) {
    delete static_cast<T*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

template <class T>
SEXP owned_pointer(std::unique_ptr<T> object, const char* tag) {
    T* raw = object.get();
    SEXP ptr = guarded([raw, tag] {
        SEXP p = PROTECT(R_MakeExternalPtr(raw, Rf_install(tag), R_NilValue));
        R_RegisterCFinalizerEx(p, &delete_owned<T>, TRUE);
        UNPROTECT(1);
        return p;
    });
    object.release();  // R owns it now
    return ptr;
}

void refuse_owned(const char* name);

template <class T>
T* owned_object(SEXP x, const char* tag, const char* name) {
    if (x == R_NilValue) return nullptr;
    if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != Rf_install(tag)) refuse_owned(name);
    return static_cast<T*>(R_ExternalPtrAddr(x));
}

}  // namespace quillmere

#endif
