// Whether this compiler can build the AVX2 + FMA kernels: gcc on x86-64, which
// compiles a region of a translation unit for those instructions by a target
// pragma, so the build needs no machine flags. Includes nothing.
//
// A wide kernel source (compiled with QM_WIDE_KERNELS) brackets all of its
// own code, Eigen included, with QM_WIDE_BEGIN and QM_WIDE_END, after
// kernel_prelude.h (see there). Elsewhere, or where the compiler cannot, the
// two expand to nothing and the wide objects are a second baseline build.
#ifndef QUILLMERE_ISA_H
#define QUILLMERE_ISA_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_HAVE_AVX2 1
#endif

#if defined(QM_WIDE_KERNELS) && defined(QM_HAVE_AVX2)
#define QM_WIDE_TARGET 1
#define QM_WIDE_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define QM_WIDE_END _Pragma("GCC pop_options")
#else
#define QM_WIDE_BEGIN
#define QM_WIDE_END
#endif

#endif
