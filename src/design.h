// A design held in compressed columns, as the fits read it: the n x p matrix
//
//   x~ = A - u t(m),
//
// A a sparse matrix in compressed sparse column form, m the p column
// centres (zeros without an intercept) and u an n-vector (ones unless the
// rows are weighted). Column k's non-zeros are values[begin[k] .. end[k] -
// 1] in the rows rowidx[...]: for all the columns of a matrix begin is its
// column pointers and end the same shifted by one, and for some of them
// (the columns that are not constant) the pointers of those, so that a
// selection of columns is read in place too. x~ is never formed: the fits
// fold m and u into their products. The arrays are borrowed, read in place;
// whoever builds the view vouches that begin[k] <= end[k] and that every
// index from begin[k] to end[k] - 1 addresses a value and a row index in
// [0, n) (the frame's intake checks it).
#ifndef QUILLMERE_DESIGN_H
#define QUILLMERE_DESIGN_H

#include "kernels.h"

namespace quillmere {

struct CscDesign {
    index_t rows, cols;
    const int* begin;   // cols offsets: each column's first non-zero
    const int* end;     // cols offsets: one past each column's last
    const int* rowidx;  // row indices, 0-based
    const double* values;
    const double* center;  // cols centres m, or null: zeros
    const double* u;       // rows entries of u, or null: ones
};

}  // namespace quillmere

#endif
