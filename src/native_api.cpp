// The functions other packages' native code calls through
// inst/include/Quillmere_api.h: column-major arrays of doubles in, the
// caller's array out, extents as int, and a status code instead of an
// exception or an R error. They run the kernels of the .Call entry points and
// call no R API, so they may run wherever the caller's code runs.
#include "native_api.h"

#include <cstdint>
#include <initializer_list>
#include <new>

#include "kernels.h"

namespace quillmere {
namespace {

// A matrix argument as the caller hands it: its memory and extents.
struct Arg {
    const double* data;
    int rows;
    int cols;
};

ConstMat view(Arg a) {
    const ConstMat m = {a.data, a.rows, a.cols};
    return m;
}

std::uint64_t elements(Arg a) {
    return static_cast<std::uint64_t>(a.rows) * static_cast<std::uint64_t>(a.cols);
}

// The bytes [first, last) that a's elements occupy; an array that would run
// past the end of the address space ends there.
void span(Arg a, std::uintptr_t* first, std::uintptr_t* last) {
    *first = reinterpret_cast<std::uintptr_t>(a.data);
    const std::uint64_t room = (UINTPTR_MAX - *first) / sizeof(double);
    *last = elements(a) > room ? UINTPTR_MAX : *first + elements(a) * sizeof(double);
}

bool overlap(Arg a, Arg b) {
    if (elements(a) == 0 || elements(b) == 0) return false;
    std::uintptr_t a0, a1, b0, b1;
    span(a, &a0, &a1);
    span(b, &b0, &b1);
    return a0 < b1 && b0 < a1;
}

// Runs kernel() on the operands `in` into `out` (whose extents follow from
// theirs) unless a check fails, in this order: negative extents, extents
// that do not conform, a null pointer to an array with elements, an output
// that overlaps an operand. Any exception of the kernel is a status: an
// allocation failure of its own work storage QUILLMERE_NO_MEMORY, anything
// else QUILLMERE_FAILED; QUILLMERE_OK only when the kernel returned.
template <class Kernel>
int status_of(std::initializer_list<Arg> in, bool conform, double* out, int out_rows, int out_cols,
              Kernel kernel) {
    for (const Arg& a : in) {
        if (a.rows < 0 || a.cols < 0) return QUILLMERE_BAD_EXTENT;
    }
    if (!conform) return QUILLMERE_NONCONFORMABLE;
    const Arg result = {out, out_rows, out_cols};
    for (const Arg& a : in) {
        if (a.data == nullptr && elements(a) > 0) return QUILLMERE_NULL_POINTER;
    }
    if (out == nullptr && elements(result) > 0) return QUILLMERE_NULL_POINTER;
    for (const Arg& a : in) {
        if (overlap(a, result)) return QUILLMERE_OVERLAP;
    }
    try {
        kernel();
    } catch (std::bad_alloc&) {
        return QUILLMERE_NO_MEMORY;
    } catch (...) {
        return QUILLMERE_FAILED;
    }
    return QUILLMERE_OK;
}

}  // namespace

namespace api {

int xy(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
       double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols};
    return status_of({a, b}, x_cols == y_rows, out, x_rows, y_cols,
                     [&] { kernels().xy(view(a), view(b), out); });
}

int txy(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols};
    return status_of({a, b}, x_rows == y_rows, out, x_cols, y_cols,
                     [&] { kernels().txy(view(a), view(b), out); });
}

int xty(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols};
    return status_of({a, b}, x_cols == y_cols, out, x_rows, y_rows,
                     [&] { kernels().xty(view(a), view(b), out); });
}

int xyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        const double* z, int z_rows, int z_cols, double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols}, c = {z, z_rows, z_cols};
    return status_of({a, b, c}, x_cols == y_rows && y_cols == z_rows, out, x_rows, z_cols,
                     [&] { kernels().xyz(view(a), view(b), view(c), out); });
}

int xytz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
         const double* z, int z_rows, int z_cols, double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols}, c = {z, z_rows, z_cols};
    return status_of({a, b, c}, x_cols == y_rows && y_cols == z_cols, out, x_rows, z_rows,
                     [&] { kernels().xytz(view(a), view(b), view(c), out); });
}

int txyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
         const double* z, int z_rows, int z_cols, double* out) {
    const Arg a = {x, x_rows, x_cols}, b = {y, y_rows, y_cols}, c = {z, z_rows, z_cols};
    return status_of({a, b, c}, x_rows == y_rows && y_cols == z_rows, out, x_cols, z_cols,
                     [&] { kernels().txyz(view(a), view(b), view(c), out); });
}

int crossprod(const double* a, int rows, int cols, double* out) {
    const Arg x = {a, rows, cols};
    return status_of({x}, true, out, cols, cols, [&] { kernels().crossprod(view(x), out); });
}

int tcrossprod(const double* a, int rows, int cols, double* out) {
    const Arg x = {a, rows, cols};
    return status_of({x}, true, out, rows, rows, [&] { kernels().tcrossprod(view(x), out); });
}

int inverse(const double* a, int n, double* out) {
    const Arg x = {a, n, n};
    return status_of({x}, true, out, n, n, [&] { kernels().inverse(view(x), out); });
}

int abi_version() { return QUILLMERE_ABI_VERSION; }

}  // namespace api
}  // namespace quillmere
