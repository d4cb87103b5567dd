// Declarations shared by the kernel sources. Every kernel lives in the
// namespace quillmere::QM_KERNEL_NS, so that the kernel sources can be built
// once per instruction set without their definitions meeting at link time.
#ifndef QUILLMERE_KERNEL_IMPL_H
#define QUILLMERE_KERNEL_IMPL_H

#include "kernels.h"

#ifndef QM_KERNEL_NS
#define QM_KERNEL_NS base
#endif

namespace quillmere {
namespace QM_KERNEL_NS {

void xy(ConstMat x, ConstMat y, double* out);
void txy(ConstMat x, ConstMat y, double* out);
void xty(ConstMat x, ConstMat y, double* out);
void xyz(ConstMat x, ConstMat y, ConstMat z, double* out);
void xytz(ConstMat x, ConstMat y, ConstMat z, double* out);
void txyz(ConstMat x, ConstMat y, ConstMat z, double* out);
void x_plus_tx(ConstMat x, double* out);
void elemwise_xx(ConstMat x, double* out);
void elemwise_xy(ConstMat x, ConstMat y, double* out);
void crossprod(ConstMat a, double* out);
void tcrossprod(ConstMat a, double* out);
void eigen_general(ConstMat a, double* out);
void eigen_symmetric(ConstMat a, double* values, double* vectors);
void inverse(ConstMat a, double* out);

// The table of the kernels above, as the dispatcher hands it out.
extern const Kernels table;

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

#endif
