# A sparse x (Matrix's "dgCMatrix" and the classes that become one): the
# fits on it against the fits on the same x dense, the engine's weighted
# design (x~ = A - u t(m)) against its dense form, refused input, and the
# cross-validation.

skip_if_not_installed("Matrix")

# A design with what a sparse one brings: mostly zeros, a column of all
# implicit zeros (3), a constant non-zero column (5, stored in full) and a
# column whose stored values are explicit zeros and a few others (7).
sparse_data <- function(n = 50, p = 14, K = 3, seed = 3) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p) * (stats::runif(n * p) < 0.3)
  x[, 3] <- 0
  x[, 5] <- 2.5
  x[, 1] <- x[, 1] + 1  # dense-ish, off-centre
  B <- matrix(0, p, K)
  B[1, ] <- 1.5
  B[2, 1] <- -2
  B[4, K] <- 1
  sigma <- 0.5^abs(outer(1:K, 1:K, "-"))
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(sigma) + 3
  colnames(x) <- paste0("f", seq_len(p))
  sx <- methods::as(x, "CsparseMatrix")
  # explicit zeros stored in column 7 (a dgCMatrix may hold them)
  j <- (sx@p[7] + 1):sx@p[8]
  sx@x[j[seq_len(2)]] <- 0
  x[sx@i[j[seq_len(2)]] + 1, 7] <- 0
  list(x = x, sx = sx, y = y, omega = solve(sigma))
}

# The fits agree: the same levels and the same coefficients, intercepts and
# Omega up to rounding.
expect_same_fit <- function(sparse, dense, tol = 1e-9) {
  expect_equal(length(sparse$lambda), length(dense$lambda))
  expect_equal(sparse$lambda, dense$lambda, tolerance = tol)
  sb <- beta_array(sparse)
  db <- beta_array(dense)
  scale <- max(abs(db))
  expect_lt(max(abs(sb - db)) / scale, tol)
  expect_equal(sparse$a0, dense$a0, tolerance = tol)
  expect_equal(sparse$omega, dense$omega, tolerance = tol)
  expect_identical(dimnames(sb), dimnames(db))
  expect_identical(sparse$mode, dense$mode)
}

test_that("a sparse x gives the fit of the same x dense, in both modes, with Omega known or estimated, with and without intercept and standardisation", {  # nolint: line_length_linter.
  d <- sparse_data()
  cases <- expand.grid(mode = c("covariance", "residual"), estimate = c(FALSE, TRUE),
                       intercept = c(TRUE, FALSE), standardize = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    fit <- function(x) {
      qm_mvreg(x, d$y, omega = if (!cs$estimate) d$omega, mode = cs$mode, intercept = cs$intercept,
               standardize = cs$standardize, nlambda = if (cs$estimate) 15 else 40, thresh = 1e-12)
    }
    sparse <- fit(d$sx)
    dense <- fit(d$x)
    expect_same_fit(sparse, dense)
    # the constant columns have no coefficient
    expect_true(all(beta_array(sparse)[c(3, 5), , ] == 0))
    expect_identical(sparse$x_scale[c(3, 5)], dense$x_scale[c(3, 5)])
  }
})

test_that("the other Matrix classes are taken as their dgCMatrix, and the exact routine fits a sparse x on t(x) x formed densely", {  # nolint: line_length_linter.
  d <- sparse_data(K = 2)
  ref <- qm_mvreg(d$sx, d$y, omega = d$omega[1:2, 1:2], nlambda = 20, thresh = 1e-12)
  for (x in list(methods::as(d$sx, "TsparseMatrix"), Matrix::Matrix(d$x, sparse = FALSE),
                 methods::as(d$sx, "RsparseMatrix"))) {
    expect_same_fit(qm_mvreg(x, d$y, omega = d$omega[1:2, 1:2], nlambda = 20, thresh = 1e-12), ref,
                    tol = 1e-12)
  }
  # a pattern matrix is its ones
  pattern <- methods::as(Matrix::drop0(d$sx), "nMatrix")
  ones <- (d$x != 0) + 0
  expect_same_fit(qm_mvreg(pattern, d$y[, 1], nlambda = 20, thresh = 1e-12),
                  qm_mvreg(ones, d$y[, 1], nlambda = 20, thresh = 1e-12))
  exact <- function(x) {
    qm_mvreg(x, d$y, omega = d$omega[1:2, 1:2], engine = "exact", nlambda = 10, thresh = 1e-12)
  }
  expect_same_fit(exact(d$sx), exact(d$x))
})

test_that("a sparse x of extreme size, in units of its own, gives the dense fit", {
  d <- sparse_data(K = 1)
  for (size in c(1e-200, 1e200)) {
    sx <- d$sx
    sx[, 2] <- sx[, 2] * size
    x <- d$x
    x[, 2] <- x[, 2] * size
    sparse <- qm_mvreg(sx, d$y[, 1], nlambda = 20, thresh = 1e-12)
    expect_same_fit(sparse, qm_mvreg(x, d$y[, 1], nlambda = 20, thresh = 1e-12))
    expect_true(any(beta_array(sparse)[2, , ] != 0))
  }
})

test_that("a sparse x is refused for what a dense one is, with the same messages", {
  d <- sparse_data(K = 1)
  bad <- d$sx
  bad@x[5] <- Inf
  expect_error(qm_mvreg(bad, d$y[, 1]), "'x' must hold finite numbers only: column 1 does not")
  bad@x[5] <- NaN
  expect_error(qm_mvreg(bad, d$y[, 1]), "'x' must hold finite numbers only")
  flat <- Matrix::sparseMatrix(i = 1:50, j = rep(1, 50), x = 2, dims = c(50, 3))
  expect_error(qm_mvreg(flat, d$y[, 1]), "'x' must have a column whose values are not all equal")
  expect_error(qm_mvreg(d$sx[1, , drop = FALSE], 1), "'x' must have at least 2 rows")
  expect_error(qm_mvreg(d$sx, d$y[-1, 1]), "'y' must have as many rows as 'x'")
  expect_error(qm_cv_mvreg(d$sx[, 0], d$y[, 1]), "'x' must have at least 1 column")
})

test_that("the engine's sparse design x~ = A - u t(m) fits what the dense weighted design does", {
  # observation weights w (summing to n): A = sqrt(w) x by rows, u = sqrt(w),
  # m the weighted means; the dense design is sqrt(W) (x - 1 t(m))
  d <- sparse_data(K = 2)
  n <- nrow(d$x)
  set.seed(9)
  w <- stats::runif(n, 0.2, 2)
  w <- w * n / sum(w)
  keep <- c(1, 2, 4, 6:14)
  x <- d$x[, keep]
  m <- colSums(w * x) / n
  ybar <- colSums(w * d$y[, 1:2]) / n
  yw <- sqrt(w) * sweep(d$y[, 1:2], 2, ybar)
  dense <- sqrt(w) * sweep(x, 2, m)
  A <- methods::as(sqrt(w) * x, "CsparseMatrix")
  design <- Quillmere:::csc_design(A, m, sqrt(w))
  omega <- d$omega[1:2, 1:2]
  penalty <- matrix(1, ncol(x), 2)
  penalty[2, ] <- 0  # unpenalised
  for (mode in c("covariance", "residual")) {
    sd <- Quillmere:::engine_data(design, yw, mode)
    dd <- Quillmere:::engine_data(dense, yw, mode)
    expect_equal(sd$xty, dd$xty, tolerance = 1e-13)
    top <- Quillmere:::largest_level(dd, omega, penalty)$lambda_max
    lambda <- top * 10^seq(0, -2, length.out = 8)
    fs <- Quillmere:::run_engine(sd, omega, lambda, penalty, thresh = 1e-13)
    fd <- Quillmere:::run_engine(dd, omega, lambda, penalty, thresh = 1e-13)
    expect_lt(max(abs(fs$beta - fd$beta)) / max(abs(fd$beta)), 1e-9)
    expect_equal(fs$loss, fd$loss, tolerance = 1e-9)
    # a second path on the same data reads the kept columns of t(x) x
    again <- Quillmere:::run_engine(sd, omega, lambda / 2, penalty, thresh = 1e-13)
    expect_lt(max(abs(again$beta - Quillmere:::run_engine(dd, omega, lambda / 2, penalty,
                                                           thresh = 1e-13)$beta)), 1e-9)
    # the joint fit with Omega, whose residual covariance is t(E) E of x~
    settings <- list(thresh = 1e-12, maxit = 100000L, alpha = 1, omega_maxit = 200L,
                     penalty = penalty)
    problem <- Quillmere:::joint_problem(settings, diag(2), lambda, 0.1)
    control <- Quillmere:::joint_control(settings, mode, early = FALSE)
    js <- Quillmere:::engine_joint(sd, problem, control)
    jd <- Quillmere:::engine_joint(dd, problem, control)
    expect_lt(max(abs(js$beta - jd$beta)) / max(abs(jd$beta)), 1e-9)
    expect_equal(js$omega, jd$omega, tolerance = 1e-9)
    expect_equal(js$loss, jd$loss, tolerance = 1e-9)
  }
})

test_that("malformed sparse designs handed to the library through .Call are refused, never read", {
  x <- cbind(c(1, 0, 0, 2, 0, 0), c(0, 3, 0, 0, 0, 1), c(0, 0, 0, 0, -1, 4))
  A <- methods::as(x, "CsparseMatrix")
  good <- Quillmere:::csc_design(A, colMeans(x), NULL)
  y <- matrix(c(1, -2, 0.5, 3, -1, -1.5))
  path <- function(x) {
    a <- path_call_args(x, matrix(0.5, 3, 1), diag(1), matrix(1, 3, 1), c(1, 0.1), 6, y = y,
                        mode = 1L)
    .Call("R_engine_path", a$data, a$problem, a$control, PACKAGE = "Quillmere")
  }
  joint <- function(x) {
    a <- joint_call_args(x, y, diag(1), c(1, 0.1),
                         list(thresh = 1e-7, maxit = 100L, alpha = 1, omega_maxit = 5L,
                              penalty = matrix(1, 3, 1)),
                         xty = matrix(0.5, 3, 1))
    .Call("R_engine_joint", a$data, a$problem, a$control, PACKAGE = "Quillmere")
  }
  moments <- function(x) .Call("R_column_moments", x, NULL, PACKAGE = "Quillmere")
  expect_type(path(good)$beta, "double")
  expect_type(joint(good)$beta, "double")
  expect_identical(moments(good)$constant, c(FALSE, FALSE, FALSE))
  expect_identical(moments(good)$mean, colMeans(x))
  nnz <- length(A@x)
  broken <- list(
    "'dim' must be two integer counts >= 0" = list(dim = c(6, 3)),
    "'dim' must be two integer counts >= 0" = list(dim = c(-1L, 3L)),
    "'p' must be integer, of length ncol \\+ 1" = list(p = A@p[-1]),
    "'p' must be integer, of length ncol \\+ 1" = list(p = as.double(A@p)),
    "'p' must run from 0 to length\\(i\\)" = list(p = A@p + 1L),
    "'p' must run from 0 to length\\(i\\)" = list(p = replace(A@p, 4, nnz + 1L)),
    "'p' must not decrease" = list(p = replace(A@p, 2:3, c(A@p[3], A@p[2]))),
    "'i' must be integer" = list(i = as.double(A@i)),
    "'i' must hold row indices in \\[0, nrow\\)" = list(i = replace(A@i, 1, 6L)),
    "'i' must hold row indices in \\[0, nrow\\)" = list(i = replace(A@i, nnz, -1L)),
    "'x' must be double, of the length of 'i'" = list(x = A@x[-1]),
    "'x' must be double, of the length of 'i'" = list(x = as.integer(A@x)),
    "'center' must be NULL or double, of one entry per column" = list(center = 1:3),
    "'center' must be NULL or double, of one entry per column" = list(center = c(1, 2)),
    "'u' must be NULL or double, of length nrow" = list(u = rep(1, 5)),
    "'begin' and 'end' must be NULL or integer, of one length" = list(begin = 0L),
    "'begin' and 'end' must be NULL or integer, of one length" = list(begin = 0L, end = 1:2),
    "'begin' and 'end' must hold pointers 0 <= begin <= end <= length\\(i\\)" =
      list(begin = c(0L, 3L, 2L), end = c(2L, 2L, 4L)),
    "'begin' and 'end' must hold pointers 0 <= begin <= end <= length\\(i\\)" =
      list(begin = c(0L, 2L, 4L), end = c(2L, 4L, nnz + 1L)),
    "'begin' and 'end' must hold pointers 0 <= begin <= end <= length\\(i\\)" =
      list(begin = c(-1L, 2L, 4L), end = c(2L, 4L, 6L)))
  for (k in seq_along(broken)) {
    bad <- utils::modifyList(good, broken[[k]])
    msg <- paste0("^'x' must be a sparse design: ", names(broken)[k], "$")
    expect_error(path(bad), msg)
    expect_error(joint(bad), msg)
    expect_error(moments(bad), msg)
  }
  # the design of columns 3 and 1 of A, read in place
  picked <- Quillmere:::csc_design(A, NULL, NULL, cols = c(3L, 1L))
  expect_identical(moments(picked)$mean, colMeans(x)[c(3, 1)])
  for (element in c("p", "i", "x", "dim", "begin", "end", "center", "u")) {
    bad <- good[setdiff(names(good), element)]
    expect_error(path(bad), sprintf("'x' must be a list with an element '%s'", element))
  }
})

test_that("the cross-validation of a sparse x is the cross-validation of the same x dense, Omega known or estimated", {  # nolint: line_length_linter.
  d <- sparse_data(n = 60, p = 12, K = 2, seed = 5)
  foldid <- rep_len(1:4, 60)
  for (omega in list(d$omega[1:2, 1:2], NULL)) {
    cv <- function(x) {
      qm_cv_mvreg(x, d$y[, 1:2], omega = omega, foldid = foldid, nlambda = 15, thresh = 1e-12,
                  lambda_omega = if (is.null(omega)) c(Inf, 0.1))
    }
    sparse <- cv(d$sx)
    dense <- cv(d$x)
    expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-9)
    expect_equal(sparse$cvm, dense$cvm, tolerance = 1e-9)
    expect_equal(sparse$cvsd, dense$cvsd, tolerance = 1e-9)
    expect_identical(sparse$index, dense$index)
    expect_identical(sparse$lambda_omega_min, dense$lambda_omega_min)
    expect_same_fit(sparse$fit, dense$fit)
  }
})

test_that("for one response a sparse x gives glmnet's sparse fit", {
  skip_if_not_installed("glmnet")
  set.seed(8)
  x <- Matrix::rsparsematrix(80, 30, 0.2)
  y <- as.vector(x[, 1:3] %*% c(2, -1, 1)) + stats::rnorm(80)
  ours <- qm_mvreg(x, y, thresh = 1e-14)
  theirs <- glmnet::glmnet(x, y, lambda = ours$lambda, thresh = 1e-14)
  expect_equal(ours$lambda[1], glmnet::glmnet(x, y)$lambda[1], tolerance = 1e-9)
  expect_lt(max(abs(as.matrix(ours$beta) - as.matrix(theirs$beta))), 1e-5)
  expect_gt(max(abs(ours$beta)), 0.5)
  expect_equal(as.vector(ours$a0), as.vector(theirs$a0), tolerance = 1e-6)
})

test_that("a long sparse design's Gram columns, scattered a few at a time, are the dense ones", {
  # at n = 70000 fewer than the 64 columns of a fill fit the work array
  set.seed(12)
  x <- Matrix::rsparsematrix(70000, 70, 0.02)
  y <- as.vector(x[, 1:5] %*% rep(1, 5)) + stats::rnorm(70000)
  fit <- function(x) {
    qm_mvreg(x, y, mode = "covariance", nlambda = 5, lambda_min_ratio = 1e-3, thresh = 1e-12)
  }
  sparse <- fit(x)
  expect_gt(max(sparse$df), 64)
  expect_same_fit(sparse, fit(as.matrix(x)))
})

test_that("the engine's levels in sparse columns are its dense levels, paths that end early included", {  # nolint: line_length_linter.
  set.seed(21)
  n <- 60L
  p <- 40L
  x <- scale(matrix(stats::rnorm(n * p), n, p), scale = FALSE)
  y <- scale(x[, 1:3] %*% matrix(c(1, -1, 0.5, 0, 1, 1), 3, 2) + matrix(stats::rnorm(n * 2), n, 2),
             scale = FALSE)
  attributes(x) <- list(dim = dim(x))
  attributes(y) <- list(dim = dim(y))
  penalty <- matrix(1, p, 2)
  as_array <- function(b, L) array(as.matrix(b), c(p, 2L, L))
  for (mode in c("covariance", "residual")) {
    data <- Quillmere:::engine_data(x, y, mode)
    omega <- matrix(c(1, 0.4, 0.4, 1), 2)
    top <- Quillmere:::largest_level(data, omega, penalty)$lambda_max
    lambda <- top * 10^seq(0, -4, length.out = 60)
    for (early in c(FALSE, TRUE)) {
      dense <- Quillmere:::run_engine(data, omega, lambda, penalty, early = early)
      sparse <- Quillmere:::run_engine(data, omega, lambda, penalty, early = early,
                                        sparse_beta = TRUE)
      L <- length(dense$niter)
      expect_s4_class(sparse$beta, "dgCMatrix")
      expect_identical(dim(sparse$beta), c(p, 2L * L))
      expect_identical(as_array(sparse$beta, L), dense$beta)
      expect_identical(sparse$niter, dense$niter)
    }
    expect_lt(L, 60)  # the default path ended early, here
    settings <- list(thresh = 1e-10, maxit = 100000L, alpha = 1, omega_maxit = 200L,
                     penalty = penalty)
    problem <- Quillmere:::joint_problem(settings, diag(2), lambda, 0.1)
    control <- Quillmere:::joint_control(settings, data$mode, early = TRUE)
    jd <- Quillmere:::engine_joint(data, problem, control)
    js <- Quillmere:::engine_joint(data, problem,
                                   c(control[names(control) != "sparse_beta"], sparse_beta = 1L))
    expect_identical(as_array(js$beta, jd$levels), jd$beta[, , seq_len(jd$levels)])
  }
})

test_that("the library's columns of t(x) x are those of the explicitly centred design, dense or sparse", {  # nolint: line_length_linter.
  d <- sparse_data(n = 30, p = 9, K = 2)
  x <- unname(d$x)
  A <- d$sx
  u <- sqrt(rep(1:3, length.out = nrow(x)))
  keep <- c(1L, 2L, 4L, 5L, 7L, 9L)
  m <- colSums(x * u) / sum(u^2)  # u's column means, as with weighted rows
  cases <- list(
    plain = list(x, x),
    dense = list(Quillmere:::dense_design(x, colMeans(x)),
                 sweep(x, 2, colMeans(x))),
    sparse = list(Quillmere:::csc_design(A), x),
    centred = list(Quillmere:::csc_design(A, colMeans(x)),
                   sweep(x, 2, colMeans(x))),
    weighted = list(Quillmere:::csc_design(A, m[keep], u = u, cols = keep),
                    x[, keep] - outer(u, m[keep])))
  for (nm in names(cases)) {
    Q <- crossprod(cases[[nm]][[2]])
    for (cols in list(seq_len(ncol(Q)), c(3L, 1L, 3L), 2L)) {
      got <- Quillmere:::gram_cols(cases[[nm]][[1]], cols)
      expect_plain_matrix(got, c(ncol(Q), length(cols)))
      expect_lt(max(abs(got - Q[, cols])) / max(abs(Q)), 1e-12, label = nm)
    }
  }
  # t(x) x of the exact routine is symmetric to the bit
  data <- Quillmere:::engine_data(Quillmere:::csc_design(A, m[keep], u = u, cols = keep), d$y)
  expect_true(isSymmetric(Quillmere:::engine_gram(data), tol = 0))
  for (bad in list(list(0L, "'cols' must hold column numbers in \\[1, ncol\\(x\\)\\]"),
                   list(10L, "'cols' must hold column numbers in \\[1, ncol\\(x\\)\\]"),
                   list(NA_integer_, "'cols' must hold column numbers in \\[1, ncol\\(x\\)\\]"),
                   list(1, "'cols' must be integer"))) {
    expect_error(qcall("R_gram_columns", Quillmere:::csc_design(A), bad[[1]]), bad[[2]])
  }
})
