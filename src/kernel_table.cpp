// The table of one build of the kernels.
#include "isa.h"
#include "kernel_impl.h"

namespace quillmere {
namespace QM_KERNEL_NS {

// The second build is compiled for AVX2 + FMA where this compiler can do it
// (isa.h). Elsewhere it is a second copy of the baseline build, which the
// dispatcher never chooses, and says so.
#if defined(QM_WIDE_KERNELS) && defined(QM_HAVE_AVX2)
#define QM_KERNEL_ISA "avx2+fma"
#elif defined(QM_WIDE_KERNELS)
#define QM_KERNEL_ISA "baseline (second copy)"
#else
#define QM_KERNEL_ISA "baseline"
#endif

#define QM_KERNEL_ENTRY(name, params) name,

extern const Kernels table = {QM_KERNEL_ISA, QM_KERNELS(QM_KERNEL_ENTRY)};

}  // namespace QM_KERNEL_NS
}  // namespace quillmere
