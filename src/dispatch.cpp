// Chooses the build of the kernels and the fits that this process runs,
// once, on first use.
//
// The widest build that the CPU runs, with the operating system saving its
// registers across context switches, is chosen: AVX-512 (F, CD, BW, DQ,
// VL), else AVX2 + FMA, else the baseline. Setting the environment variable
// QUILLMERE_KERNELS before the first call to "base", "avx2" or "avx512"
// forces that build where the machine runs it (for testing one build on a
// machine that could run a wider one); a build it cannot run is not
// forced: the baseline runs instead.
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
namespace avx512 {
extern const Kernels table;
}
#endif

namespace {

#if defined(QM_HAVE_AVX2)
// The register state that the OS saves and restores, from XCR0 (0 when the
// OS has not enabled xgetbv).
unsigned os_saved_state() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
    if (!(ecx & bit_OSXSAVE)) return 0;  // xgetbv itself would fault
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return lo;
}

// XCR0 bits 1 and 2: SSE and AVX state; bits 5 to 7: the AVX-512 opmask
// and upper ZMM state.
bool cpu_runs_avx2_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
           (os_saved_state() & 0x6u) == 0x6u;
}

bool cpu_runs_avx512() {
    __builtin_cpu_init();
    return cpu_runs_avx2_fma() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           (os_saved_state() & 0xe6u) == 0xe6u;
}
#endif

Build choose() {
    Build widest = kBaseBuild;
#if defined(QM_HAVE_AVX2)
    if (cpu_runs_avx512()) {
        widest = kAvx512Build;
    } else if (cpu_runs_avx2_fma()) {
        widest = kAvx2Build;
    }
#endif
    const char* v = std::getenv("QUILLMERE_KERNELS");
    if (v == NULL) return widest;
    const Build forced = std::strcmp(v, "avx512") == 0 ? kAvx512Build
                         : std::strcmp(v, "avx2") == 0 ? kAvx2Build
                         : std::strcmp(v, "base") == 0 ? kBaseBuild
                                                       : widest;
    return forced <= widest ? forced : kBaseBuild;
}

}  // namespace

Build chosen_build() {
    static const Build chosen = choose();
    return chosen;
}

const Kernels& kernels() {
#if defined(QM_HAVE_AVX2)
    static const Kernels* const tables[] = {&base::table, &avx2::table, &avx512::table};
#else
    static const Kernels* const tables[] = {&base::table, &base::table, &base::table};
#endif
    static const Kernels* const chosen = tables[chosen_build()];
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
        std::snprintf(message_, sizeof message_, "cannot allocate %s (%.1f %s)", what, size,
                      units[u]);
    }
}

const char* AllocationFailure::what() const noexcept { return message_; }

void allocation_failed(const char* name, index_t rows, index_t cols) {
    char what[128];
    std::snprintf(what, sizeof what, "%s of %td x %td", name, rows, cols);
    throw AllocationFailure(what,
                            static_cast<double>(rows) * static_cast<double>(cols) * sizeof(double));
}

}  // namespace quillmere
