// The R boundary toolkit declared in rframe.h.
#include "rframe.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quillmere {

namespace {

// The arguments of one Rf_allocVector call, packed into a struct because R's callback interface
// hands a callback a single void pointer.
struct VectorRequest {
    SEXPTYPE type;
    R_xlen_t length;
};

// Has the signature R_tryCatchError wants of its body, so large results can be allocated under an
// R error handler. Small results go through the same function inside a plain guarded call.
SEXP allocate_request(void* p) {
    const VectorRequest* r = static_cast<const VectorRequest*>(p);
    return Rf_allocVector(r->type, r->length);
}

// The error handler paired with allocate_request. It drops R's condition and answers R_NilValue,
// which allocate_result takes as the sign of failure, since a numeric vector, even an empty one,
// is a different object.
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
    // The start is rounded up and the end down to multiples of 2 MiB, so the advice stays inside
    // the result and does not touch neighbouring memory. A result of 6 MiB starting at 3 MiB gives
    // begin = 4 MiB and end = 8 MiB, two huge pages. A result that holds no whole huge page gives
    // end <= begin, and nothing is asked for.
    const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (start + static_cast<std::uintptr_t>(bytes)) & ~(huge - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

void check_user_interrupt(void*) { R_CheckUserInterrupt(); }

std::string argument_message(const char* name, const char* what) {
    return std::string("'") + name + "' must be " + what;
}

// The one number in x, if x is a logical, integer or double vector of length
// one that is not NA. Read through the element accessors, which ask an ALTREP
// object for the element: LOGICAL(x) and its kind ask for writable data, for
// which R expands a compact object or copies the data behind a shared wrapper.
bool single_number(SEXP x, double* value) {
    // The type first: XLENGTH of anything but a vector is an R error.
    const int type = TYPEOF(x);
    // Types are matched strictly: a string or a list is refused, not coerced. On every refusal
    // *value is left as it was, so a caller must test the return value before using it.
    if (type != LGLSXP && type != INTSXP && type != REALSXP) return false;
    if (XLENGTH(x) != 1) return false;
    switch (type) {
        case LGLSXP: {
            const int v = LOGICAL_ELT(x, 0);
            // NA has to be caught while the value is still an int. R stores it as the smallest
            // int, and once converted to double it would pass for the ordinary number -2147483648.
            // The integer case below needs the same test.
            if (v == NA_LOGICAL) return false;
            *value = v;
            return true;
        }
        case INTSXP: {
            const int v = INTEGER_ELT(x, 0);
            if (v == NA_INTEGER) return false;
            *value = v;
            return true;
        }
        case REALSXP: {
            const double v = REAL_ELT(x, 0);
            // ISNAN is true for NaN as well as for R's NA, so both are refused. Infinities pass,
            // and a caller that needs a finite number has to test for it.
            if (ISNAN(v)) return false;
            *value = v;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// ---- Guarded calls into R ------------------------------------------------

void check_interrupt() {
    // R_ToplevelExec keeps the interrupt's long jump inside R; the frame
    // re-raises it from `run`.
    if (!R_ToplevelExec(check_user_interrupt, NULL)) throw Rcpp::internal::InterruptedException();
}

SEXP call_function(SEXP fn, std::initializer_list<SEXP> args, SEXP env) {
    // A bare pointer is enough here. The array behind an initializer_list lives until the caller's
    // full expression ends, and guarded runs the lambda before this function returns.
    const SEXP* first = args.begin();
    const int n = static_cast<int>(args.size());
    return guarded([fn, first, n, env] {
        // Built from the last argument back, protected as it grows. Each
        // argument is passed as quote(argument): the function gets the object
        // itself, never what evaluating it (a symbol, a call, byte code) gives.
        const SEXP quote = Rf_install("quote");
        PROTECT_INDEX slot;
        SEXP call = R_NilValue;
        PROTECT_WITH_INDEX(call, &slot);
        // For arguments a and b the chain grows as (quote(b)), then (quote(a), quote(b)), and the
        // function goes in front last. Arguments not yet linked cannot be reached from call, so
        // the caller must keep fn and all arguments protected.
        for (int i = n - 1; i >= 0; --i) {
            // The new cell is linked and protected before Rf_lang2 allocates. The quote call then
            // replaces the bare argument at once and is protected through the chain.
            REPROTECT(call = Rf_cons(first[i], call), slot);
            SETCAR(call, Rf_lang2(quote, first[i]));
        }
        REPROTECT(call = Rf_lcons(fn, call), slot);
        // The value is handed back unprotected. UNPROTECT does not allocate, so it survives up to
        // the return, but the caller must protect it before its next R allocation.
        SEXP value = Rf_eval(call, env);
        UNPROTECT(1);
        return value;
    });
}

// Builds an R condition object with the elements message, call and code, and signals it through
// stop(). The error leaves by a long jump, which runs no C++ destructors. R resets its protection
// stack on the way, which is why there is no UNPROTECT.
void raise_failure(FailureCode code) {
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(condition, 0, Rf_mkString(failure_message(code)));
    // Element 1, the call, is skipped on purpose: a new list is filled with NULL, and a NULL call
    // makes R print the message without naming a function.
    SET_VECTOR_ELT(condition, 2, Rf_ScalarInteger(static_cast<int>(code)));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SET_STRING_ELT(names, 2, Rf_mkChar("code"));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
    // The specific class comes first, so R code can catch these failures alone with a
    // quillmere_failure handler, while handlers for plain errors still see them.
    SET_STRING_ELT(classes, 0, Rf_mkChar("quillmere_failure"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_BaseEnv);
    // stop() does not return; should it, the failure is still an error.
    Rf_error("%s", failure_message(code));
}

// Throws only when message is a single string. For anything else it returns normally, so the
// caller must go on to handle that case itself. The exception copies the translated text and does
// not depend on R's memory afterwards.
void explain_refusal(SEXP message) {
    if (TYPEOF(message) == STRSXP && XLENGTH(message) == 1) {
        throw std::invalid_argument(Rf_translateCharUTF8(STRING_ELT(message, 0)));
    }
}

// ---- Argument intake -------------------------------------------------------

SEXP Operand::as_double(SEXP x) {
    switch (TYPEOF(x)) {
        case REALSXP:
            return x;
        case LGLSXP:
        case INTSXP:
        case CPLXSXP:
        case RAWSXP:
            // The coerced copy is left on R's protection stack when this returns, whereas a vector
            // that was already double adds nothing to it. The count to unprotect therefore depends
            // on the input's type.
            return PROTECT(guarded([x] { return Rf_coerceVector(x, REALSXP); }));
        default:
            throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                       Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
    }
}

Vector::Vector(SEXP x) {
    const SEXP v = Operand::as_double(x);
    data_ = REAL_RO(v);
    size_ = XLENGTH(v);
}

double scalar_double(SEXP x, const char* name) {
    double value = 0;
    if (!single_number(x, &value))
        throw std::invalid_argument(argument_message(name, "a single number"));
    return value;
}

int scalar_int(SEXP x, const char* name) {
    double value = 0;
    // Tested in double, before the cast, because converting an out-of-range double to int is
    // undefined. 3.0 passes and 3.5 fails the floor test. Infinity equals its own floor but fails
    // the range test. The lower bound is -INT_MAX, as the one int below it is R's NA.
    if (!single_number(x, &value) || value != std::floor(value) || value > INT_MAX ||
        value < -INT_MAX) {
        throw std::invalid_argument(argument_message(name, "a single whole number"));
    }
    return static_cast<int>(value);
}

// Returns nullptr when the element is absent, or when x is not a list with names. An element that
// is present but NULL comes back as R_NilValue, and callers rely on the difference. With duplicate
// names the first one wins.
SEXP optional_list_element(SEXP list, const char* element) {
    if (TYPEOF(list) == VECSXP) {
        const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
        if (TYPEOF(names) == STRSXP) {
            for (R_xlen_t i = 0; i < XLENGTH(names); ++i) {
                if (std::strcmp(CHAR(STRING_ELT(names, i)), element) == 0)
                    return VECTOR_ELT(list, i);
            }
        }
    }
    return nullptr;
}

SEXP list_element(SEXP list, const char* name, const char* element) {
    const SEXP x = optional_list_element(list, element);
    if (x != nullptr) return x;
    throw std::invalid_argument(std::string("'") + name + "' must be a list with an element '" +
                                element + "'");
}

SEXP optional_function(SEXP x, const char* name) {
    if (x == R_NilValue || Rf_isFunction(x)) return x;
    throw std::invalid_argument(argument_message(name, "a function or NULL"));
}

namespace {

[[noreturn]] void refuse_csc(const char* name, const char* what) {
    throw std::invalid_argument(std::string("'") + name + "' must be a sparse design: " + what);
}

}  // namespace

// Checks the whole structure before filling the view, so that code walking the columns can index
// without bounds checks. The view points into R's own vectors and copies none of them, so x must
// stay protected for as long as the view is used.
CscOperand::CscOperand(SEXP x, const char* name) {
    const SEXP dim = list_element(x, name, "dim");
    const SEXP p = list_element(x, name, "p");
    const SEXP i = list_element(x, name, "i");
    const SEXP v = list_element(x, name, "x");
    const SEXP begin = list_element(x, name, "begin");
    const SEXP end = list_element(x, name, "end");
    const SEXP center = list_element(x, name, "center");
    const SEXP u = list_element(x, name, "u");
    // NA counts are refused too, since R's integer NA is negative. The row index and pointer
    // checks below catch NA in the same way.
    if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2 || INTEGER_ELT(dim, 0) < 0 ||
        INTEGER_ELT(dim, 1) < 0) {
        refuse_csc(name, "'dim' must be two integer counts >= 0");
    }
    const index_t n = INTEGER_ELT(dim, 0), ma = INTEGER_ELT(dim, 1);
    if (TYPEOF(p) != INTSXP || XLENGTH(p) != ma + 1)
        refuse_csc(name, "'p' must be integer, of length ncol + 1");
    if (TYPEOF(i) != INTSXP) refuse_csc(name, "'i' must be integer");
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != XLENGTH(i))
        refuse_csc(name, "'x' must be double, of the length of 'i'");
    const int* colptr = INTEGER_RO(p);
    const int* rowidx = INTEGER_RO(i);
    const R_xlen_t nnz = XLENGTH(i);
    // Reading colptr[ma] relies on the length check above. With the ends fixed at 0 and nnz and no
    // decrease in between, every pointer lies in [0, nnz].
    if (colptr[0] != 0 || colptr[ma] != nnz) refuse_csc(name, "'p' must run from 0 to length(i)");
    for (index_t k = 0; k < ma; ++k) {
        if (colptr[k + 1] < colptr[k]) refuse_csc(name, "'p' must not decrease");
    }
    for (R_xlen_t e = 0; e < nnz; ++e) {
        if (rowidx[e] < 0 || rowidx[e] >= n)
            refuse_csc(name, "'i' must hold row indices in [0, nrow)");
    }
    // the design's columns: all of A's, or those whose pointers begin and
    // end give
    index_t m = ma;
    if (begin == R_NilValue && end == R_NilValue) {
        // Both arrays are the one pointer vector, the second shifted by one. With p = 0, 2, 2, 5
        // the columns begin at 0, 2, 2 and end at 2, 2, 5, so the middle one is empty.
        view_.begin = colptr;
        view_.end = colptr + 1;
    } else {
        // This also refuses a call where just one of the two is NULL, because NULL is not an
        // integer vector.
        if (TYPEOF(begin) != INTSXP || TYPEOF(end) != INTSXP || XLENGTH(begin) != XLENGTH(end)) {
            refuse_csc(name, "'begin' and 'end' must be NULL or integer, of one length");
        }
        // From here the column count is that of begin, not of dim. Each pair is checked on its
        // own, so the design may take A's columns in any order, repeat them, leave some out or use
        // part of one.
        m = XLENGTH(begin);
        view_.begin = INTEGER_RO(begin);
        view_.end = INTEGER_RO(end);
        for (index_t k = 0; k < m; ++k) {
            if (view_.begin[k] < 0 || view_.begin[k] > view_.end[k] || view_.end[k] > nnz) {
                refuse_csc(name,
                           "'begin' and 'end' must hold pointers 0 <= begin <= end <= length(i)");
            }
        }
    }
    // Compared with m, the design's column count, which is why the columns are settled first.
    if (center != R_NilValue && (TYPEOF(center) != REALSXP || XLENGTH(center) != m)) {
        refuse_csc(name, "'center' must be NULL or double, of one entry per column");
    }
    if (u != R_NilValue && (TYPEOF(u) != REALSXP || XLENGTH(u) != n)) {
        refuse_csc(name, "'u' must be NULL or double, of length nrow");
    }
    view_.rows = n;
    view_.cols = m;
    view_.rowidx = rowidx;
    view_.values = REAL_RO(v);
    view_.center = center == R_NilValue ? nullptr : REAL_RO(center);
    view_.u = u == R_NilValue ? nullptr : REAL_RO(u);
}

// Sorts the input into one of three forms: a sparse list that carries a dense element, a sparse
// list without one, or a plain matrix. An optional NULL leaves given_ false and everything else
// empty.
DesignOperand::DesignOperand(SEXP x, const char* name, bool optional)
    : dense_{nullptr, 0, 0},
      center_(nullptr),
      csc_(),
      given_(!(optional && x == R_NilValue)),
      sparse_(false) {
    if (!given_) return;
    const SEXP dense = CscOperand::is_csc(x) ? optional_list_element(x, "dense") : nullptr;
    // The dense form takes precedence over the sparse one. The sparse fields are then not
    // validated, and center is the one other element read.
    if (dense != nullptr) {
        dense_ = Operand(dense).mat();
        const SEXP center = list_element(x, name, "center");
        if (center != R_NilValue) {
            if (TYPEOF(center) != REALSXP || XLENGTH(center) != dense_.cols) {
                throw std::invalid_argument(argument_message(
                    name,
                    "a dense design whose 'center' is NULL or double, of one entry per column"));
            }
            center_ = REAL_RO(center);
        }
    } else if (CscOperand::is_csc(x)) {
        const CscOperand c(x, name);
        csc_ = c.view();
        // A sparse design still fills dense_ with its extents, with null data, so shapes can be
        // read from one place in either form. Code must look at sparse_ before it follows the data
        // pointer.
        dense_ = ConstMat{nullptr, c.rows(), c.cols()};
        sparse_ = true;
    } else {
        dense_ = Operand(x).mat();
    }
}

std::unique_ptr<Operand> optional_operand(SEXP x) {
    if (x == R_NilValue) return std::unique_ptr<Operand>();
    return std::unique_ptr<Operand>(new Operand(x));
}

// A NULL element gives a null pointer, which means not supplied. Any other must be exactly r x c,
// or message is thrown as the error.
const double* ListOperand::optional_matrix(const char* e, index_t r, index_t c,
                                           const char* message) const {
    const SEXP x = element(e);
    if (x == R_NilValue) return nullptr;
    const Operand m(x);
    require(m.rows() == r && m.cols() == c, message);
    return m.mat().data;
}

void refuse_owned(const char* name) {
    throw std::invalid_argument(argument_message(name, "NULL or an object of this library"));
}

// ---- Shapes ----------------------------------------------------------------

void require(bool ok, const char* message) {
    if (!ok) throw std::invalid_argument(message);
}

void square_for_eigen(const Operand& x) {
    require(x.rows() == x.cols(), "non-square matrix in 'eigen'");
}

// ---- Results ---------------------------------------------------------------

namespace {

// Refuses a result of the extents `dims` (one extent: a vector) whose
// elements are element_bytes long: "cannot allocate a result of 100000 x
// 100000 (74.5 GiB)".
[[noreturn]] void refuse_result(std::initializer_list<index_t> dims, double element_bytes) {
    std::string what = "a result of ";
    double bytes = element_bytes;
    bool first = true;
    for (const index_t d : dims) {
        if (!first) what += " x ";
        what += std::to_string(d);
        // Multiplied in double because this is reached for extents whose integer product may
        // overflow.
        bytes *= static_cast<double>(d);
        first = false;
    }
    if (dims.size() == 1) what += " elements";
    throw AllocationFailure(what.c_str(), bytes);
}

// A new R vector of `length` elements of `type`, the elements of a result of
// the extents `dims`, which a failure names.
SEXP allocate_result(SEXPTYPE type, index_t length, double element_bytes,
                     std::initializer_list<index_t> dims) {
    // The R_xlen_t cast on the next line needs this bound. Below kLargeResultBytes an R allocation
    // error passes on as R's own. From that size up it is caught and replaced by an
    // AllocationFailure that names the extents. The vector is returned unprotected on both paths.
    if (length > R_XLEN_T_MAX) refuse_result(dims, element_bytes);
    VectorRequest request = {type, static_cast<R_xlen_t>(length)};
    if (static_cast<double>(length) * element_bytes < kLargeResultBytes) {
        return guarded([&request] { return allocate_request(&request); });
    }
    SEXP v = guarded([&request] {
        return R_tryCatchError(allocate_request, &request, allocation_failed, NULL);
    });
    if (v == R_NilValue) refuse_result(dims, element_bytes);
    if (type == REALSXP || type == CPLXSXP) {
        advise_huge_pages(
            type == CPLXSXP ? static_cast<void*>(COMPLEX(v)) : static_cast<void*>(REAL(v)),
            static_cast<double>(length) * element_bytes);
    }
    return v;
}

}  // namespace

SEXP allocate(SEXPTYPE type, index_t length, double element_bytes) {
    return allocate_result(type, length, element_bytes, {length});
}

void set_dim(SEXP target, int r, int c) {
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = r;
    INTEGER(dim)[1] = c;
    Rf_setAttrib(target, R_DimSymbol, dim);
    UNPROTECT(1);
}

void check_matrix_size(index_t r, index_t c) {
    if (r > INT_MAX || c > INT_MAX) Rcpp::stop("array dimensions cannot exceed INT_MAX");
    // Divides instead of multiplying, so the test itself cannot overflow. On a 64-bit R two
    // extents within INT_MAX can still exceed the longest vector: for 100000000 x 100000000 the
    // quotient is 45035996, which r exceeds, so the result is refused. The zero test guards the
    // division.
    if (c != 0 && r > R_XLEN_T_MAX / c) refuse_result({r, c}, sizeof(double));
}

SEXP allocate_matrix(index_t r, index_t c) {
    check_matrix_size(r, c);
    // The Shield protects the matrix while set_dim allocates the dim vector. It is released on
    // return, so the caller receives an unprotected object.
    Rcpp::Shield<SEXP> v(allocate_result(REALSXP, r * c, sizeof(double), {r, c}));
    const int rows = static_cast<int>(r), cols = static_cast<int>(c);
    SEXP target = v;
    guarded([target, rows, cols] {
        set_dim(target, rows, cols);
        return R_NilValue;
    });
    return v;
}

SEXP allocate_array(std::initializer_list<index_t> dims) {
    index_t length = 1;
    for (const index_t d : dims) {
        if (d < 0) throw std::invalid_argument("negative array extent");
        if (d > INT_MAX) Rcpp::stop("array dimensions cannot exceed INT_MAX");
        // Checked before each multiplication, so length stays within R's limit throughout. Extents
        // 3, 4, 5 take it through 3 and 12 to 60.
        if (d != 0 && length > R_XLEN_T_MAX / d) refuse_result(dims, sizeof(double));
        length *= d;
    }
    Rcpp::Shield<SEXP> v(allocate_result(REALSXP, length, sizeof(double), dims));
    const index_t* extents = dims.begin();
    const int n = static_cast<int>(dims.size());
    SEXP target = v;
    guarded([target, extents, n] {
        SEXP dim = PROTECT(Rf_allocVector(INTSXP, n));
        for (int i = 0; i < n; ++i) INTEGER(dim)[i] = static_cast<int>(extents[i]);
        Rf_setAttrib(target, R_DimSymbol, dim);
        UNPROTECT(1);
        return R_NilValue;
    });
    return v;
}

// The dim argument lets a caller supply an existing dim vector. The large path ignores it and
// builds one from r and c, so it must hold exactly those two numbers.
SEXP new_matrix(index_t r, index_t c, SEXP dim) {
    check_matrix_size(r, c);
    if (static_cast<double>(r) * c * sizeof(double) >= kLargeResultBytes)
        return allocate_matrix(r, c);
    if (dim == R_NilValue) return Rf_allocMatrix(REALSXP, static_cast<int>(r), static_cast<int>(c));
    SEXP v = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(r * c)));
    Rf_setAttrib(v, R_DimSymbol, dim);
    UNPROTECT(1);
    return v;
}

// Entries match by pointer, not by text, so name must be a string literal or otherwise live and
// stay unchanged for the whole session. A reused buffer would return the names of its earlier
// contents.
SEXP result_names(const char* name) {
    // Keyed by the literal's address: a handful of names, one per entry point.
    static const char* keys[64];
    static SEXP values[64];
    static int count = 0;
    for (int i = 0; i < count; ++i) {
        if (keys[i] == name) return values[i];
    }
    SEXP names = Rf_mkString(name);
    if (count == 64) return names;  // more names than entry points: not kept
    // R's collector does not look into static C++ arrays, so the vector has to be preserved
    // explicitly. Marking it not mutable makes R copy it before a change, since many results share
    // it.
    R_PreserveObject(names);
    MARK_NOT_MUTABLE(names);
    keys[count] = name;
    values[count] = names;
    ++count;
    return names;
}

// Calls R without a guard of its own; package supplies one. The list, the names and each mkChar
// allocate, so the caller must keep every item's value protected until it has been stored.
SEXP build_list(const Named* items, int k) {
    SEXP list = PROTECT(Rf_allocVector(VECSXP, k));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; ++i) {
        SET_VECTOR_ELT(list, i, items[i].value);
        SET_STRING_ELT(names, i, Rf_mkChar(items[i].name));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
}

// Each value travels as a double with its R type beside it, so an integer item must lie within int
// range. A logical is true for any nonzero value, and types other than integer and logical become
// doubles.
SEXP scalar_list(const NamedScalar* items, int k) {
    return guarded([items, k] {
        SEXP list = PROTECT(Rf_allocVector(VECSXP, k));
        SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
        for (int i = 0; i < k; ++i) {
            SEXP v = R_NilValue;
            switch (items[i].type) {
                case INTSXP:
                    v = Rf_ScalarInteger(static_cast<int>(items[i].value));
                    break;
                case LGLSXP:
                    v = Rf_ScalarLogical(items[i].value != 0);
                    break;
                default:
                    v = Rf_ScalarReal(items[i].value);
                    break;
            }
            // Stored before Rf_mkChar allocates: v has no protection of its own until the list
            // holds it.
            SET_VECTOR_ELT(list, i, v);
            SET_STRING_ELT(names, i, Rf_mkChar(items[i].name));
        }
        Rf_setAttrib(list, R_NamesSymbol, names);
        UNPROTECT(2);
        return list;
    });
}

SEXP package(const Named* items, int k) {
    return guarded([items, k] { return build_list(items, k); });
}

}  // namespace quillmere
