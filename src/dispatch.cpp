// Chooses the kernel build that this process runs.
#include "kernel_impl.h"

namespace quillmere {

const Kernels& kernels() {
    return base::table;
}

}  // namespace quillmere
