// A design held in compressed columns, as the fits read it: the n x p matrix
//
//   x~ = A - u t(m),
//
// A a sparse matrix in compressed sparse column form (column k's non-zeros
// are values[colptr[k] .. colptr[k + 1] - 1] in the rows rowidx[...]), m the
// p column centres (zeros without an intercept) and u an n-vector (ones
// unless the rows are weighted). x~ is never formed: the fits fold m and u
// into their products. The arrays are borrowed, read in place; whoever
// builds the view vouches that colptr runs from 0 to nnz without
// decreasing and that every row index is in [0, n) (the frame's intake
// checks it).
#ifndef QUILLMERE_DESIGN_H
#define QUILLMERE_DESIGN_H

#include "kernels.h"

namespace quillmere {

struct CscDesign {
    index_t rows, cols;
    const int* colptr;     // cols + 1 offsets
    const int* rowidx;     // colptr[cols] row indices, 0-based
    const double* values;  // colptr[cols] values
    const double* center;  // cols centres m, or null: zeros
    const double* u;       // rows entries of u, or null: ones
};

}  // namespace quillmere

#endif
