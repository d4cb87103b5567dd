// Whether this compiler can build the wide kernels: gcc on x86-64, which
// compiles a region of a translation unit for an instruction set by a target
// pragma, so the build needs no machine flags. Includes nothing.
//
// A wide source (compiled with QM_WIDE_KERNELS, and QM_WIDE_AVX512 for the
// AVX-512 build, else the AVX2 + FMA one) brackets all of its own code, Eigen
// included, with QM_WIDE_BEGIN and QM_WIDE_END, after kernel_prelude.h (see
// there). Elsewhere, or where the compiler cannot, the two expand to nothing
// and the wide objects are further baseline builds.
#ifndef QUILLMERE_ISA_H
#define QUILLMERE_ISA_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QM_HAVE_AVX2 1
#endif

// The namespace of the build a source is compiled as: src/Makevars names the
// wide ones (avx2, avx512).
#ifndef QM_KERNEL_NS
#define QM_KERNEL_NS base
#endif

#if defined(QM_WIDE_KERNELS) && defined(QM_HAVE_AVX2)
#define QM_WIDE_TARGET 1
#if defined(QM_WIDE_AVX512)
// F, CD, BW, DQ and VL: what every AVX-512 CPU since the first server parts
// has, besides AVX2 and FMA.
#define QM_WIDE_BEGIN           \
    _Pragma("GCC push_options") \
        _Pragma("GCC target(\"avx2,fma,avx512f,avx512cd,avx512bw,avx512dq,avx512vl\")")
#else
#define QM_WIDE_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#endif
#define QM_WIDE_END _Pragma("GCC pop_options")
#else
#define QM_WIDE_BEGIN
#define QM_WIDE_END
#endif

#endif
