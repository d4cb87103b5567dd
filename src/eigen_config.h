// Eigen as the kernels use it. Included by every kernel source after
// kernel_prelude.h, inside the wide region in the wide build, so that all of
// them see the same configuration.
#ifndef QUILLMERE_EIGEN_CONFIG_H
#define QUILLMERE_EIGEN_CONFIG_H

#if defined(QM_WIDE_KERNELS) && !defined(QUILLMERE_KERNEL_PRELUDE_H)
#error "a wide kernel source reads kernel_prelude.h before QM_WIDE_BEGIN and Eigen"
#endif
#include "kernel_prelude.h"

// Each wide build of the kernels gets an Eigen of its own: every inline
// function and template that Eigen instantiates there is then a different
// symbol from the baseline's and the other wide build's, so the linker can
// never merge a wide copy into code that has to run on a narrower CPU.
#if defined(QM_WIDE_KERNELS) && defined(QM_WIDE_AVX512)
#define Eigen quillmere_avx512_Eigen
#elif defined(QM_WIDE_KERNELS)
#define Eigen quillmere_avx2_Eigen
#endif

// gcc's target pragma does not announce the instruction sets to the
// preprocessor, so the macros by which Eigen picks its packet code are set
// to match what QM_WIDE_BEGIN enables.
#if defined(QM_WIDE_TARGET)
#ifndef __SSE3__
#define __SSE3__ 1
#endif
#ifndef __SSSE3__
#define __SSSE3__ 1
#endif
#ifndef __SSE4_1__
#define __SSE4_1__ 1
#endif
#ifndef __SSE4_2__
#define __SSE4_2__ 1
#endif
#ifndef __AVX__
#define __AVX__ 1
#endif
#ifndef __AVX2__
#define __AVX2__ 1
#endif
#ifndef __FMA__
#define __FMA__ 1
#endif
// Eigen 3.3's 512-bit packets are left off (it uses them only when asked,
// EIGEN_ENABLE_AVX512): its packing for them stores to addresses it has not
// aligned to 64 bytes, and its AVX-512 support is experimental. The AVX-512
// build's Eigen runs its AVX2 + FMA packets; the compiler's own code in that
// build uses the AVX-512 instructions.
#endif

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#endif
