# glmnet's offset, exclude, dfmax and pmax, bounds on the coefficients,
# leave-one-out and small folds, one given level and the prevalidated fits
# of the CV: for one response against glmnet, for several against their
# definitions.

features_data <- function(n = 40, p = 6, K = 2, seed = 7) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p) %*% diag(seq(0.5, 2, length.out = p))
  B <- matrix(0, p, K)
  B[1, ] <- 1
  B[2, 1] <- -0.8
  B[3, K] <- 0.6
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K)
  list(x = x, y = y, offset = matrix(stats::rnorm(n * K), n, K))
}

test_that("an offset is the fit of y - offset, added back to the predictions", {
  d <- features_data()
  for (K in 1:2) {
    y <- d$y[, seq_len(K)]
    o <- d$offset[, seq_len(K)]
    for (omega in list(NULL, diag(K))) {
      if (K == 1L && is.null(omega)) next
      fit <- qm_mvreg(d$x, y, omega, offset = o, nlambda = 8, keep_data = TRUE)
      plain <- qm_mvreg(d$x, y - o, omega, nlambda = 8)
      expect_true(fit$offset)
      expect_identical(coef(fit), coef(plain))
      expect_identical(predict(fit, d$x[1:5, ], s = 0.05, newoffset = as.matrix(o)[1:5, ]),
                       predict(plain, d$x[1:5, ], s = 0.05) + as.vector(as.matrix(o)[1:5, ]))
      # the kept responses are the data's own
      expect_equal(residuals(fit, s = 0.05, newoffset = o),
                   residuals(plain, s = 0.05, newx = d$x, newy = y - o))
      expect_error(predict(fit, d$x, s = 0.05), "'newoffset' is needed")
    }
  }
  expect_error(predict(plain, d$x, newoffset = d$offset),
               "'newoffset' applies only to a fit with an 'offset'")
  expect_error(qm_mvreg(d$x, d$y, offset = d$offset[, 1]),
               "'offset' must be NULL or finite numbers: a 40 x 2 matrix")
  expect_error(qm_mvreg(d$x, d$y[, 1], offset = replace(d$offset[, 1], 3, NA)), "'offset' must be")
})

test_that("offset, exclude and dfmax give glmnet's fits for one response", {
  skip_if_not_installed("glmnet")
  d <- features_data()
  y <- d$y[, 1]
  o <- d$offset[, 1]
  cases <- list(list(offset = o), list(exclude = c(2, 5)), list(dfmax = 2),
                list(exclude = 1, penalty.factor = c(0, 1, 1, 2, 1, 1)))
  for (args in cases) {
    label <- paste(names(args), collapse = ", ")
    ours <- do.call(qm_mvreg, c(list(d$x, y, thresh = 1e-14), args))
    theirs <- do.call(glmnet::glmnet, c(list(d$x, y, thresh = 1e-14), args))
    L <- min(length(ours$lambda), length(theirs$lambda))
    expect_equal(ours$lambda[1:L], theirs$lambda[1:L], tolerance = 1e-10, label = label)
    expect_equal(unname(as.matrix(ours$beta)[, 1:L]), unname(as.matrix(theirs$beta)[, 1:L]),
                 tolerance = 1e-7, label = label)
    if (!is.null(args$offset)) {
      expect_equal(predict(ours, d$x[1:4, ], s = 0.1, newoffset = o[1:4]),
                   predict(theirs, d$x[1:4, ], s = 0.1, newoffset = o[1:4]), tolerance = 1e-7,
                   ignore_attr = TRUE)
    }
    if (!is.null(args$dfmax)) {
      expect_identical(length(ours$lambda), length(theirs$lambda))
      expect_identical(ours$df, theirs$df)
    }
  }
  # pmax: the levels before the one that brings in too many, with glmnet's warning
  expect_warning(ours <- qm_mvreg(d$x, y, pmax = 2), "more than pmax = 2 predictors")
  theirs <- suppressWarnings(glmnet::glmnet(d$x, y, pmax = 2))
  expect_equal(ours$lambda, theirs$lambda, tolerance = 1e-10)
})

test_that("excluded predictors are the fit without them, for each response", {
  d <- features_data(K = 3)
  for (omega in list(NULL, diag(3))) {
    fit <- qm_mvreg(d$x, d$y, omega, exclude = c(5, 2, 5), nlambda = 10, thresh = 1e-12)
    without <- qm_mvreg(d$x[, -c(2, 5)], d$y, omega, nlambda = 10, thresh = 1e-12)
    expect_identical(fit$exclude, c(2L, 5L))
    expect_equal(fit$lambda, without$lambda, tolerance = 1e-12)
    for (k in 1:3) {
      b <- as.matrix(fit$beta[[k]])
      expect_true(all(b[c(2, 5), ] == 0))
      expect_equal(unname(b[-c(2, 5), ]), unname(as.matrix(without$beta[[k]])), tolerance = 1e-8)
    }
  }
  for (bad in list(0, 7, 1.5, NA, 1:6)) {
    expect_error(qm_mvreg(d$x, d$y, exclude = bad), "'exclude' must")
  }
})

test_that("dfmax and pmax cut a path of several responses where their counts say", {
  d <- features_data(K = 3, p = 8, seed = 9)
  full <- qm_mvreg(d$x, d$y, nlambda = 20)
  # predictors in use at each level, and ever in use up to it
  in_use <- sapply(seq_along(full$lambda),
                   function(l) rowSums(sapply(full$beta, function(b) b[, l] != 0)) > 0)
  ever <- vapply(seq_along(full$lambda),
                 function(l) sum(rowSums(in_use[, 1:l, drop = FALSE]) > 0), 0)
  for (limit in c(1, 3, 5)) {
    cut <- qm_mvreg(d$x, d$y, nlambda = 20, dfmax = limit)
    L <- length(cut$lambda)
    expect_identical(L, min(which(colSums(in_use) > limit), length(full$lambda)))
    expect_identical(cut$lambda, full$lambda[1:L])
    expect_identical(cut$beta[[3]], full$beta[[3]][, 1:L])
    expect_identical(dim(cut$omega), c(3L, 3L, L))
    expect_identical(cut$dim, c(8L, L))
    over <- which(ever > limit)[1]
    cut <- suppressWarnings(qm_mvreg(d$x, d$y, nlambda = 20, pmax = limit))
    expect_identical(length(cut$lambda), over - 1L)
    expect_identical(cut$alternations, full$alternations[seq_len(over - 1L)])
  }
  expect_error(qm_mvreg(d$x, d$y, dfmax = -1), "'dfmax' must be NULL or a whole number >= 0")
})

# The largest violation of the optimality conditions with bounds, relative
# to the path's first level: the gradient G = t(xc) (yc - xc B) Omega D / n
# (D the responses' scales) is
# lambda w sign(B) where B is strictly inside its bounds and non-zero, at
# most lambda w in size where B = 0 (on the side of a bound at zero, any
# size), at least lambda w where B sits at a positive upper bound and at
# most -lambda w at a negative lower bound.
box_violation <- function(fit, x, y, omega, l, lower, upper) {
  xc <- scale(x, scale = FALSE)
  yc <- scale(y, scale = FALSE)
  B <- matrix(beta_array(fit)[, , l], ncol(x))
  om <- if (length(dim(omega)) == 3L) omega[, , l] else omega
  # lambda is on the scale of the standardised responses: their Omega is
  # D Omega D, D their standard deviations, and their gradient G D^-1
  G <- crossprod(xc, yc - xc %*% B) %*% om %*% diag(fit$y_scale, ncol(y)) / nrow(x)
  # (with Omega estimated the level's penalty is lambda times its penalty_scale)
  s <- if (is.null(fit$penalty_scale)) 1 else fit$penalty_scale[l]
  w <- fit$lambda[l] * s * fit$penalty_factor * fit$x_scale
  at_upper <- B != 0 & is.finite(upper) & abs(B - upper) <= 1e-12 * pmax(1, abs(upper))
  at_lower <- B != 0 & is.finite(lower) & abs(B - lower) <= 1e-12 * pmax(1, abs(lower))
  # at B = 0 a bound at zero allows the gradient past the weight on its side
  at_zero <- pmax(ifelse(upper > 0, G - w, 0), ifelse(lower < 0, -G - w, 0), 0)
  v <- ifelse(at_upper, pmax(w - G, 0),
       ifelse(at_lower, pmax(G + w, 0),
       ifelse(B != 0, abs(G - w * sign(B)), at_zero)))
  max(v) / fit$lambda[1]
}

test_that("bounds on the coefficients give glmnet's path for one response and the box's optimality conditions for several", {  # nolint: line_length_linter.
  d <- features_data(K = 3, p = 6)
  lower <- matrix(c(-Inf, -0.3, -Inf, 0, -Inf, -0.1), 6, 3)
  upper <- matrix(c(0.5, Inf, 0.2, Inf, 0, Inf), 6, 3)
  upper[1, 3] <- 0.8
  for (omega in list(solve(0.5^abs(outer(1:3, 1:3, "-"))), NULL)) {
    for (mode in c("covariance", "residual")) {
      fit <- qm_mvreg(d$x, d$y, omega, lower_limits = lower, upper_limits = upper, nlambda = 12,
                      mode = mode, thresh = 1e-12)
      B <- beta_array(fit)
      expect_true(all(B >= as.vector(lower) - 1e-15 & B <= as.vector(upper) + 1e-15))
      om <- if (is.null(omega)) fit$omega else omega
      v <- max(vapply(seq_along(fit$lambda), function(l) {
        box_violation(fit, d$x, d$y, om, l, lower, upper)
      }, 0))
      expect_lt(v, 1e-5)
      # some bounds are met, or the test would not test them
      expect_true(any(abs(B - as.vector(upper)) < 1e-12 & B != 0))
    }
  }
  # a sparse x, read in place by the engine, meets the same bounds
  dense <- qm_mvreg(d$x, d$y, diag(3), lower_limits = lower, upper_limits = upper, nlambda = 8,
                    mode = "residual", thresh = 1e-12)
  sparse <- qm_mvreg(Matrix::Matrix(d$x, sparse = TRUE), d$y, diag(3), lower_limits = lower,
                     upper_limits = upper, nlambda = 8, mode = "residual", thresh = 1e-12)
  expect_equal(beta_array(sparse), beta_array(dense), tolerance = 1e-8)
  # the data's units do not move the bounds
  big <- qm_mvreg(d$x * 2^150, d$y * 2^-140, diag(3), lower_limits = lower * 2^-290,
                  upper_limits = upper * 2^-290, nlambda = 6, standardize_response = FALSE)
  small <- qm_mvreg(d$x, d$y, diag(3), lower_limits = lower, upper_limits = upper, nlambda = 6,
                    standardize_response = FALSE)
  expect_equal(beta_array(big) * 2^290, beta_array(small), tolerance = 1e-10, ignore_attr = TRUE)
  # infinite bounds are no bounds
  expect_identical(qm_mvreg(d$x, d$y, diag(3), lower.limits = -Inf, nlambda = 5)$beta,
                   qm_mvreg(d$x, d$y, diag(3), nlambda = 5)$beta)
  skip_if_not_installed("glmnet")
  y <- d$y[, 1]
  ours <- qm_mvreg(d$x, y, lower.limits = lower[, 1], upper.limits = upper[, 1], thresh = 1e-14)
  theirs <- glmnet::glmnet(d$x, y, lower.limits = lower[, 1], upper.limits = upper[, 1],
                           thresh = 1e-14)
  L <- min(length(ours$lambda), length(theirs$lambda))
  expect_equal(unname(as.matrix(ours$beta)[, 1:L]), unname(as.matrix(theirs$beta)[, 1:L]),
               tolerance = 1e-7)
})

test_that("bounds that cannot be met or applied are refused by name", {
  d <- features_data()
  cases <- list(
    list(list(lower_limits = 0.1), "'lower_limits' must be numbers <= 0"),
    list(list(upper_limits = c(1, -1, 1, 1, 1, 1)), "'upper_limits' must be numbers >= 0"),
    list(list(lower_limits = rep(-1, 3)), "one per column of 'x' (6) or a 6 x 2 matrix"),
    list(list(lower_limits = NA), "'lower_limits' must be"),
    list(list(upper_limits = 1, engine = "exact", omega = diag(2)), "need 'engine' = \"fast\""),
    list(list(upper_limits = 1, penalty_factor = c(0, 1, 1, 1, 1, 1)),
         "must be infinite for the unpenalised coefficients"))
  for (case in cases) {
    expect_error(do.call(qm_mvreg, c(list(d$x, d$y), case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("leave-one-out and small folds are measured by observation, as cv.glmnet's grouped = FALSE", {  # nolint: line_length_linter.
  d <- features_data(n = 24, K = 2)
  n <- 24
  # several responses: each row's prevalidated fit refitted by hand, the
  # mean and standard error over the rows of their summed scaled errors
  for (foldid in list(seq_len(n), c(rep(1:10, 2), 11, 11, 12, 12))) {
    cv <- qm_cv_mvreg(d$x, d$y, omega = diag(2), foldid = foldid, nlambda = 6, keep = TRUE)
    expect_identical(dim(cv$fit.preval), c(24L, 2L, 6L))
    for (f in c(1, 11)) {
      out <- foldid == f
      refit <- qm_mvreg(d$x[!out, ], d$y[!out, ], diag(2), lambda = cv$lambda)
      expect_equal(cv$fit_preval[out, , , drop = FALSE],
                   predict(refit, d$x[out, , drop = FALSE]), tolerance = 1e-10, ignore_attr = TRUE)
    }
    v <- colMeans(sweep(d$y, 2, colMeans(d$y))^2)
    e <- apply((cv$fit_preval - as.vector(d$y))^2 / rep(v, each = n), c(1, 3), sum)
    expect_equal(cv$cvm, colMeans(e), tolerance = 1e-10)
    expect_equal(cv$cvsd, sqrt(colMeans(sweep(e, 2, colMeans(e))^2) / (n - 1)), tolerance = 1e-10)
  }
  expect_equal(length(unique(qm_cv_mvreg(d$x, d$y, nfolds = n, nlambda = 4,
                                         lambda_omega = 0.1)$foldid)), n)
  skip_if_not_installed("glmnet")
  y <- d$y[, 1]
  w <- seq(0.5, 2, length.out = n)
  cv <- qm_cv_mvreg(d$x, y, nfolds = n, weights = w, keep = TRUE, thresh = 1e-14)
  theirs <- suppressWarnings(glmnet::cv.glmnet(d$x, y, foldid = cv$foldid, weights = w,
                                               lambda = cv$lambda, keep = TRUE, thresh = 1e-14))
  expect_equal(cv$cvm, theirs$cvm, tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(cv$cvsd, theirs$cvsd, tolerance = 1e-7, ignore_attr = TRUE)
  expect_equal(cv$fit.preval, theirs$fit.preval, tolerance = 1e-7, ignore_attr = TRUE)
  expect_identical(cv$lambda.min, theirs$lambda.min)
  expect_identical(cv$lambda.1se, theirs$lambda.1se)
})

test_that("the CV's prevalidated fits carry the offset, and one given level is a CV of that level", {  # nolint: line_length_linter.
  d <- features_data(n = 30, K = 2)
  foldid <- rep_len(1:5, 30)
  cv <- qm_cv_mvreg(d$x, d$y, foldid = foldid, offset = d$offset, lambda_omega = 0.1,
                    nlambda = 6, keep = TRUE)
  plain <- qm_cv_mvreg(d$x, d$y - d$offset, foldid = foldid, lambda_omega = 0.1, nlambda = 6,
                       keep = TRUE)
  expect_identical(cv$cvm, plain$cvm)
  # keep is the CV's own, not a part of the fits' keep_data
  expect_null(cv$fit$x)
  expect_equal(cv$fit_preval, plain$fit_preval + as.vector(d$offset), tolerance = 1e-12)
  expect_error(predict(cv, d$x[1:2, ]), "'newoffset' is needed")
  # grouped folds: the held-out rows' predictions by the fit without them
  refit <- qm_mvreg(d$x[foldid != 2, ], d$y[foldid != 2, ], lambda = cv$lambda,
                    offset = d$offset[foldid != 2, ], lambda_omega = 0.1)
  expect_equal(cv$fit_preval[foldid == 2, , ],
               predict(refit, d$x[foldid == 2, ], newoffset = d$offset[foldid == 2, ]),
               tolerance = 1e-10, ignore_attr = TRUE)
  y <- d$y[, 1]
  two <- qm_cv_mvreg(d$x, y, foldid = foldid, lambda = c(0.2, 0.05), thresh = 1e-12)
  for (l in 1:2) {
    one <- qm_cv_mvreg(d$x, y, foldid = foldid, lambda = two$lambda[l], thresh = 1e-12)
    expect_equal(c(one$cvm, one$cvsd), c(two$cvm[l], two$cvsd[l]), tolerance = 1e-6)
    expect_identical(c(one$lambda_min, one$lambda_1se), rep(two$lambda[l], 2))
  }
})

test_that("dfmax in the CV cuts the path that sets the levels of every fit", {
  d <- features_data(n = 30, K = 2, p = 8)
  foldid <- rep_len(1:5, 30)
  for (lambda in list(NULL, 10^seq(0, -2, length.out = 12))) {
    cv <- qm_cv_mvreg(d$x, d$y, omega = diag(2), foldid = foldid, lambda = lambda, dfmax = 2)
    full <- qm_mvreg(d$x, d$y, diag(2), lambda = lambda, dfmax = 2)
    expect_identical(cv$lambda, full$lambda)
    expect_true(length(cv$lambda) < if (is.null(lambda)) 100 else 12)
    expect_identical(length(cv$cvm), length(cv$lambda))
  }
})
