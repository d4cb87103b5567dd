// Declarations shared by the kernel sources. Every kernel lives in the
// namespace quillmere::QM_KERNEL_NS, so that the kernel sources can be built
// once per instruction set without their definitions meeting at link time.
#ifndef QUILLMERE_KERNEL_IMPL_H
#define QUILLMERE_KERNEL_IMPL_H

#include "isa.h"
#include "kernels.h"

namespace quillmere {
namespace QM_KERNEL_NS {

#define QM_KERNEL_DECLARE(name, params) void name params;
QM_KERNELS(QM_KERNEL_DECLARE)
#undef QM_KERNEL_DECLARE

// The table of the kernels of this build, as the dispatcher hands it out.
extern const Kernels table;

}  // namespace QM_KERNEL_NS
}  // namespace quillmere

#endif
