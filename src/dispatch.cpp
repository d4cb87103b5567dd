// Chooses the kernel build that this process runs, once, on first use.
//
// The AVX2 + FMA build runs only when the CPU has both instruction sets and
// the operating system saves the wide registers across context switches; any
// other machine runs the baseline build. Setting the environment variable
// QUILLMERE_KERNELS to "base" before the first call forces the baseline build
// (for testing it on a machine that could run the wide one).
#include "isa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(QM_HAVE_AVX2)
#include <cpuid.h>
#endif

#include "kernel_impl.h"

namespace quillmere {

#if defined(QM_HAVE_AVX2)
namespace avx2 {
extern const Kernels table;
}
#endif

namespace {

#if defined(QM_HAVE_AVX2)
// XCR0 bits 1 and 2: the OS saves and restores SSE and AVX register state.
bool os_saves_avx_state() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if (!(ecx & bit_OSXSAVE)) return false;  // xgetbv itself would fault
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6u) == 0x6u;
}

bool cpu_runs_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && os_saves_avx_state();
}
#endif

bool baseline_forced() {
    const char* v = std::getenv("QUILLMERE_KERNELS");
    return v != NULL && std::strcmp(v, "base") == 0;
}

const Kernels* choose() {
    const bool forced = baseline_forced();
#if defined(QM_HAVE_AVX2)
    if (!forced && cpu_runs_avx2_fma()) return &avx2::table;
#endif
    (void)forced;
    return &base::table;
}

}  // namespace

const Kernels& kernels() {
    static const Kernels* const chosen = choose();
    return *chosen;
}

// Defined here, with the dispatcher, so that this code is baseline code
// whoever throws it (kernels.h).
AllocationFailure::AllocationFailure(const char* what, double bytes) {
    static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    int u = 0;
    double size = bytes;
    while (size >= 1024 && u < 6) {
        size /= 1024;
        ++u;
    }
    if (u == 0) {
        std::snprintf(message_, sizeof message_, "cannot allocate %s (%.0f bytes)", what, size);
    } else {
        std::snprintf(message_, sizeof message_, "cannot allocate %s (%.1f %s)", what, size, units[u]);
    }
}

const char* AllocationFailure::what() const noexcept { return message_; }

void allocation_failed(const char* name, index_t rows, index_t cols) {
    char what[128];
    std::snprintf(what, sizeof what, "%s of %td x %td", name, rows, cols);
    throw AllocationFailure(what, static_cast<double>(rows) * static_cast<double>(cols) * sizeof(double));
}

}  // namespace quillmere
