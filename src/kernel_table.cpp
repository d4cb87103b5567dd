// The table of one build of the kernels.
#include "kernel_impl.h"

namespace quillmere {
namespace QM_KERNEL_NS {

#if defined(QM_WIDE_KERNELS)
#define QM_KERNEL_ISA "avx2+fma"
#else
#define QM_KERNEL_ISA "baseline"
#endif

extern const Kernels table = {
    QM_KERNEL_ISA,
    xy, txy, xty,
    xyz, xytz, txyz,
    x_plus_tx, elemwise_xx, elemwise_xy,
    crossprod, tcrossprod,
    eigen_general, eigen_symmetric, inverse,
};

}  // namespace QM_KERNEL_NS
}  // namespace quillmere
