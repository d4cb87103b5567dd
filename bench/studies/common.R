# What the studies share, sourced with `root` (the package's root) set:
# the package from the project's library, and the data of bench/joint.R.
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))

# n x p standard normal predictors, 3 K non-zero coefficients, errors with
# correlation 0.9^|j - k|, and the errors' precision (made exactly
# symmetric).
joint_data <- function(n, p, K, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[sample(p * K, 3 * K)] <- rnorm(3 * K)
  sigma <- 0.9^abs(outer(1:K, 1:K, "-"))
  omega <- solve(sigma)
  list(x = x, y = x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma), omega = (omega + t(omega)) / 2)
}

# The NIR spectra (caret's tecator: 100 absorbances, three responses) and a
# random 75% of their rows for training.
nir_split <- function(seed) {
  nir <- new.env()
  utils::data("tecator", package = "caret", envir = nir)
  set.seed(seed)
  train <- sample(nrow(nir$absorp), round(0.75 * nrow(nir$absorp)))
  list(x = nir$absorp, y = nir$endpoints, train = train)
}
