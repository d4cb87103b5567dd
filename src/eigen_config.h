// Eigen as the kernels use it. Included first by every kernel source, so that
// all of them see the same configuration.
#ifndef QUILLMERE_EIGEN_CONFIG_H
#define QUILLMERE_EIGEN_CONFIG_H

// The wide (AVX2 + FMA) build of the kernels gets an Eigen of its own: every
// inline function and template that Eigen instantiates there is then a
// different symbol from the baseline's, so the linker can never merge a wide
// copy into code that has to run on any x86-64 CPU.
#if defined(QM_WIDE_KERNELS)
#define Eigen quillmere_avx2_Eigen
#endif

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#endif
