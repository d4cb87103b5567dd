test_that("every product matches base R on non-square operands", {
  set.seed(11)
  X <- rmat(4, 3); Y <- rmat(4, 5); Z <- rmat(5, 2)
  A <- rmat(3, 4); S3 <- rmat(3, 3); W <- rmat(2, 5)
  cases <- list(
    list("R_xy", list(X, rmat(3, 5)), "XY", function(x, y) x %*% y),
    list("R_txy", list(X, Y), "tXY", function(x, y) t(x) %*% y),
    list("R_xty", list(X, rmat(6, 3)), "XtY", function(x, y) x %*% t(y)),
    list("R_xyx", list(X, A), "AB", function(x, y) x %*% y %*% x),
    list("R_xytx", list(X, S3), "AB", function(x, y) x %*% y %*% t(x)),
    list("R_xyz", list(X, rmat(3, 5), Z), "XYZ", function(x, y, z) x %*% y %*% z),
    list("R_xytz", list(X, rmat(3, 5), W), "XYtZ", function(x, y, z) x %*% y %*% t(z)),
    list("R_txyz", list(X, Y, Z), "tXYZ", function(x, y, z) t(x) %*% y %*% z)
  )
  for (case in cases) {
    r <- do.call(qcall, c(case[[1]], case[[2]]))
    want <- do.call(case[[4]], case[[2]])
    expect_named(r, case[[3]])
    expect_plain_matrix(r[[1]], dim(want))
    expect_equal(r[[1]], want, tolerance = 1e-13, info = case[[1]])
  }
})

test_that("result shapes come from each operand's own dimensions", {
  expect_identical(dim(qcall("R_xyz", rmat(2, 3), rmat(3, 4), rmat(4, 5))$XYZ), c(2L, 5L))
  expect_identical(dim(qcall("R_txyz", rmat(4, 2), rmat(4, 3), rmat(3, 5))$tXYZ), c(2L, 5L))
  expect_identical(dim(qcall("R_xytz", rmat(2, 3), rmat(3, 4), rmat(5, 4))$XYtZ), c(2L, 5L))
  expect_identical(dim(qcall("R_xyx", rmat(2, 3), rmat(3, 2))$AB), c(2L, 3L))
  expect_identical(dim(qcall("R_xytx", rmat(2, 3), rmat(3, 3))$AB), c(2L, 2L))
})

test_that("three factors are grouped left to right", {
  # (x y) z overflows to Inf; x (y z) would be 1e200.
  x <- matrix(1e200); y <- matrix(1e200); z <- matrix(1e-200)
  expect_identical(qcall("R_xyz", x, y, z)$XYZ, matrix(Inf))
  expect_identical(qcall("R_xytz", x, y, z)$XYtZ, matrix(Inf))
  expect_identical(qcall("R_txyz", x, y, z)$tXYZ, matrix(Inf))
  # x y x: (1e200 * 1e-200) * 1e200 = 1e200, whereas x (y x) would be Inf.
  expect_identical(qcall("R_xyx", matrix(1e200), matrix(1e-200))$AB, matrix(1e200))
  expect_identical(qcall("R_xytx", matrix(1e200), matrix(1e-200))$AB, matrix(1e200))
})

test_that("zero shared and zero outer dimensions", {
  expect_identical(qcall("R_xy", matrix(0, 3, 0), matrix(0, 0, 4))$XY, matrix(0, 3, 4))
  expect_identical(qcall("R_txy", matrix(0, 0, 3), matrix(0, 0, 2))$tXY, matrix(0, 3, 2))
  expect_identical(qcall("R_xty", matrix(0, 2, 0), matrix(0, 5, 0))$XtY, matrix(0, 2, 5))
  expect_plain_matrix(qcall("R_xy", matrix(0, 0, 3), rmat(3, 4))$XY, c(0, 4))
  # a zero shared dimension in the first product makes the intermediate zero
  expect_identical(qcall("R_xyz", matrix(0, 2, 0), matrix(0, 0, 3), rmat(3, 4))$XYZ,
                   matrix(0, 2, 4))
  # ... and in the second product the result is zero whatever the factors hold
  expect_identical(qcall("R_xyz", matrix(Inf, 2, 3), matrix(NaN, 3, 0), matrix(0, 0, 4))$XYZ,
                   matrix(0, 2, 4))
})

test_that("X + t(X) is base R's, exactly", {
  set.seed(3)
  x <- rmat(7, 7)
  expect_identical(qcall("R_xPlustx", x), list(XPlustX = x + t(x)))
  big <- rmat(130, 130)   # spans several tiles
  expect_identical(qcall("R_xPlustx", big)$XPlustX, big + t(big))
  s <- crossprod(x)
  expect_identical(qcall("R_xPlustx", s)$XPlustX, 2 * s)
  expect_identical(qcall("R_xPlustx", matrix(-1.5))$XPlustX, matrix(-3))
  expect_plain_matrix(qcall("R_xPlustx", matrix(0, 0, 0))$XPlustX, c(0, 0))
})

test_that("element-wise products are base R's, exactly", {
  set.seed(4)
  x <- rmat(5, 3); y <- rmat(5, 3)
  x[1] <- NaN; x[2] <- -0; x[3] <- Inf; y[4] <- NA
  expect_identical(qcall("R_elemwisexx", x), list(elemwiseXX = x * x))
  expect_identical(qcall("R_elemwisexy", x, y), list(elemwiseXY = x * y))
  expect_identical(1 / qcall("R_elemwisexx", matrix(-0))$elemwiseXX[1], Inf)
  expect_plain_matrix(qcall("R_elemwisexy", matrix(0, 0, 0), matrix(0, 0, 0))$elemwiseXY, c(0, 0))
  expect_plain_matrix(qcall("R_elemwisexx", matrix(0, 3, 0))$elemwiseXX, c(3, 0))
})

test_that("cross products agree with crossprod and are exactly symmetric", {
  set.seed(5)
  x <- rmat(40, 70)
  expect_equal(qcall("R_txx", x)$tXX, crossprod(x), tolerance = 1e-13)
  expect_equal(qcall("R_xtx", x)$XtX, tcrossprod(x), tolerance = 1e-13)
  x[3, 5] <- NaN; x[7, 9] <- Inf; x[1, 1] <- -Inf
  for (r in list(qcall("R_txx", x)$tXX, qcall("R_xtx", x)$XtX, qcall("R_txx", rmat(300, 90))$tXX)) {
    expect_identical(r, t(r))
  }
  d <- diag(qcall("R_txx", x)$tXX)
  expect_true(all(is.nan(d) | d >= 0))
  expect_identical(diag(qcall("R_txx", matrix(c(1e200, 1), 2))$tXX), Inf)
})

test_that("cross products at the edges", {
  expect_plain_matrix(qcall("R_txx", matrix(0, 4, 0))$tXX, c(0, 0))
  expect_identical(qcall("R_xtx", matrix(0, 4, 0))$XtX, matrix(0, 4, 4))
  expect_identical(qcall("R_txx", matrix(0, 0, 60))$tXX, matrix(0, 60, 60))
  expect_plain_matrix(qcall("R_xtx", matrix(0, 0, 60))$XtX, c(0, 0))
  expect_identical(qcall("R_txx", matrix(-3))$tXX, matrix(9))
  expect_identical(qcall("R_xtx", matrix(-3))$XtX, matrix(9))
  v <- matrix(c(1, 2, 3))
  expect_identical(qcall("R_txx", v)$tXX, matrix(14))
  expect_identical(qcall("R_xtx", v)$XtX, v %*% t(v))
})

test_that("operands that do not conform are refused", {
  cases <- list(
    list("R_xy", list(rmat(2, 3), rmat(2, 3)), "non-conformable arguments"),
    list("R_txy", list(rmat(2, 3), rmat(3, 3)), "non-conformable arguments"),
    list("R_xty", list(rmat(2, 3), rmat(2, 2)), "non-conformable arguments"),
    list("R_xyx", list(rmat(2, 3), rmat(3, 3)), "non-conformable arguments"),
    list("R_xyx", list(rmat(2, 3), rmat(2, 2)), "non-conformable arguments"),
    list("R_xytx", list(rmat(2, 3), rmat(3, 2)), "non-conformable arguments"),
    list("R_xyz", list(rmat(2, 3), rmat(3, 4), rmat(5, 2)), "non-conformable arguments"),
    list("R_xyz", list(rmat(2, 3), rmat(4, 4), rmat(4, 2)), "non-conformable arguments"),
    list("R_xytz", list(rmat(2, 3), rmat(3, 4), rmat(4, 5)), "non-conformable arguments"),
    list("R_txyz", list(rmat(3, 2), rmat(4, 4), rmat(4, 5)), "non-conformable arguments"),
    list("R_txyz", list(rmat(4, 2), rmat(4, 3), rmat(4, 5)), "non-conformable arguments"),
    list("R_xPlustx", list(rmat(2, 3)), "non-conformable arrays"),
    list("R_elemwisexy", list(rmat(2, 3), rmat(3, 2)), "non-conformable arrays"),
    list("R_elemwisexy", list(rmat(2, 3), rmat(2, 4)), "non-conformable arrays")
  )
  for (case in cases) {
    expect_error(do.call(qcall, c(case[[1]], case[[2]])), case[[3]], fixed = TRUE, info = case[[1]])
  }
})
