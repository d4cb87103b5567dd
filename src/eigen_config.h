// Eigen as the kernels use it. Included first by every kernel source, so that
// all of them see the same configuration.
#ifndef QUILLMERE_EIGEN_CONFIG_H
#define QUILLMERE_EIGEN_CONFIG_H

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#endif
