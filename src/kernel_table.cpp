// The table of one build of the kernels.
#include "isa.h"
#include "kernel_impl.h"

namespace quillmere {
namespace QM_KERNEL_NS {

// The wide builds are compiled for AVX2 + FMA and for AVX-512 where this
// compiler can do it (isa.h). Elsewhere they are further copies of the
// baseline build, which the dispatcher never chooses, and say so.
#if defined(QM_WIDE_KERNELS) && defined(QM_HAVE_AVX2) && defined(QM_WIDE_AVX512)
#define QM_KERNEL_ISA "avx512"
#elif defined(QM_WIDE_KERNELS) && defined(QM_HAVE_AVX2)
#define QM_KERNEL_ISA "avx2+fma"
#elif defined(QM_WIDE_KERNELS)
#define QM_KERNEL_ISA "baseline (another copy)"
#else
#define QM_KERNEL_ISA "baseline"
#endif

#define QM_KERNEL_ENTRY(name, params) name,

extern const Kernels table = {QM_KERNEL_ISA, QM_KERNELS(QM_KERNEL_ENTRY)};

}  // namespace QM_KERNEL_NS
}  // namespace quillmere
