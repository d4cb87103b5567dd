// The computations behind the .Call entry points, as seen by the call frame.
//
// The frame knows R; the kernels know only column-major arrays of doubles.
// Operands come in as borrowed, read-only views and every kernel writes its
// whole result into memory that the caller has already allocated, so a result
// is computed straight into the R vector that is returned.
//
// The interface is deliberately plain: pointers, extents and function
// pointers, no templates. The same kernel sources can then be compiled more
// than once (for different instruction sets) without the objects sharing any
// inline or template code through this header.
#ifndef QUILLMERE_KERNELS_H
#define QUILLMERE_KERNELS_H

#include <cstddef>
#include <new>

namespace quillmere {

typedef std::ptrdiff_t index_t;

// Running out of memory, said with what could not be allocated and how large
// it was: a std::bad_alloc whose message reads, for example, "cannot allocate
// a result of 100000 x 100000 (74.5 GiB)". Its members are defined out of line
// in a baseline object (dispatch.cpp), so that the wide build shares no code
// of it; the kernels throw it through allocation_failed(), never construct it.
class AllocationFailure : public std::bad_alloc {
public:
    // `what` names the object, "a result of 3 x 4"; bytes is its size.
    AllocationFailure(const char* what, double bytes);
    const char* what() const noexcept override;

private:
    char message_[192];
};

// Throws AllocationFailure for `name` (such as "an intermediate product"), a
// rows x cols matrix of doubles.
[[noreturn]] void allocation_failed(const char* name, index_t rows, index_t cols);

// A borrowed column-major matrix: element (i, j) is data[i + j * rows].
struct ConstMat {
    const double* data;
    index_t rows;
    index_t cols;
};

// Every kernel, one line each: its name and its parameters (every kernel
// returns nothing and writes its whole result into `out` or the arrays
// named so; axpy and caxpy alone update their operand y in place). The list makes the fields of Kernels below, the declarations of
// each build (kernel_impl.h) and each build's table (kernel_table.cpp): a new
// kernel is written in its source file and named here, once.
#define QM_KERNELS(X)                                                          \
    /* Two-factor products: out = X Y, t(X) Y, X t(Y). */                      \
    X(xy, (ConstMat x, ConstMat y, double* out))                               \
    X(txy, (ConstMat x, ConstMat y, double* out))                              \
    X(xty, (ConstMat x, ConstMat y, double* out))                              \
    /* Three-factor products, always (first . second) . third. */              \
    X(xyz, (ConstMat x, ConstMat y, ConstMat z, double* out))                  \
    X(xytz, (ConstMat x, ConstMat y, ConstMat z, double* out))                 \
    X(txyz, (ConstMat x, ConstMat y, ConstMat z, double* out))                 \
    /* out = X + t(X), X square. */                                            \
    X(x_plus_tx, (ConstMat x, double* out))                                    \
    /* Element-wise products over x.rows * x.cols elements. */                 \
    X(elemwise_xx, (ConstMat x, double* out))                                  \
    X(elemwise_xy, (ConstMat x, ConstMat y, double* out))                      \
    /* Vectors of n elements: *out = <x, y>; y += a x and y += a (x - m) */    \
    /* in place. */                                                            \
    X(dot, (const double* x, const double* y, index_t n, double* out))         \
    X(axpy, (double a, const double* x, index_t n, double* y))                 \
    X(caxpy, (double a, const double* x, double m, index_t n, double* y))      \
    /* Exactly symmetric t(A) A (ncol x ncol) and A t(A) (nrow x nrow). */     \
    X(crossprod, (ConstMat a, double* out))                                    \
    X(tcrossprod, (ConstMat a, double* out))                                   \
    /* Eigenvalues of a general square matrix, written as n interleaved */     \
    /* (real, imaginary) pairs; entries the solver did not produce are NaN. */ \
    X(eigen_general, (ConstMat a, double* out))                                \
    /* Symmetric eigen decomposition of the lower triangle of a. */            \
    X(eigen_symmetric, (ConstMat a, double* values, double* vectors))          \
    /* Inverse by partial-pivoting LU; singular input gives non-finite */      \
    /* entries. */                                                             \
    X(inverse, (ConstMat a, double* out))

#define QM_KERNEL_FIELD(name, params) void(*name) params;

struct Kernels {
    // The instruction set this build of the kernels was compiled for.
    const char* isa;
    QM_KERNELS(QM_KERNEL_FIELD)
};

// The builds, narrowest first: the baseline, AVX2 + FMA, AVX-512.
enum Build { kBaseBuild = 0, kAvx2Build = 1, kAvx512Build = 2 };

// The build chosen for this process (dispatch.cpp), and its kernels.
Build chosen_build();
const Kernels& kernels();

}  // namespace quillmere

#endif
