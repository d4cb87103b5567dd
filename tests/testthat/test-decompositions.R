test_that("the general solver's eigenvalues, in its order, always complex", {
  expect_identical(qcall("R_eigen_decom", matrix(-2.5)),
                   list(L = complex(real = -2.5, imaginary = 0)))
  expect_identical(qcall("R_eigen_decom", matrix(c(0, 1, -1, 0), 2))$L, c(0 + 1i, 0 - 1i))
  expect_identical(qcall("R_eigen_decom", diag(c(3, 1, 2)))$L,
                   complex(real = c(3, 1, 2), imaginary = 0))
  expect_identical(qcall("R_eigen_decom", matrix(0, 4, 4))$L, complex(4))
  expect_identical(qcall("R_eigen_decom", diag(4))$L, complex(real = rep(1, 4), imaginary = 0))
  r <- qcall("R_eigen_decom", diag(2))
  expect_identical(attributes(r), list(names = "L"))
  expect_null(attributes(r$L))
})

test_that("general eigenvalues agree with eigen() as a multiset", {
  set.seed(21)
  for (n in c(2, 5, 30)) {
    a <- rmat(n, n)
    got <- qcall("R_eigen_decom", a)$L
    want <- eigen(a, only.values = TRUE)$values
    key <- function(z) order(round(Re(z), 8), round(Im(z), 8))
    expect_equal(got[key(got)], as.complex(want)[key(want)], tolerance = 1e-8, info = n)
    # conjugate pairs sit together, positive imaginary part first
    pos <- which(Im(got) > 0)
    expect_equal(got[pos + 1], Conj(got[pos]), info = n)
  }
})

test_that("a failing general solve returns n eigenvalues, the missing ones NaN", {
  nan2 <- complex(real = NaN, imaginary = NaN)
  # no convergence: nothing was computed
  expect_identical(qcall("R_eigen_decom", matrix(NaN, 3, 3))$L, rep(nan2, 3))
  # a non-finite eigenvalue stops the solver right after writing it
  expect_identical(qcall("R_eigen_decom", diag(c(1, 2, NaN)))$L,
                   complex(real = c(1, 2, NaN), imaginary = 0))
  expect_identical(qcall("R_eigen_decom", diag(c(NaN, 1, 2)))$L,
                   c(complex(real = NaN, imaginary = 0), nan2, nan2))
})

test_that("the symmetric decomposition: ascending values, orthonormal vectors", {
  r <- qcall("R_eigen_decom2", matrix(c(2, 1, 1, 2), 2))
  expect_named(r, c("values", "vectors"))
  expect_null(attributes(r$values))
  expect_plain_matrix(r$vectors, c(2, 2))
  expect_equal(r$values, c(1, 3))
  expect_equal(abs(r$vectors), matrix(sqrt(0.5), 2, 2))
  expect_equal(r$vectors[1, 1], -r$vectors[2, 1])

  set.seed(22)
  a <- crossprod(rmat(40, 25))
  r <- qcall("R_eigen_decom2", a)
  expect_equal(r$values, rev(eigen(a, symmetric = TRUE)$values), tolerance = 1e-10)
  expect_false(is.unsorted(r$values))
  expect_equal(crossprod(r$vectors), diag(25), tolerance = 1e-10)
  expect_equal(a %*% r$vectors, r$vectors %*% diag(r$values), tolerance = 1e-10)
})

test_that("the symmetric decomposition reads only the lower triangle", {
  expect_identical(qcall("R_eigen_decom2", matrix(c(1, 0, 100, 1), 2)),
                   list(values = c(1, 1), vectors = diag(2)))
  set.seed(23)
  a <- rmat(6, 6)
  lower <- a; lower[upper.tri(lower)] <- t(a)[upper.tri(a)]
  expect_identical(qcall("R_eigen_decom2", a), qcall("R_eigen_decom2", lower))
})

test_that("symmetric decompositions at the edges", {
  expect_identical(qcall("R_eigen_decom2", matrix(-2.5)), list(values = -2.5, vectors = matrix(1)))
  d <- qcall("R_eigen_decom2", diag(c(3, 1, 2)))
  expect_identical(d$values, c(1, 2, 3))
  expect_identical(abs(d$vectors), diag(3)[, c(2, 3, 1)])
  expect_identical(qcall("R_eigen_decom2", matrix(0, 3, 3)),
                   list(values = c(0, 0, 0), vectors = diag(3)))
  expect_identical(qcall("R_eigen_decom2", diag(3)), list(values = c(1, 1, 1), vectors = diag(3)))
})

test_that("the LU inverse", {
  expect_identical(qcall("R_matrix_inverse", matrix(4)), list(Ainv = matrix(0.25)))
  expect_identical(qcall("R_matrix_inverse", diag(c(2, 4)))$Ainv, diag(c(0.5, 0.25)))
  p <- matrix(c(0, 1, 1, 0), 2)
  expect_identical(qcall("R_matrix_inverse", p)$Ainv, p)
  set.seed(24)
  a <- rmat(50, 50)
  expect_equal(a %*% qcall("R_matrix_inverse", a)$Ainv, diag(50), tolerance = 1e-10)
  for (s in list(matrix(0, 2, 2), matrix(c(1, 2, 2, 4), 2))) {
    inv <- qcall("R_matrix_inverse", s)$Ainv
    expect_plain_matrix(inv, c(2, 2))
    expect_false(all(is.finite(inv)))
  }
})

test_that("empty and non-square input", {
  expect_identical(qcall("R_eigen_decom", matrix(0, 0, 0)), list(L = complex(0)))
  expect_identical(qcall("R_eigen_decom2", matrix(0, 0, 0)),
                   list(values = double(0), vectors = matrix(0, 0, 0)))
  expect_identical(qcall("R_matrix_inverse", matrix(0, 0, 0)), list(Ainv = matrix(0, 0, 0)))
  expect_error(qcall("R_eigen_decom", matrix(1, 2, 3)),
               "non-square matrix in 'eigen'", fixed = TRUE)
  expect_error(qcall("R_eigen_decom2", matrix(1, 3, 2)),
               "non-square matrix in 'eigen'", fixed = TRUE)
  expect_error(qcall("R_matrix_inverse", matrix(1, 2, 3)),
               "'a' (2 x 3) must be square", fixed = TRUE)
  expect_error(qcall("R_eigen_decom", matrix(1, 0, 3)), "non-square", fixed = TRUE)
})
