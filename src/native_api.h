// The native API that other packages call through
// inst/include/Quillmere_api.h; init.cpp registers each function under the
// name by which the header's wrappers look it up.
#ifndef QUILLMERE_NATIVE_API_H
#define QUILLMERE_NATIVE_API_H

#include "../inst/include/Quillmere_api.h"

// Every function of the API: its name here (the registered name is
// quillmere_ followed by it) and its type as the header calls it. The
// registration converts each function to that type, so that a definition
// and the header cannot disagree.
#define QM_NATIVE_API(X)              \
    X(xy, quillmere_product_fn)       \
    X(txy, quillmere_product_fn)      \
    X(xty, quillmere_product_fn)      \
    X(xyz, quillmere_product3_fn)     \
    X(xytz, quillmere_product3_fn)    \
    X(txyz, quillmere_product3_fn)    \
    X(crossprod, quillmere_cross_fn)  \
    X(tcrossprod, quillmere_cross_fn) \
    X(inverse, quillmere_inverse_fn)  \
    X(abi_version, quillmere_version_fn)

namespace quillmere {
namespace api {

int xy(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
       double* out);
int txy(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        double* out);
int xty(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        double* out);
int xyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
        const double* z, int z_rows, int z_cols, double* out);
int xytz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
         const double* z, int z_rows, int z_cols, double* out);
int txyz(const double* x, int x_rows, int x_cols, const double* y, int y_rows, int y_cols,
         const double* z, int z_rows, int z_cols, double* out);
int crossprod(const double* a, int rows, int cols, double* out);
int tcrossprod(const double* a, int rows, int cols, double* out);
int inverse(const double* a, int n, double* out);
int abi_version();

}  // namespace api
}  // namespace quillmere

#endif
