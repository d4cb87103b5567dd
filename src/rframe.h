// The R boundary of the library: everything an entry point needs to take R
// objects in, hand plain arrays to a computation, and give R its result back,
// with every failure reported as an ordinary R error.
//
// The rules behind it:
// - R's API signals errors with a long jump, which would skip C++
//   destructors. Every call into R that can fail (coercion, allocation,
//   evaluation) goes through `guarded`, which turns the jump into a C++
//   exception; `run`, the outermost level of each entry point, lets every
//   object of the call be destroyed and only then resumes the jump, raises
//   the error or the interrupt. The one exception is matrix_result, which
//   makes a small result without the guard (see there).
// - An R object that a `run` body leaves on R's protection stack stays
//   protected until the body returns: `run` releases whatever its body left
//   there. Intake protects coerced arguments so; a result being built may be
//   held in a Rcpp::Shield<SEXP> or simply left protected.
// - Computations never see a SEXP: they take the plain views and pointers
//   handed out here (see kernels.h).
//
// What allocates returns an unprotected R object.
#ifndef QUILLMERE_RFRAME_H
#define QUILLMERE_RFRAME_H

#include <Rcpp.h>
#include <R_ext/Rdynload.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "design.h"
#include "failure.h"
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

// Calls the R function fn with the given arguments (the objects themselves,
// never evaluated) and returns its value, unprotected. An error or interrupt
// inside fn unwinds the calling C++ frames like any other failure. fn must be a function (see optional_function), or
// a symbol naming one in env, where the call is evaluated.
SEXP call_function(SEXP fn, std::initializer_list<SEXP> args, SEXP env = R_GlobalEnv);

// ---- Argument intake -------------------------------------------------------

// One argument, held as a double matrix for the whole call. A double matrix is
// used in place; logical, integer, complex and raw ones are coerced by R, and
// the copy stays protected until the entry point returns. The type is judged
// before the shape: "Not compatible with requested type: [type=%s;
// target=double]." for any other type, then "Not a matrix." unless the
// (coerced) object has a dim of two extents.
//
// Holds no resource of its own (nothing to destroy), so that a long jump out
// of R can never skip anything it owns. Take every argument in before the
// call allocates anything it holds in a Rcpp::Shield: a Shield releases the
// top slot of the protection stack, which must then be its own, not a
// coerced argument's.
class Operand {
public:
    explicit Operand(SEXP x) {
        const SEXP v = TYPEOF(x) == REALSXP ? x : as_double(x);
        dim_ = Rf_getAttrib(v, R_DimSymbol);
        if (TYPEOF(dim_) != INTSXP || LENGTH(dim_) != 2) throw Rcpp::not_a_matrix();
        data_ = REAL_RO(v);  // read-only: a shared ALTREP wrapper is read in place, not copied
        rows_ = INTEGER(dim_)[0];
        cols_ = INTEGER(dim_)[1];
    }

    index_t rows() const { return rows_; }
    index_t cols() const { return cols_; }
    ConstMat mat() const {
        const ConstMat v = {data_, rows_, cols_};
        return v;
    }
    // The argument's dim attribute, the integer vector (rows, cols).
    SEXP dim() const { return dim_; }

    // Whether x is taken in as it is: a double matrix.
    static bool is_double_matrix(SEXP x) {
        if (TYPEOF(x) != REALSXP) return false;
        const SEXP dim = Rf_getAttrib(x, R_DimSymbol);
        return TYPEOF(dim) == INTSXP && LENGTH(dim) == 2;
    }

    // x itself if it is a double vector, else R's coercion of it to one, left
    // protected; refuses every type but the five admitted ones.
    static SEXP as_double(SEXP x);

private:
    const double* data_;
    index_t rows_;
    index_t cols_;
    SEXP dim_;
};

// A sparse design argument (design.h): a list with the elements p, i and x
// (the column pointers, row indices and values of a Matrix "dgCMatrix" A,
// its slots themselves: read in place), dim (A's two extents), begin and
// end (NULL for all of A's columns, or the pointers of the design's
// columns: A@p[cols] and A@p[cols + 1]), center (NULL or one double per
// column of the design) and u (NULL or one double per row). Every length,
// every column pointer (from 0 to length(i), never decreasing; begin <= end
// within it) and every row index (in [0, nrow)) is checked, so that nothing
// that reads the view can step outside the arrays; a refusal names the
// argument, "'x' must be a sparse design: ...". Holds no resource (as
// Operand).
class CscOperand {
public:
    CscOperand(SEXP x, const char* name);

    // Whether x is given as a sparse design (a list) rather than a matrix.
    static bool is_csc(SEXP x) { return TYPEOF(x) == VECSXP; }
    index_t rows() const { return view_.rows; }
    index_t cols() const { return view_.cols; }
    const CscDesign& view() const { return view_; }

private:
    CscDesign view_;
};

// The design argument of a fit: a matrix (taken in as an Operand), a dense
// design read as x - 1 t(center) (a list with the elements dense, a matrix,
// and center, NULL or one double per column), a sparse design (any other
// list, as CscOperand), or, when optional, NULL (none given). Holds no
// resource (as Operand).
class DesignOperand {
public:
    DesignOperand(SEXP x, const char* name, bool optional);

    bool given() const { return given_; }
    bool sparse() const { return sparse_; }
    index_t rows() const { return dense_.rows; }
    index_t cols() const { return dense_.cols; }
    // The dense design; for a sparse one data is null, its extents the design's.
    ConstMat dense() const { return dense_; }
    // The sparse design, or null for a dense one.
    const CscDesign* csc() const { return sparse_ ? &csc_ : nullptr; }
    // The dense design's centres, or null (zeros, or a sparse design).
    const double* center() const { return center_; }

private:
    ConstMat dense_;
    const double* center_;
    CscDesign csc_;
    bool given_, sparse_;
};

// The dim attribute of the first of `operands` whose shape is r x c, or
// R_NilValue. A result of that shape shares it instead of allocating its own,
// as R's own arithmetic does with its operands' dim; dim vectors are never
// modified in place.
inline SEXP dim_of_shape(index_t r, index_t c, std::initializer_list<Operand> operands) {
    for (const Operand& x : operands) {
        if (x.rows() == r && x.cols() == c) return x.dim();
    }
    return R_NilValue;
}

// A double vector of any length and shape, admitted and coerced as an Operand
// is, held for the whole call.
class Vector {
public:
    explicit Vector(SEXP x);

    index_t size() const { return size_; }
    const double* data() const { return data_; }

private:
    const double* data_;
    index_t size_;
};

static_assert(std::is_trivially_destructible<Operand>::value &&
                  std::is_trivially_destructible<Vector>::value &&
                  std::is_trivially_destructible<CscOperand>::value &&
                  std::is_trivially_destructible<DesignOperand>::value,
              "intake owns nothing: a long jump must not skip a destructor");

// Scalars: one number, logical or integer or double, not NA. The messages
// name the argument: "'tol' must be a single number".
double scalar_double(SEXP x, const char* name);
// A whole number in R's integer range: "'maxit' must be a single whole number".
int scalar_int(SEXP x, const char* name);
// The element of the list `list` (an argument named `name`) called `element`:
// "'control' must be a list with an element 'thresh'".
SEXP list_element(SEXP list, const char* name, const char* element);
// The same element, or null (not R's NULL) when the list has none.
SEXP optional_list_element(SEXP list, const char* element);
// x itself if it is a function, NULL if x is NULL: "'callback' must be a
// function or NULL".
SEXP optional_function(SEXP x, const char* name);

// An Operand, or nothing when x is NULL.
std::unique_ptr<Operand> optional_operand(SEXP x);

// A list argument read by element names, once, in an entry point's intake.
// A missing element is refused naming the list, "'control' must be a list
// with an element 'tol'" (anything but a named list has none); a malformed
// one naming the element, "'tol' must be a single number". Holds no
// resource (as Operand).
class ListOperand {
public:
    ListOperand(SEXP list, const char* name) : list_(list), name_(name) {}

    SEXP element(const char* e) const { return list_element(list_, name_, e); }
    // The element, or null (not R's NULL) when the list has none.
    SEXP optional(const char* e) const { return optional_list_element(list_, e); }
    double number(const char* e) const { return scalar_double(element(e), e); }
    int whole(const char* e) const { return scalar_int(element(e), e); }
    bool flag(const char* e) const { return whole(e) != 0; }
    // An optional flag: false when the list has no such element.
    bool optional_flag(const char* e) const {
        const SEXP x = optional(e);
        return x != nullptr && scalar_int(x, e) != 0;
    }
    Operand matrix(const char* e) const { return Operand(element(e)); }
    // The matrix element e, or null when it is NULL; refused with `message`
    // unless it is r x c.
    const double* optional_matrix(const char* e, index_t r, index_t c, const char* message) const;
    // The element as a fit's design (DesignOperand, named by the element).
    DesignOperand design(const char* e, bool optional) const {
        return DesignOperand(element(e), e, optional);
    }
    // The element as a function or NULL (optional_function).
    SEXP function(const char* e) const { return optional_function(element(e), e); }

private:
    SEXP list_;
    const char* name_;
};
static_assert(std::is_trivially_destructible<ListOperand>::value,
              "intake owns nothing: a long jump must not skip a destructor");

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

// "non-square matrix in 'eigen'" unless x is square.
void square_for_eigen(const Operand& x);

// ---- Results ---------------------------------------------------------------

// Results of at least this many bytes are allocated so that running out of
// memory is reported as an AllocationFailure (kernels.h) naming the result's
// extents and size, as the library's other allocation failures are; the
// detour through R's condition system costs a few microseconds, which only
// large results can afford.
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
// vector can hold (AllocationFailure).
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

// A new r x c double matrix for a result. Its dim is `dim`, an existing
// integer vector (r, c) if one is given (see dim_of_shape), else a new one.
// Refuses sizes R cannot describe (check_matrix_size); a large matrix that
// cannot be allocated is an AllocationFailure.
SEXP new_matrix(index_t r, index_t c, SEXP dim = R_NilValue);

// The names attribute c(name) of a one-element result list, for a name that
// is a string literal. Made once per name and kept for the session: a names
// vector is never modified in place (it is marked so), and lists share it as
// they share dim vectors, at the price of one pointer comparison instead of
// an allocation and a lookup of the string in R's cache. Allocates at most
// once: only inside `guarded`, or where matrix_result may.
SEXP result_names(const char* name);

// A list holding one r x c double matrix named `name`, filled by compute(out),
// with the dim `dim` as in new_matrix.
//
// A result below kLargeResultBytes, and its list, are allocated without the
// guard of `guarded`, which would cost more than the rest of a small call:
// should R fail to find the few bytes, its error jumps straight out of the
// entry point. Hence the precondition: call it from a `run` body in which no
// object with a destructor is alive (Operands, Vectors, plain values and
// lambdas over them are fine), as the entry points do. Elsewhere, use
// allocate_matrix and package.
template <class Compute>
SEXP matrix_result(const char* name, index_t r, index_t c, Compute compute, SEXP dim = R_NilValue) {
    SEXP value = PROTECT(new_matrix(r, c, dim));
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 1));
    SET_VECTOR_ELT(list, 0, value);
    Rf_setAttrib(list, R_NamesSymbol, result_names(name));
    compute(REAL(value));
    UNPROTECT(2);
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
// The bare r x c double matrix filled by compute(out), with the precondition
// of matrix_result.
template <class Compute>
SEXP matrix_value(index_t r, index_t c, Compute compute, SEXP dim = R_NilValue) {
    SEXP value = PROTECT(new_matrix(r, c, dim));
    compute(REAL(value));
    UNPROTECT(1);
    return value;
}

// ---- Failure reporting -----------------------------------------------------

// Raises a native failure (failure.h) as an R error of class
// c("quillmere_failure", "error", "condition") with its message and code.
[[noreturn]] void raise_failure(FailureCode code);

// Runs one entry point's body and returns its result. No exception leaves it:
// an exception's message is copied out, the body's objects are destroyed as
// the exception leaves it, and only then is the R error raised, from this
// outermost level (a Failure with its code, raise_failure). An R error or
// interrupt caught on the way (see `guarded` and `check_interrupt`) is
// resumed the same way.
template <class Body>
SEXP run(Body body) {
    char message[2048];
    bool failed = false, interrupted = false;
    int code = 0;
    SEXP jump = NULL;
    SEXP result = R_NilValue;
    // The protection stack's height on entry, marked by a slot of our own;
    // whatever the body leaves above it is released when the body returns.
    // (On failure R itself resets the stack as the error leaves the call.)
    PROTECT_INDEX bottom;
    R_ProtectWithIndex(R_NilValue, &bottom);
    try {
        result = body();
        PROTECT_INDEX top;
        R_ProtectWithIndex(result, &top);
        UNPROTECT(top - bottom + 1);
        return result;
    } catch (Rcpp::LongjumpException& e) {
        jump = e.token;
    } catch (Rcpp::internal::InterruptedException&) {
        interrupted = true;
    } catch (std::bad_alloc& e) {
        // The library's own failures say what could not be allocated; any
        // other (working storage inside a computation) at least says what
        // went wrong, rather than the bare "std::bad_alloc".
        const char* what =
            dynamic_cast<AllocationFailure*>(&e) != nullptr
                ? e.what()
                : "cannot allocate the computation's working storage (out of memory)";
        std::strncpy(message, what, sizeof message - 1);
        message[sizeof message - 1] = '\0';
        failed = true;
    } catch (Failure& e) {
        code = e.code();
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
    if (code != 0) raise_failure(static_cast<FailureCode>(code));
    if (failed) Rf_error("%s", message);
    return R_NilValue;
}

// Throws `message`, what the R side found wrong with a call's operands, as
// the call's error when it is a string; returns when it is not (nothing
// wrong). For the value forms below.
void explain_refusal(SEXP message);

// The value form of an operation, behind its R function: `body` computes the
// bare result, or returns R_NilValue for shapes that do not fit. For double
// matrices that fit, that is all. For anything else `ask()` (the entry
// point's: it asks the R side) says what is wrong first, and its message
// becomes the error, raised from the R function's call (R's error then names
// the function that called .Call); where it finds nothing wrong (another
// admitted type, coerced), `body` computes.
template <class Ask, class Body>
SEXP run_value(std::initializer_list<SEXP> args, Ask ask, Body body) {
    return run([&] {
        bool plain = true;
        for (const SEXP x : args) plain = plain && Operand::is_double_matrix(x);
        if (plain) {
            const SEXP value = body();
            if (value != R_NilValue) return value;
        }
        explain_refusal(ask());
        const SEXP value = body();
        // The R function's rules and the library's agree; should they ever
        // not, this says so rather than returning NULL.
        require(value != R_NilValue, "the library refused operands its R function accepts");
        return value;
    });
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
