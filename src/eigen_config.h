// Eigen as the kernels use it. Included first by every kernel source, so that
// all of them see the same configuration.
#ifndef QUILLMERE_EIGEN_CONFIG_H
#define QUILLMERE_EIGEN_CONFIG_H

// Eigen 3.3 trips several of gcc's newer warnings in its own headers; they are
// silenced for the headers alone so that warnings from this library still show.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#pragma GCC diagnostic ignored "-Wdeprecated-copy"
#pragma GCC diagnostic ignored "-Wclass-memaccess"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wint-in-bool-context"
#endif

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#endif
