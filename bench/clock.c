/* Measures the core clock while it runs: a chain of dependent integer adds
 * retires one add per cycle on every x86-64 core, so adds per second is the
 * clock frequency, whatever turbo or the hypervisor does to it. */
#include <time.h>

static double seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

void qm_bench_clock(double* ghz) {
#if defined(__x86_64__)
    const long loops = 4000000;
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        long n = loops;
        unsigned long x = 0;
        const double t0 = seconds();
        __asm__ volatile(
            "1:\n\t"
            ".rept 100\n\t"
            "add $1, %0\n\t"
            ".endr\n\t"
            "dec %1\n\t"
            "jnz 1b"
            : "+r"(x), "+r"(n));
        const double rate = loops * 100.0 / (seconds() - t0) / 1e9;
        if (rate > best) best = rate;
    }
    *ghz = best;
#else
    *ghz = -1.0;
#endif
}
