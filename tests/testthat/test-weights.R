# Observation weights. The oracle: whole-number weights are the same fit as
# the data with each row repeated that many times (the weighted loss,
# means, standard deviations and null loss are those of the repeated rows,
# and the weights are rescaled to sum to n either way), and the same
# cross-validation when each repeated row stays in its row's fold.

weights_data <- function(n = 40, p = 6, K = 2, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  y <- x[, 1:K, drop = FALSE] + matrix(rnorm(n * K), n, K)
  list(x = x, y = y, w = sample(1:3, n, replace = TRUE))
}

# the fit's predictions at every level on the design, whatever the shape of
# its coefficients
path_values <- function(fit, x) as.numeric(predict(fit, x, s = fit$lambda))

test_that("whole-number weights fit as the rows repeated", {
  d <- weights_data()
  rep_rows <- rep(seq_len(nrow(d$x)), d$w)
  cases <- list(list(omega = diag(2)),
                list(omega = matrix(c(1, 0.5, 0.5, 1), 2), intercept = FALSE),
                list(omega = diag(2), standardize = FALSE, mode = "residual"),
                list(omega = matrix(c(2, -0.4, -0.4, 1), 2), alpha = 0.5),
                list(omega = diag(2), engine = "exact"))
  for (case in cases) {
    info <- paste(names(case), vapply(case, function(v) paste(format(v), collapse = " "), ""),
                  collapse = "; ")
    weighted <- do.call(qm_mvreg, c(list(d$x, d$y, weights = d$w, thresh = 1e-13), case))
    repeated <- do.call(qm_mvreg, c(list(d$x[rep_rows, ], d$y[rep_rows, ], thresh = 1e-13), case))
    expect_equal(weighted$lambda, repeated$lambda, tolerance = 1e-12, info = info)
    expect_equal(path_values(weighted, d$x), path_values(repeated, d$x), tolerance = 1e-10,
                 info = info)
    expect_equal(weighted$dev_ratio, repeated$dev_ratio, tolerance = 1e-10, info = info)
  }
  # one response, and weights that are not whole numbers only rescaled
  one <- qm_mvreg(d$x, d$y[, 1], weights = d$w)
  expect_equal(path_values(one, d$x),
               path_values(qm_mvreg(d$x[rep_rows, ], d$y[rep_rows, 1]), d$x), tolerance = 1e-9)
  expect_equal(path_values(qm_mvreg(d$x, d$y[, 1], weights = d$w / 7), d$x),
               path_values(one, d$x), tolerance = 1e-12)
})

test_that("equal weights are the unweighted fit, to the bit; an estimated Omega is weighted", {
  d <- weights_data(K = 3)
  expect_identical(qm_mvreg(d$x, d$y, weights = rep(2.5, 40))[c("lambda", "beta", "omega")],
                   qm_mvreg(d$x, d$y)[c("lambda", "beta", "omega")])
  weighted <- qm_mvreg(d$x, d$y, weights = d$w, nlambda = 10)
  plain <- qm_mvreg(d$x, d$y, nlambda = 10)
  expect_false(isTRUE(all.equal(weighted$omega, plain$omega)))
  # the weights are rescaled to sum to n: their scale does not matter
  expect_equal(qm_mvreg(d$x, d$y, weights = 3 * d$w, nlambda = 10)$omega, weighted$omega,
               tolerance = 1e-10)
})

test_that("a weighted cross-validation is the cross-validation of the repeated rows", {
  d <- weights_data()
  rep_rows <- rep(seq_len(nrow(d$x)), d$w)
  foldid <- rep_len(1:4, nrow(d$x))
  for (case in list(list(y = d$y, omega = diag(2), type_measure = "mse"),
                    list(y = d$y[, 1], type_measure = "mae"),
                    list(y = d$y, omega = diag(2), type_measure = "deviance"))) {
    yr <- if (is.matrix(case$y)) case$y[rep_rows, ] else case$y[rep_rows]
    args <- list(omega = case$omega, type_measure = case$type_measure, thresh = 1e-13)
    weighted <- do.call(qm_cv_mvreg, c(list(d$x, case$y, weights = d$w, foldid = foldid), args))
    repeated <- do.call(qm_cv_mvreg, c(list(d$x[rep_rows, ], yr, foldid = foldid[rep_rows]), args))
    expect_equal(weighted$cvm, repeated$cvm, tolerance = 1e-10, info = case$type_measure)
    expect_equal(weighted$cvsd, repeated$cvsd, tolerance = 1e-10, info = case$type_measure)
    expect_equal(weighted$index, repeated$index, info = case$type_measure)
  }
  # with Omega estimated the weights reach every grid member
  est <- qm_cv_mvreg(d$x, d$y, weights = d$w, foldid = foldid, nlambda = 10,
                     lambda_omega = c(Inf, 0.1))
  plain <- qm_cv_mvreg(d$x, d$y, foldid = foldid, nlambda = 10, lambda_omega = c(Inf, 0.1))
  expect_false(isTRUE(all.equal(est$cvm_grid, plain$cvm_grid)))
})

test_that("weights give glmnet's weighted path", {
  testthat::skip_if_not_installed("glmnet")
  d <- weights_data(n = 60, p = 8, K = 1, seed = 3)
  w <- runif(60, 0.2, 3)
  fit <- qm_mvreg(d$x, d$y[, 1], weights = w, thresh = 1e-14)
  ref <- glmnet::glmnet(d$x, d$y[, 1], weights = w, thresh = 1e-14)
  expect_equal(fit$lambda, ref$lambda, tolerance = 1e-10)
  expect_equal(path_values(fit, d$x), as.numeric(predict(ref, d$x, s = ref$lambda)),
               tolerance = 1e-6)
})

test_that("bad weights are refused, naming the argument", {
  d <- weights_data()
  for (w in list(-d$w, c(-1, d$w[-1]), c(d$w[-1], NA), d$w[-1], rep(0, 40), c(Inf, d$w[-1]),
                 as.character(d$w), matrix(d$w, 20))) {
    expect_error(qm_mvreg(d$x, d$y, weights = w), "'weights' must be NULL or 40 finite numbers")
  }
  foldid <- rep_len(1:4, 40)
  expect_error(qm_cv_mvreg(d$x, d$y, omega = diag(2), foldid = foldid,
                           weights = ifelse(foldid == 2, 0, 1)),
               "'weights' must have a positive sum in each fold and outside it: fold 2")
})

test_that("qm_cv_mvreg() takes a formula, its weights from the data", {
  d <- weights_data()
  df <- data.frame(y1 = d$y[, 1], y2 = d$y[, 2], d$x, ww = d$w)
  foldid <- rep_len(1:4, 40)
  cv <- qm_cv_mvreg(cbind(y1, y2) ~ X1 + X2 + X3, data = df, weights = ww, foldid = foldid,
                    omega = diag(2), nlambda = 20)
  ref <- qm_cv_mvreg(d$x[, 1:3], d$y, weights = d$w, foldid = foldid, omega = diag(2),
                     nlambda = 20)
  expect_equal(cv$cvm, ref$cvm)
  expect_equal(unname(predict(cv, df[1:5, ])), unname(predict(ref, d$x[1:5, 1:3])))
  expect_identical(cv$call[[1L]], as.name("qm_cv_mvreg"))
  expect_error(qm_cv_mvreg(~ X1, data = df), "'x' must be a formula with a response")
  expect_error(qm_cv_mvreg(cbind(y1, y2) ~ X1, data = df, foldid = foldid, bogus = 1),
               "unused argument: bogus")
})

test_that("a sparse x with weights is the same x dense with them", {
  d <- weights_data(n = 50, p = 8, K = 2, seed = 5)
  d$x[abs(d$x) < 0.8] <- 0
  d$x[, 3] <- 0
  sx <- Matrix::Matrix(d$x, sparse = TRUE)
  for (case in list(list(omega = diag(2), mode = "covariance"),
                    list(omega = diag(2), mode = "residual", intercept = FALSE),
                    list(mode = "residual", nlambda = 12),
                    list(mode = "covariance", nlambda = 12, standardize = FALSE))) {
    info <- paste(names(case), vapply(case, function(v) paste(format(v), collapse = " "), ""),
                  collapse = "; ")
    sparse <- do.call(qm_mvreg, c(list(sx, d$y, weights = d$w, thresh = 1e-13), case))
    dense <- do.call(qm_mvreg, c(list(d$x, d$y, weights = d$w, thresh = 1e-13), case))
    # an estimated Omega's rounds stop at their own tolerance, where the
    # two designs' roundings part by more
    tol <- if (is.null(case$omega)) 1e-6 else 1e-9
    expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-10, info = info)
    expect_equal(path_values(sparse, d$x), path_values(dense, d$x), tolerance = tol, info = info)
    expect_equal(sparse$omega, dense$omega, tolerance = tol, info = info)
  }
})

test_that("the column moments, weighted or not, of a dense and a sparse x are their closed forms", {
  set.seed(3)
  n <- 12
  x <- cbind(rnorm(n), 2.5, replace(numeric(n), c(2, 7), c(3, -1)), 0,
             replace(rep(4, n), 5, 0), 1e200 * rnorm(n))
  w <- c(runif(n - 1, 0.2, 3), 0)
  w <- w * (n / sum(w))
  # the closed forms, each column in a power-of-two unit of its own so that
  # no square overflows
  closed <- function(v, w) {
    s <- if (any(v != 0)) 2^floor(log2(max(abs(v)))) else 1
    m <- sum(w * v / s) / sum(w)
    c(mean = m * s, sd = sqrt(sum(w * (v / s - m)^2) / sum(w)) * s)
  }
  # each entry within 1e-13 of its closed form, relatively (all.equal()'s
  # mean relative difference would let the column of size 1e200 hide the
  # others); a zero exactly
  near <- function(value, form, info) {
    expect_lte(max(abs(value - form) / pmax(abs(form), .Machine$double.xmin)), 1e-13, label = info)
  }
  plain <- apply(x, 2, closed, w = rep(1, n))
  weighted <- apply(x, 2, closed, w = w)
  designs <- list(dense = x, sparse = Quillmere:::csc_design(Matrix::Matrix(x, sparse = TRUE)))
  for (kind in names(designs)) {
    for (weights in list(NULL, w)) {
      m <- .Call("R_column_moments", designs[[kind]], weights, PACKAGE = "Quillmere")
      info <- paste(kind, if (is.null(weights)) "unweighted" else "weighted")
      near(m$mean, plain["mean", ], info)
      near(m$sd, plain["sd", ], info)
      # all values equal, implicit zeros included, whatever the weights
      expect_identical(m$constant, c(FALSE, TRUE, FALSE, TRUE, FALSE, FALSE), info = info)
      if (is.null(weights)) {
        expect_named(m, c("mean", "sd", "constant"))
      } else {
        near(m$weighted_mean, weighted["mean", ], info)
        near(m$weighted_sd, weighted["sd", ], info)
      }
    }
  }
  # a constant column's deviations are exactly zero, weighted or not
  m <- .Call("R_column_moments", x, w, PACKAGE = "Quillmere")
  expect_identical(c(m$sd[c(2, 4)], m$weighted_sd[c(2, 4)]), numeric(4))
  # non-finite values make the means non-finite (the fit refuses the
  # column), and a column holding NaN is never constant
  bad <- cbind(c(1, NaN, 1), c(Inf, 1, 1), c(-Inf, Inf, 0), NaN)
  for (design in list(bad, Quillmere:::csc_design(Matrix::Matrix(bad, sparse = TRUE)))) {
    m <- .Call("R_column_moments", design, c(1, 0.5, 1.5), PACKAGE = "Quillmere")
    expect_false(any(is.finite(c(m$mean, m$weighted_mean))))
    expect_identical(m$constant[c(1, 4)], c(FALSE, FALSE))
  }
  expect_error(.Call("R_column_moments", x, w[-1], PACKAGE = "Quillmere"),
               "'w' must be NULL or hold one weight per row of 'x'")
})
