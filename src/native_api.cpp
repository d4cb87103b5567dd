// The functions other packages' native code calls through
// inst/include/Quillmere_api.h: column-major arrays of doubles in, the
// caller's array out, extents as int, and a status code instead of an
// exception or an R error. They run the kernels of the .Call entry points and
// call no R API, so they may run wherever the caller's code runs.
#include "native_api.h"

#include <new>

#include "kernels.h"

namespace quillmere {
namespace {

ConstMat view(const double* data, int rows, int cols) {
    const ConstMat m = {data, rows, cols};
    return m;
}

bool extents_ok(int a, int b) { return a >= 0 && b >= 0; }

// Runs kernel() unless a check failed, turning an allocation failure of the
// kernel's own work storage into a status.
template <class Kernel>
int status_of(bool extents, bool conform, Kernel kernel) {
    if (!extents) return QUILLMERE_BAD_EXTENT;
    if (!conform) return QUILLMERE_NONCONFORMABLE;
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
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols), x_cols == y_rows,
                     [&] { kernels().xy(view(x, x_rows, x_cols), view(y, y_rows, y_cols), out); });
}

int txy(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
                  double* out) {
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols), x_rows == y_rows,
                     [&] { kernels().txy(view(x, x_rows, x_cols), view(y, y_rows, y_cols), out); });
}

int xty(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
                  double* out) {
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols), x_cols == y_cols,
                     [&] { kernels().xty(view(x, x_rows, x_cols), view(y, y_rows, y_cols), out); });
}

int xyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
                  const double* z, int z_rows, int z_cols, double* out) {
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols) && extents_ok(z_rows, z_cols),
                     x_cols == y_rows && y_cols == z_rows, [&] {
                         kernels().xyz(view(x, x_rows, x_cols), view(y, y_rows, y_cols),
                                       view(z, z_rows, z_cols), out);
                     });
}

int xytz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
                   const double* z, int z_rows, int z_cols, double* out) {
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols) && extents_ok(z_rows, z_cols),
                     x_cols == y_rows && y_cols == z_cols, [&] {
                         kernels().xytz(view(x, x_rows, x_cols), view(y, y_rows, y_cols),
                                        view(z, z_rows, z_cols), out);
                     });
}

int txyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
                   const double* z, int z_rows, int z_cols, double* out) {
    return status_of(extents_ok(x_rows, x_cols) && extents_ok(y_rows, y_cols) && extents_ok(z_rows, z_cols),
                     x_rows == y_rows && y_cols == z_rows, [&] {
                         kernels().txyz(view(x, x_rows, x_cols), view(y, y_rows, y_cols),
                                        view(z, z_rows, z_cols), out);
                     });
}

int crossprod(const double* a, int rows, int cols, double* out) {
    return status_of(extents_ok(rows, cols), true, [&] { kernels().crossprod(view(a, rows, cols), out); });
}

int tcrossprod(const double* a, int rows, int cols, double* out) {
    return status_of(extents_ok(rows, cols), true, [&] { kernels().tcrossprod(view(a, rows, cols), out); });
}

int inverse(const double* a, int n, double* out) {
    return status_of(n >= 0, true, [&] { kernels().inverse(view(a, n, n), out); });
}

}  // namespace api
}  // namespace quillmere
