# The regression workflow: intercepts, standardisation, penalty factors, the
# path and its methods, the estimated error precision, and refused input.

sim_data <- function(n = 60, p = 7, K = 3, seed = 1) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p) %*% diag(seq(0.5, 3, length.out = p)) + 2
  B <- matrix(0, p, K)
  B[1, 1] <- 1.5
  B[2, ] <- -1
  B[4, K] <- 0.7
  sigma <- 0.6^abs(outer(1:K, 1:K, "-"))
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(sigma) + 5
  list(x = x, y = y, omega = solve(sigma))
}

# Largest violation of the lasso's optimality conditions at a level,
# relative to the path's largest penalty: the gradient t(xc) (yc - xc B) omega / n equals
# lambda * w * sign(B) where B is non-zero and is at most lambda * w in size
# where B is zero (w the penalty of the original-scale coefficients).
kkt_violation <- function(fit, x, y, omega, l) {
  xc <- scale(x, scale = FALSE)
  yc <- scale(y, scale = FALSE)
  B <- matrix(beta_array(fit)[, , l], ncol(x))
  om <- if (length(dim(omega)) == 3L) omega[, , l] else omega
  G <- crossprod(xc, yc - xc %*% B) %*% om / nrow(x)
  w <- fit$lambda[l] * fit$penalty_factor * fit$x_scale
  v <- ifelse(B != 0, abs(G - w * sign(B)), pmax(abs(G) - w, 0))
  max(v) / fit$lambda[1]
}

test_that("the intercept fit is the centred fit plus the recovered intercept, and standardising is fitting the scaled design", {  # nolint: line_length_linter.
  d <- sim_data()
  n <- nrow(d$x)
  xc <- scale(d$x, scale = FALSE)
  yc <- scale(d$y, scale = FALSE)
  lam <- c(0.3, 0.1, 0.03)
  for (std in c(FALSE, TRUE)) {
    fit <- qm_mvreg(d$x, d$y, d$omega, lambda = lam, standardize = std, thresh = 1e-12)
    centred <- qm_mvreg(xc, yc, d$omega, lambda = lam, intercept = FALSE, standardize = std,
                        thresh = 1e-12)
    expect_equal(unname(beta_array(fit)), unname(beta_array(centred)), tolerance = 1e-8)
    for (l in seq_along(lam)) {
      expect_equal(unname(fit$a0[, l]),
                   unname(colMeans(d$y) - drop(crossprod(beta_array(fit)[, , l], colMeans(d$x)))),
                   tolerance = 1e-10)
    }
    expect_equal(fit$dev_ratio, centred$dev_ratio, tolerance = 1e-8)
  }
  # standardize = TRUE is the unstandardised fit of the design scaled by the
  # 1/n standard deviations, its coefficients divided by them
  s <- sqrt(colMeans(xc^2))
  fit <- qm_mvreg(d$x, d$y, d$omega, lambda = lam, thresh = 1e-12)
  scaled <- qm_mvreg(sweep(d$x, 2, s, "/"), d$y, d$omega, lambda = lam, standardize = FALSE,
                     thresh = 1e-12)
  expect_equal(unname(beta_array(fit)), unname(sweep(beta_array(scaled), 1, s, "/")),
               tolerance = 1e-8)
  expect_equal(fit$a0, scaled$a0, tolerance = 1e-8)
  expect_equal(unname(fit$x_scale), s)
  # and without an intercept the scales are still taken about the means
  free <- qm_mvreg(d$x, d$y, d$omega, lambda = lam, intercept = FALSE, thresh = 1e-12)
  free_scaled <- qm_mvreg(sweep(d$x, 2, s, "/"), d$y, d$omega, lambda = lam,
                          intercept = FALSE, standardize = FALSE, thresh = 1e-12)
  expect_equal(unname(beta_array(free)), unname(sweep(beta_array(free_scaled), 1, s, "/")),
               tolerance = 1e-8)
})

test_that("an intercept fit reads a dense x in place: the fit of the explicitly centred x, in both modes", {  # nolint: line_length_linter.
  # a constant column (left out) and one whose mean is 1e4 times its spread,
  # where t(x) x - n m t(m) would lose eight digits of t(x~) x~
  d <- sim_data()
  x <- cbind(d$x[, 1:3], 5, 1e4 + d$x[, 4], d$x[, -(1:4)])
  xc <- sweep(x, 2, colMeans(x))
  yc <- sweep(d$y, 2, colMeans(d$y))
  lam <- c(0.3, 0.1, 0.03)
  cases <- expand.grid(mode = c("covariance", "residual"), standardize = c(FALSE, TRUE),
                       known = c(TRUE, FALSE), stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    args <- list(omega = if (cs$known) d$omega, lambda = lam, mode = cs$mode,
                 standardize = cs$standardize, thresh = 1e-13,
                 lambda_omega = if (!cs$known) 0.1)
    fit <- do.call(qm_mvreg, c(list(x, d$y), args))
    centred <- do.call(qm_mvreg, c(list(xc, yc, intercept = FALSE), args))
    label <- paste(names(cs), cs, collapse = ", ")
    expect_equal(unname(beta_array(fit)), unname(beta_array(centred)), tolerance = 1e-8,
                 label = label)
    expect_true(all(beta_array(fit)[4, , ] == 0), label = label)
    expect_equal(fit$dev_ratio, centred$dev_ratio, tolerance = 1e-8, label = label)
    if (!cs$known) expect_equal(fit$omega, centred$omega, tolerance = 1e-7, label = label)
  }
  # the native intake refuses a dense design's centres of the wrong kind
  y <- yc[, 1, drop = FALSE]
  path <- function(design) {
    a <- path_call_args(design, crossprod(xc, y), diag(1), matrix(1, ncol(x), 1), 0.1, nrow(x),
                        y = y, mode = 1L)
    .Call("R_engine_path", a$data, a$problem, a$control, PACKAGE = "Quillmere")
  }
  expect_type(path(Quillmere:::dense_design(x, colMeans(x)))$beta, "double")
  for (center in list(colMeans(x)[-1], as.integer(colMeans(x)), "a")) {
    expect_error(path(Quillmere:::dense_design(x, center)),
                 "^'x' must be a dense design whose 'center' is NULL or double, of one entry per column$")  # nolint: line_length_linter.
  }
})

test_that("an orthonormal design gives the soft-threshold solution, penalty factors rescaled", {
  set.seed(3)
  n <- 40
  p <- 5
  q <- qr.Q(qr(cbind(1, matrix(stats::rnorm(n * p), n, p))))[, -1]
  x <- q * sqrt(n)        # centred columns with t(x) x / n = I
  y <- cbind(x %*% c(2, -1, 0.5, 0, 0.1), x %*% c(0, 1, 1, -2, 0)) +
    matrix(stats::rnorm(2 * n, sd = 0.3), n, 2)
  omega <- diag(c(2, 0.5))
  pf <- matrix(c(1, 0, 2, 1, 1, 1, 3, 1, 0.5, 1), p, 2)
  w <- pf * length(pf) / sum(pf)
  Z <- crossprod(x, scale(y, scale = FALSE)) / n
  fit <- qm_mvreg(x, y, omega, penalty_factor = pf, nlambda = 12, standardize = FALSE,
                  standardize_response = FALSE, thresh = 1e-13)
  # the largest useful level: every penalised coefficient just zero
  pen <- w > 0
  expect_equal(fit$lambda[1], max((abs(Z) %*% omega)[pen] / w[pen]), tolerance = 1e-12)
  # geometric down to 1e-4 of it, as far as the path went before its early end
  L <- length(fit$lambda)
  expect_equal(fit$lambda / fit$lambda[1], 1e-4^seq(0, 1, length.out = 12)[seq_len(L)],
               tolerance = 1e-12)
  soft <- function(z, t) sign(z) * pmax(abs(z) - t, 0)
  for (l in unique(pmin(c(1, 4, 8, 12), L))) {
    want <- soft(Z, fit$lambda[l] * sweep(w, 2, diag(omega), "/"))
    expect_equal(unname(beta_array(fit)[, , l]), unname(want), tolerance = 1e-9, info = l)
  }
  # the first level holds only the unpenalised coefficients
  expect_identical(which(beta_array(fit)[, , 1] != 0), which(w == 0))
  # for one response a number omega weighs the loss: lambda scales with it
  one <- qm_mvreg(x, y[, 1], lambda = fit$lambda[3:5], standardize = FALSE, thresh = 1e-13)
  weighed <- qm_mvreg(x, y[, 1], omega = 4, lambda = 4 * fit$lambda[3:5], standardize = FALSE,
                      thresh = 1e-13)
  expect_equal(beta_array(weighed), beta_array(one), tolerance = 1e-9)
  # a vector of penalty factors is one per predictor, shared by the responses
  v <- c(1, 0, 2, 1, 1)
  expect_equal(qm_mvreg(x, y, omega, penalty_factor = v, nlambda = 3)$penalty_factor,
               matrix(v * 5 / sum(v), p, 2), ignore_attr = TRUE)
})

test_that("over random designs, a default path starts where only the unpenalised coefficients are non-zero", {  # nolint: line_length_linter.
  # At the largest level the unpenalised coefficients are the least-squares
  # fit with every other at zero (their gradient is zero), the penalised ones
  # are zero with the optimality conditions holding, with equality for at
  # least one; so just below it a penalised coefficient enters. Correlated
  # columns of mixed scales, unpenalised columns at random, one or two
  # responses, with and without intercept and standardisation, both engines.
  set.seed(29)
  for (i in 1:30) {
    n <- sample(15:60, 1)
    p <- sample(3:10, 1)
    K <- sample(1:2, 1)
    mix <- diag(p) + matrix(stats::runif(p * p, -0.4, 0.6), p)
    x <- (matrix(stats::rnorm(n * p), n, p) %*% mix) * rep(exp(stats::runif(p, -2, 2)), each = n) +
      rep(stats::runif(p, -3, 3), each = n)
    y <- x %*% matrix(stats::rnorm(p * K), p, K) + matrix(stats::rnorm(n * K), n, K)
    omega <- if (K == 1) 1 else crossprod(matrix(stats::rnorm(4), 2)) + diag(2)
    pf <- stats::runif(p, 0.5, 2)
    pf[sample(p, sample(p - 1, 1))] <- 0
    intercept <- i %% 3 != 0
    standardize <- i %% 4 != 0
    engine <- c("fast", "exact")[i %% 2 + 1]
    info <- sprintf("design %d: n = %d, p = %d, K = %d, %s", i, n, p, K, engine)
    fit <- qm_mvreg(x, y, omega, penalty_factor = pf, nlambda = 2, lambda_min_ratio = 0.9,
                    intercept = intercept, standardize = standardize,
                    standardize_response = FALSE, engine = engine)
    xc <- if (intercept) scale(x, scale = FALSE) else x
    yc <- if (intercept) scale(y, scale = FALSE) else y
    B1 <- matrix(beta_array(fit)[, , 1], p)
    G <- crossprod(xc, yc - xc %*% B1) %*% as.matrix(omega) / n
    w <- fit$penalty_factor * fit$x_scale
    pen <- w > 0
    expect_true(all(B1[pen] == 0), info = info)
    expect_true(all(B1[!pen] != 0), info = info)
    expect_lt(max(abs(G[!pen])), 1e-8 * max(abs(crossprod(xc, yc))), label = info)
    expect_equal(max(abs(G[pen]) / w[pen]), fit$lambda[1], tolerance = 1e-8, info = info)
    expect_true(any(beta_array(fit)[, , 2][pen] != 0), info = info)
  }
  # so too for responses 1e200 apart coupled by omega, each fitted in its
  # own unit: the rounding margin of the large one's gradient is no part of
  # the small one's
  d <- sim_data(n = 30, p = 5, K = 2)
  pf <- c(0, 1, 1, 2, 1)
  for (u in list(c(1e-95, 1e121), c(1e100, 1e-100))) {
    y <- d$y * rep(u, each = 30)
    fit <- qm_mvreg(d$x, y, matrix(c(1, 0.3, 0.3, 0.5), 2), penalty_factor = pf, nlambda = 2,
                    standardize_response = FALSE)
    xc <- scale(d$x, scale = FALSE)
    yc <- scale(y, scale = FALSE)
    B1 <- matrix(beta_array(fit)[, , 1], 5)
    G <- crossprod(xc, yc - xc %*% B1) %*% matrix(c(1, 0.3, 0.3, 0.5), 2) / 30
    w <- fit$penalty_factor * fit$x_scale
    expect_true(all(B1[-1, ] == 0), info = format(u))
    expect_equal(max(abs(G[-1, ]) / w[-1, ]), fit$lambda[1], tolerance = 1e-8, info = format(u))
  }
})

test_that("coef and predict have glmnet's shapes, for one response and several, and their values", {
  d <- sim_data(K = 2)
  p <- ncol(d$x)
  colnames(d$x) <- paste0("v", seq_len(p))
  colnames(d$y) <- c("a", "b")
  newx <- d$x[1:5, ] + 0.5
  rownames(newx) <- paste0("r", 1:5)
  cases <- list(several = qm_mvreg(d$x, d$y, d$omega, nlambda = 15),
                one = qm_mvreg(d$x, d$y[, 2], nlambda = 15))
  for (name in names(cases)) {
    fit <- cases[[name]]
    K <- if (name == "one") 1L else 2L
    L <- length(fit$lambda)
    B <- beta_array(fit)
    levels <- paste0("s", seq_len(L) - 1L)
    # the stored coefficients: a p x L dgCMatrix per response
    betas <- if (K == 1L) list(fit$beta) else fit$beta
    expect_s4_class(betas[[1]], "dgCMatrix")
    if (K > 1L) expect_named(fit$beta, c("a", "b"))
    for (b in betas) expect_identical(dimnames(b), list(colnames(d$x), levels), info = name)
    expect_identical(fit$dim, c(p, L))
    # the same numbers as the engine's dense coefficients, which a fold of a
    # cross-validation predicts from
    args <- if (K == 1L) list(x = d$x, y = d$y[, 2]) else list(x = d$x, y = d$y, omega = d$omega)
    set <- do.call(Quillmere:::mvreg_settings, c(args, list(nlambda = 15, .call = quote(f()))),
                   quote = TRUE)
    engine <- Quillmere:::mvreg_fit(set$x, set$y, set, dense = TRUE)
    expect_identical(unname(B), unname(engine$beta), info = name)
    expect_identical(fit$a0, engine$a0, info = name)
    # df: predictors with a non-zero coefficient for any response
    expect_identical(fit$df, as.integer(apply(B != 0, 3, function(m) sum(rowSums(m) > 0))),
                     info = name)
    s <- c(fit$lambda[6], 0.75 * fit$lambda[6] + 0.25 * fit$lambda[7])
    co <- coef(fit, s = s)
    cos <- if (K == 1L) list(co) else co
    expect_length(cos, K)
    if (K > 1L) expect_named(co, c("a", "b"))
    snames <- if (K == 1L) c("s1", "s2") else c("1", "2")
    for (k in seq_len(K)) {
      expect_s4_class(cos[[k]], "dgCMatrix")
      expect_identical(dimnames(cos[[k]]), list(c("(Intercept)", colnames(d$x)), snames))
      # level 6 itself, and a quarter of the way to level 7, in lambda
      dense <- as.matrix(cos[[k]])
      expect_equal(unname(dense[, 1]), unname(c(fit$a0[k, 6], B[, k, 6])), info = name)
      expect_equal(unname(dense[, 2]),
                   unname(0.75 * c(fit$a0[k, 6], B[, k, 6]) + 0.25 * c(fit$a0[k, 7], B[, k, 7])),
                   tolerance = 1e-12, info = name)
    }
    all_levels <- coef(fit)
    expect_identical(dim(if (K == 1L) all_levels else all_levels[[1]]), c(p + 1L, L))
    expect_identical(colnames(if (K == 1L) all_levels else all_levels[[1]]), levels)
    # outside the path: the nearer end
    expect_equal(coef(fit, s = 10 * fit$lambda[1]), coef(fit, s = fit$lambda[1]))
    expect_equal(coef(fit, s = 0), coef(fit, s = fit$lambda[L]))
    # predictions: newx times the coefficients, by base R on dense copies
    pr <- predict(fit, newx, s = s)
    by_hand <- vapply(seq_len(K), function(k) cbind(1, newx) %*% as.matrix(cos[[k]]),
                      matrix(0, 5, 2))
    if (K == 1L) {
      expect_true(is.matrix(pr))
      expect_identical(dimnames(pr), list(rownames(newx), snames))
      expect_equal(pr, by_hand[, , 1], tolerance = 1e-12, ignore_attr = TRUE)
    } else {
      expect_identical(dim(pr), c(5L, 2L, 2L))
      expect_identical(dimnames(pr), list(rownames(newx), c("a", "b"), snames))
      expect_equal(pr, aperm(by_hand, c(1, 3, 2)), tolerance = 1e-12, ignore_attr = TRUE)
    }
    expect_identical(predict(fit, newx, s = s, type = "response"), pr)
    expect_identical(predict(fit, s = s, type = "coefficients"), co)
    # one penalty keeps the shape
    expect_identical(dim(predict(fit, newx, s = s[1])), if (K == 1L) c(5L, 1L) else c(5L, 2L, 1L))
    # a sparse newx, or anything Matrix makes one of, predicts as the dense one
    sparse <- Matrix::Matrix(newx * (abs(newx) > 2), sparse = TRUE)
    for (nx in list(sparse, methods::as(sparse, "TsparseMatrix"),
                    Matrix::Matrix(as.matrix(sparse)))) {
      expect_equal(predict(fit, nx, s = s), predict(fit, as.matrix(sparse), s = s),
                   tolerance = 1e-12, info = paste(name, class(nx)))
    }
    # the indices of the non-zero coefficients at each penalty
    nz <- predict(fit, type = "nonzero", s = s)
    nzs <- if (K == 1L) list(nz) else nz
    for (k in seq_len(K)) {
      expect_identical(unname(nzs[[k]]),
                       lapply(1:2, function(j) unname(which(as.matrix(cos[[k]])[-1, j] != 0))),
                       info = name)
    }
  }
  # the plot leaves the graphics settings as they were; trace prints the levels
  grDevices::pdf(NULL)
  mfrow <- graphics::par("mfrow")
  for (xvar in c("norm", "lambda", "dev")) {
    for (fit in cases) expect_invisible(plot(fit, xvar = xvar, label = TRUE))
  }
  expect_invisible(plot(cases$several))
  expect_identical(graphics::par("mfrow"), mfrow)
  grDevices::dev.off()
  expect_output(qm_mvreg(d$x, d$y, d$omega, nlambda = 3, trace = TRUE),
                "level 3: lambda = [0-9.e-]+, [0-9]+ non-zero")
  # one response: a vector y or a one-column matrix
  one <- qm_mvreg(d$x, d$y[, 1], nlambda = 10)
  expect_equal(one$beta, qm_mvreg(d$x, d$y[, 1, drop = FALSE], nlambda = 10)$beta,
               ignore_attr = TRUE)
})

test_that("the fit keeps its data only when asked; fitted and residuals take new data", {
  d <- sim_data(K = 2)
  rows_of <- function(a, i) {
    if (is.null(dim(a))) {
      a[i]
    } else if (length(dim(a)) == 3L) {
      a[i, , , drop = FALSE]
    } else {
      a[i, , drop = FALSE]
    }
  }
  s <- c(0.2, 0.05)
  for (y in list(d$y, d$y[, 1])) {
    fit <- qm_mvreg(d$x, y, nlambda = 10)
    kept <- qm_mvreg(d$x, y, nlambda = 10, keep_data = TRUE)
    expect_null(fit$x)
    expect_null(fit$y)
    expect_identical(kept$x, d$x)
    expect_equal(kept$beta, fit$beta)
    expect_error(fitted(fit), "fit with keep_data = TRUE, or give 'newx'")
    expect_error(residuals(fit), "fit with keep_data = TRUE, or give 'newx' and 'newy'")
    expect_error(residuals(fit, newx = d$x), "'newx' and 'newy' go together")
    expect_error(residuals(fit, newx = d$x, newy = cbind(y, y, y)), "'newy' must be")
    expect_error(residuals(fit, newx = d$x, newy = rows_of(y, 1:10)), "'newy' must be")
    expect_identical(fitted(kept, s = s), predict(fit, d$x, s = s))
    expect_identical(fitted(fit, s = s, newx = d$x), fitted(kept, s = s))
    expect_identical(residuals(fit, s = s, newx = d$x, newy = y), residuals(kept, s = s))
    expect_equal(fitted(kept, s = s) + residuals(kept, s = s),
                 if (is.matrix(y)) array(y, c(dim(y), 2)) else cbind(y, y), ignore_attr = TRUE)
    # new rows, dense or sparse
    new <- 1:7
    expect_equal(residuals(fit, s = s, newx = Matrix::Matrix(d$x[new, ], sparse = TRUE),
                           newy = rows_of(y, new)),
                 rows_of(residuals(kept, s = s), new), tolerance = 1e-12, ignore_attr = TRUE)
  }
  # the formula method keeps what it predicts from, not the data
  df <- data.frame(d$x, y1 = d$y[, 1], y2 = d$y[, 2], g = rep(c("a", "b", "c"), 20))
  fit <- qm_mvreg(cbind(y1, y2) ~ X1 + g, data = df, nlambda = 6)
  expect_null(fit$x)
  expect_equal(fitted(fit, s = 0.1, newx = df[1:3, ]),
               fitted(qm_mvreg(cbind(y1, y2) ~ X1 + g, data = df, nlambda = 6, keep_data = TRUE),
                      s = 0.1)[1:3, , , drop = FALSE], ignore_attr = TRUE)
})

test_that("a fit without its data is small beside x when p is much larger than n", {
  set.seed(5)
  n <- 200; K <- 2
  sizes <- vapply(c(300, 3000), function(p) {
    x <- matrix(stats::rnorm(n * p), n, p)
    y <- x[, 1:3] %*% matrix(1, 3, K) + matrix(stats::rnorm(n * K), n, K)
    fit <- qm_mvreg(x, y, omega = diag(K), nlambda = 30)
    as.numeric(utils::object.size(fit)) / as.numeric(utils::object.size(x))
  }, 0)
  # what stays per predictor (its name on each response's coefficients and
  # on the centres, scales and penalty factors, the p x K penalty factors)
  # is a fixed share of x's column, about 0.2 at this n; the coefficients'
  # share falls as p grows
  expect_lt(sizes[2], 0.3)
  expect_lt(sizes[2], sizes[1])
})

test_that("the formula interface fits the model matrix and predicts from a data frame", {
  d <- sim_data(K = 2)
  df <- data.frame(d$x, y1 = d$y[, 1], y2 = d$y[, 2], g = rep(c("a", "b", "c"), 20))
  fit <- qm_mvreg(cbind(y1, y2) ~ X1 + X2 + g, data = df, omega = d$omega, nlambda = 8)
  mm <- stats::model.matrix(~ X1 + X2 + g, df)[, -1]
  direct <- qm_mvreg(mm, d$y, d$omega, nlambda = 8)
  expect_equal(beta_array(fit), beta_array(direct), ignore_attr = TRUE)
  expect_identical(dimnames(beta_array(fit))[[1]], c("X1", "X2", "gb", "gc"))
  expect_equal(predict(fit, df[1:4, ], s = 0.05), predict(direct, mm[1:4, ], s = 0.05),
               ignore_attr = TRUE)
  expect_identical(fit$call[[1]], as.name("qm_mvreg"))
  expect_error(qm_mvreg(cbind(y1, y2) ~ X1, data = df, lambda = c(1, 2)),
               "'lambda' must be non-increasing")
  # a row of new data with a missing value is predicted as NA, in its place,
  # as lm's predict() does; the other rows as without it
  nd <- df[1:4, ]
  nd$X2[2] <- NA
  nd$g[4] <- NA
  pred <- predict(fit, nd, s = 0.05)
  lm_pred <- predict(stats::lm(cbind(y1, y2) ~ X1 + X2 + g, data = df), nd)
  expect_identical(dim(pred)[1:2], dim(lm_pred))
  expect_identical(is.na(pred[, , 1]), is.na(lm_pred))
  expect_equal(pred[c(1, 3), , 1], predict(direct, mm[c(1, 3), ], s = 0.05)[, , 1],
               ignore_attr = TRUE)
})

test_that("new predictors' columns are matched to the fit's by name", {
  d <- sim_data(n = 30, p = 4, K = 2)
  x <- d$x
  colnames(x) <- c("a", "b", "c", "d")
  fit <- qm_mvreg(x, d$y, d$omega, nlambda = 5)
  want <- predict(fit, x[1:3, ], s = 0.1)
  expect_identical(predict(fit, x[1:3, 4:1], s = 0.1), want)
  use_sparse <- methods::as(x[1:3, c(2, 4, 1, 3)], "CsparseMatrix")
  expect_equal(predict(fit, use_sparse, s = 0.1), want)
  # other names are refused by name; no names, or a fit without them, match
  # by position
  other <- x[1:3, ]
  colnames(other)[3] <- "z"
  expect_error(predict(fit, other, s = 0.1),
               "'newx' must have the columns of the fit's 'x', by name: 'c' is not")
  expect_identical(predict(fit, unname(x[1:3, ]), s = 0.1), want)
  plain <- qm_mvreg(unname(x), d$y, d$omega, nlambda = 5)
  expect_equal(predict(plain, x[1:3, 4:1], s = 0.1), predict(plain, unname(x[1:3, 4:1]), s = 0.1))
})

# Where glmnet's rule ends a default path, from deviance ratios computed
# here from the fit's coefficients and intercepts: the first level from the
# fifth on whose ratio exceeds 0.999 or grew by less than 1e-5 of itself;
# NA when no level of the nlambda does.
early_end <- function(fit, x, y) {
  y <- as.matrix(y)
  L <- length(fit$lambda)
  dev <- vapply(seq_len(L), function(l) {
    om <- if (length(dim(fit$omega)) == 3L) fit$omega[, , l] else as.matrix(fit$omega)
    E <- y - x %*% matrix(beta_array(fit)[, , l], ncol(x)) - rep(fit$a0[, l], each = nrow(y))
    yc <- sweep(y, 2L, colMeans(y))
    1 - sum((E %*% om) * E) / sum((yc %*% om) * yc)
  }, 0)
  ends <- which(seq_len(L) >= 5L & (c(0, dev[-L]) > dev - 1e-5 * dev | dev > 0.999))
  if (length(ends) == 0L) NA_integer_ else ends[1L]
}

test_that("a default path ends where glmnet's rule says, a given one never", {
  set.seed(3)
  x <- matrix(stats::rnorm(80 * 6), 80, 6)
  exact <- x[, 1:3] %*% c(1, -1, 2)
  cases <- list(
    # saturates: the deviance ratio passes 0.999
    list(y = exact + 0.01 * stats::rnorm(80), omega = 1, engine = "fast"),
    list(y = exact + 0.01 * stats::rnorm(80), omega = 1, engine = "exact"),
    # levels off: the ratio stops growing
    list(y = exact + stats::rnorm(80), omega = 1, engine = "fast"),
    list(y = exact + stats::rnorm(80), omega = 1, engine = "exact"),
    # two responses, known and estimated omega
    list(y = cbind(exact, x[, 4]) + 0.01 * stats::rnorm(160), omega = diag(c(1, 2)),
         engine = "fast"),
    list(y = cbind(exact, x[, 4]) + 0.01 * stats::rnorm(160), omega = NULL, engine = "fast"),
    # much noise
    list(y = 0.1 * exact + 5 * stats::rnorm(80), omega = 1, engine = "fast"))
  ends <- integer(0)
  for (case in cases) {
    fit <- qm_mvreg(x, case$y, case$omega, nlambda = 100, engine = case$engine)
    L <- length(fit$lambda)
    full <- fit$lambda[1L] * 1e-4^seq(0, 1, length.out = 100)
    expect_equal(fit$lambda, full[seq_len(L)])
    end <- early_end(fit, x, case$y)
    expect_identical(L, if (is.na(end)) 100L else end)
    expect_identical(c(dim(beta_array(fit))[3L], dim(fit$a0)[2L], length(fit$niter),
                       length(fit$converged), length(fit$objective), length(fit$df),
                       length(fit$dev_ratio)), rep(L, 7L))
    ends <- c(ends, L)
    # the same levels given: every one fitted
    given <- qm_mvreg(x, case$y, case$omega, lambda = full, engine = case$engine)
    expect_length(given$lambda, 100L)
    expect_equal(unname(beta_array(given)[, , seq_len(L), drop = FALSE]), unname(beta_array(fit)),
                 tolerance = 1e-6)
  }
  expect_lt(max(ends[1:6]), 100L)
  # a path whose rule holds from its first levels ends at the fifth, the
  # first the rule may end
  for (engine in c("fast", "exact")) {
    fit <- qm_mvreg(x, cases[[1]]$y, nlambda = 6, lambda_min_ratio = 1e-4, engine = engine)
    expect_identical(early_end(fit, x, cases[[1]]$y), 5L)
    expect_length(fit$lambda, 5L)
  }
  # a path that stops well short of saturation runs to its end
  fit <- qm_mvreg(x, cases[[7]]$y, nlambda = 20, lambda_min_ratio = 0.3)
  expect_true(is.na(early_end(fit, x, cases[[7]]$y)))
  expect_length(fit$lambda, 20L)
})

test_that("progress reaches the levels of the path, however it ends; trace prints each level fitted", {  # nolint: line_length_linter.
  set.seed(4)
  x <- matrix(stats::rnorm(60 * 5), 60, 5)
  y <- x[, 1:2] %*% c(1, -1) + 0.01 * stats::rnorm(60)
  # progressors are silent outside interactive sessions unless enabled
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- function(expr) {
    total <- 0
    withCallingHandlers(expr, progression = function(p) {
      if (identical(p$type, "update")) total <<- total + p$amount
    })
    total
  }
  for (engine in c("fast", "exact")) {
    for (trace in c(FALSE, TRUE)) {
      out <- character()
      total <- steps(out <- capture.output(fit <- qm_mvreg(x, y, engine = engine, trace = trace)))
      # the default path ends early (it saturates); the bar still completes
      expect_lt(length(fit$lambda), 100L)
      expect_identical(total, 100, label = paste(engine, trace))
      expect_length(out, if (trace) length(fit$lambda) else 0L)
    }
  }
  # two responses with Omega estimated, and a given sequence
  expect_identical(steps(qm_mvreg(x, cbind(y, x[, 3] + stats::rnorm(60)), nlambda = 7)), 7)
  expect_identical(steps(qm_mvreg(x, y, lambda = c(1, 0.5, 0.1))), 3)
})

test_that("a level that stops at maxit is reported and warned about once", {
  d <- sim_data()
  expect_warning(fit <- qm_mvreg(d$x, d$y, d$omega, nlambda = 5, thresh = 1e-14, maxit = 1),
                 "did not converge within maxit = 1")
  expect_false(all(fit$converged))
  warnings <- 0
  withCallingHandlers(qm_mvreg(d$x, d$y, d$omega, nlambda = 5, thresh = 1e-14, maxit = 1),
                      warning = function(w) {
                        warnings <<- warnings + 1
                        invokeRestart("muffleWarning")
                      })
  expect_identical(warnings, 1)
})

test_that("an alternation that runs out of rounds says so, once, and not as maxit", {
  d <- sim_data(n = 80, K = 3, seed = 5)
  messages <- character()
  fit <- withCallingHandlers(qm_mvreg(d$x, d$y, nlambda = 8, thresh = 1e-12, omega_maxit = 1),
                             warning = function(w) {
                               messages <<- c(messages, conditionMessage(w))
                               invokeRestart("muffleWarning")
                             })
  bad <- which(fit$round_limit)
  expect_gt(length(bad), 0L)
  expect_identical(messages, sprintf(
    paste0("%d of %d levels did not converge within omega_maxit = 1 rounds of the B and Omega ",
           "steps (the first at lambda = %.4g, level %d); increase 'omega_maxit'"),
    length(bad), length(fit$lambda), fit$lambda[bad[1L]], bad[1L]))
  expect_true(all(fit$alternations[bad] == 1L))
  expect_identical(fit$converged, fit$engine_converged & !fit$round_limit)
  # with rounds enough, the same levels converge without a warning
  expect_silent(fit <- qm_mvreg(d$x, d$y, nlambda = 8, thresh = 1e-12))
  expect_true(all(fit$converged) && !any(fit$round_limit))
})

test_that("data of extreme size give the fit of moderate data, rescaled", {
  # Beyond about 1e154 or below 1e-154 squares overflow or underflow; fitted
  # in units of their own, such data give the moderate fit in their units:
  # y times s scales B, a0 and lambda by s; a column of x times s divides its
  # coefficients by s (and, unstandardised, multiplies lambda by s).
  d <- sim_data(n = 50, p = 6, K = 2)
  y1 <- d$y[, 1]
  ref <- qm_mvreg(d$x, y1)
  for (s in c(1e200, 1e-200, 1e300, 1e-300)) {
    fit <- qm_mvreg(d$x, y1 * s)
    expect_identical(length(fit$lambda), length(ref$lambda))
    expect_equal(fit$lambda, ref$lambda * s, tolerance = 1e-12, info = s)
    expect_equal(beta_array(fit), beta_array(ref) * s, tolerance = 1e-10, info = s)
    expect_equal(fit$a0, ref$a0 * s, tolerance = 1e-10, info = s)
    expect_equal(fit$dev_ratio, ref$dev_ratio, tolerance = 1e-12, info = s)
    expect_true(all(fit$converged))
  }
  # and trace shows the levels in the data's units
  out <- capture.output(fit <- qm_mvreg(d$x, y1 * 1e200, nlambda = 3, trace = TRUE))
  expect_equal(as.numeric(sub("^.*lambda = ([^,]+),.*$", "\\1", out)), fit$lambda, tolerance = 1e-3)
  for (case in list(list(s = 1e300, engine = "fast", std = TRUE),
                    list(s = 1e-300, engine = "fast", std = FALSE),
                    list(s = 1e300, engine = "exact", std = FALSE),
                    list(s = 1e-300, engine = "exact", std = TRUE))) {
    info <- paste(case, collapse = " ")
    base <- qm_mvreg(d$x, y1, standardize = case$std, engine = case$engine, nlambda = 20)
    # standardised, some columns in other units; else all of them
    unit <- if (case$std) c(1, rep(case$s, 3), 1, 1) else rep(case$s, 6)
    fit <- qm_mvreg(d$x * rep(unit, each = nrow(d$x)), y1, standardize = case$std,
                    engine = case$engine, nlambda = 20)
    expect_equal(fit$lambda, base$lambda * if (case$std) 1 else case$s, tolerance = 1e-12,
                 info = info)
    expect_equal(beta_array(fit) * unit, beta_array(base), tolerance = 1e-10, info = info)
    expect_equal(fit$a0, base$a0, tolerance = 1e-10, info = info)
    expect_equal(fit$dev_ratio, base$dev_ratio, tolerance = 1e-12, info = info)
  }
  # a known omega of any size weighs the loss, and lambda with it
  known <- qm_mvreg(d$x, d$y, d$omega, nlambda = 10)
  tiny <- qm_mvreg(d$x, d$y, d$omega * 1e-250, lambda = known$lambda * 1e-250)
  expect_equal(beta_array(tiny), beta_array(known), tolerance = 1e-10)
  expect_equal(tiny$dev_ratio, known$dev_ratio, tolerance = 1e-12)
  one <- qm_mvreg(d$x, y1, 1e-250, lambda = ref$lambda[1:5] * 1e-250)
  expect_equal(c(one$omega), 1e-250)
  expect_equal(beta_array(one), beta_array(ref)[, , 1:5, drop = FALSE], tolerance = 1e-10)
  # responses standardised from a size beyond the moderate range: their
  # unit goes into their scales once
  for (omega in list(d$omega, NULL)) {
    moderate <- qm_mvreg(d$x, d$y, omega, nlambda = 10)
    big <- qm_mvreg(d$x, d$y * 1e50, if (!is.null(omega)) omega * 1e-100, lambda = moderate$lambda)
    expect_equal(beta_array(big), beta_array(moderate) * 1e50, tolerance = 1e-6)
    expect_equal(big$a0, moderate$a0 * 1e50, tolerance = 1e-6)
    expect_equal(big$omega, moderate$omega * 1e-100, tolerance = 1e-6)
  }
  # an estimated Omega, in units of 1 / y^2, as far as numbers reach: within
  # the fit's own tolerance of the moderate fit (the alternation does not
  # round alike in any two units)
  est <- qm_mvreg(d$x, d$y, nlambda = 10, standardize_response = FALSE)
  big <- qm_mvreg(d$x, d$y * 2^300, lambda = est$lambda / 2^300, standardize_response = FALSE)
  expect_equal(beta_array(big), beta_array(est) * 2^300, tolerance = 1e-4)
  expect_equal(big$omega * 2^600, est$omega, tolerance = 1e-4)
  expect_equal(big$objective - 2 * 300 * log(2) / big$covariance_scale, est$objective,
               tolerance = 1e-6)
  expect_error(qm_mvreg(d$x, d$y * 1e200),
               "'y' must lie within about 1e-150 and 1e150 in size for Omega to be estimated",
               fixed = TRUE)
})

test_that("responses of far apart sizes are fitted each in its own unit", {
  # Each response in [1e-150, 1e150] but the responses 1e160 or 1e200 apart:
  # the fit is the moderate data's, each response's coefficients, intercept
  # and row of Omega in its own units.
  d <- sim_data(n = 50, p = 6, K = 3)
  for (size in c(1e80, 1e100)) {
    u <- c(size, 1 / size, 1)
    y <- d$y * rep(u, each = nrow(d$y))
    info <- format(size)
    # a known diagonal omega separates the responses: each is its own lasso
    # at the same levels (unstandardised), or at lambda / sd (standardised)
    for (std in c(FALSE, TRUE)) {
      fit <- qm_mvreg(d$x, y, omega = diag(3), nlambda = 10, standardize_response = std)
      expect_true(all(is.finite(fit$dev_ratio)) && all(is.finite(fit$null_loss)), info = info)
      for (k in 1:3) {
        one <- qm_mvreg(d$x, y[, k], lambda = fit$lambda / fit$y_scale[k])
        expect_equal(as.matrix(fit$beta[[k]]), as.matrix(one$beta), tolerance = 1e-6,
                     ignore_attr = TRUE, info = paste(info, std, k))
      }
    }
    # Omega estimated, standardised: the moderate fit, scaled back
    ref <- qm_mvreg(d$x, d$y, nlambda = 10)
    fit <- qm_mvreg(d$x, y, nlambda = 10)
    expect_equal(fit$lambda, ref$lambda, tolerance = 1e-10, info = info)
    expect_equal(beta_array(fit), beta_array(ref) * rep(u, each = 6), tolerance = 1e-6, info = info)
    expect_equal(fit$omega, ref$omega / as.vector(outer(u, u)), tolerance = 1e-6, info = info)
    # unstandardised, a response's penalty is in its own units: the moderate
    # fit with penalty factors u (which average to mean(u)), scaled back
    fit <- qm_mvreg(d$x, y, nlambda = 10, standardize_response = FALSE)
    expect_true(all(is.finite(fit$dev_ratio)) && all(is.finite(fit$omega)), info = info)
    ref <- qm_mvreg(d$x, d$y, lambda = fit$lambda * mean(u), standardize_response = FALSE,
                    penalty_factor = matrix(u, 6, 3, byrow = TRUE))
    expect_equal(beta_array(fit), beta_array(ref) * rep(u, each = 6), tolerance = 1e-5,
                 ignore_attr = TRUE, info = info)
    expect_equal(fit$omega, ref$omega / as.vector(outer(u, u)), tolerance = 1e-5,
                 ignore_attr = TRUE, info = info)
    expect_equal(fit$dev_ratio, ref$dev_ratio, tolerance = 1e-6, info = info)
  }
  # the exact routine, whose tolerance is absolute, takes responses whose
  # weights in the loss are within double's range of each other, and
  # refuses the others by name
  u <- c(1e40, 1e-40, 1)
  y <- d$y * rep(u, each = nrow(d$y))
  fit <- qm_mvreg(d$x, y, omega = diag(3), nlambda = 8, standardize_response = FALSE,
                  engine = "exact")
  for (k in 1:3) {
    one <- qm_mvreg(d$x, y[, k], lambda = fit$lambda, engine = "exact")
    expect_equal(as.matrix(fit$beta[[k]]), as.matrix(one$beta), tolerance = 1e-8,
                 ignore_attr = TRUE, info = k)
  }
  expect_error(qm_mvreg(d$x, d$y * rep(c(1e100, 1e-100, 1), each = nrow(d$y)), omega = diag(3),
                        engine = "exact"),
               "'engine' = \"exact\" needs the responses' weights in the loss", fixed = TRUE)
})

test_that("a given lambda is returned as given, whatever the units it is fitted in", {
  d <- sim_data(n = 40, p = 5, K = 2)
  cases <- list(list(omega = 1e-200, lambda = c(1e300, 1)),
                list(omega = 1e200, lambda = c(1e-300, 1e-310)))
  for (case in cases) {
    fit <- qm_mvreg(d$x, d$y, d$omega * case$omega, lambda = case$lambda)
    expect_identical(fit$lambda, case$lambda)
    # the same problem in moderate units: omega and lambda divided alike
    ref <- qm_mvreg(d$x, d$y, d$omega, lambda = pmin(case$lambda / case$omega, 1e300))
    expect_equal(beta_array(fit), beta_array(ref), tolerance = 1e-8, ignore_attr = TRUE)
    pred <- predict(fit, d$x[1:2, ], s = mean(case$lambda))
    expect_true(all(is.finite(pred)))
  }
})

test_that("the alternation's B steps continue from the last B, costing a few passes a round", {
  # After each Omega step the B step starts from the B it left: it costs a
  # few passes (a sweep of the working set, a few of the non-zero
  # coefficients), where a B step from zero would cost as much as fitting the
  # level afresh. The reference is the path at a known omega, the estimate's
  # last, at the same levels.
  for (seed in 1:2) {
    set.seed(seed)
    n <- 100
    p <- 20
    K <- 3
    x <- matrix(stats::rnorm(n * p), n, p)
    B <- matrix(0, p, K)
    B[1:4, ] <- stats::rnorm(12)
    y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(0.6^abs(outer(1:K, 1:K, "-")))
    fit <- qm_mvreg(x, y, nlambda = 20)
    known <- qm_mvreg(x, y, omega = fit$omega[, , length(fit$lambda)], lambda = fit$lambda)
    expect_lte(sum(fit$niter), sum(known$niter) + 4 * sum(fit$alternations))
  }
})

test_that("each response's sparse coefficients and their scaling are Matrix's, slot for slot", {
  # levels with no non-zero, a response never in use, rows past dropped columns
  set.seed(3)
  pk <- 4L; K <- 3L; L <- 5L
  beta <- matrix(rnorm(pk * K * L) * (runif(pk * K * L) < 0.4), pk, K * L)
  beta[, 1:K] <- 0
  beta[, seq(2L, by = K, length.out = L)] <- 0
  for (keep in list(rep(TRUE, pk), c(TRUE, FALSE, TRUE, TRUE, FALSE, TRUE))) {
    p <- length(keep)
    names <- list(paste0("v", seq_len(p)), paste0("s", seq_len(L) - 1L))
    path <- Quillmere:::levels_by_response(beta, keep, K, names)
    full <- matrix(0, p, K * L)
    full[keep, ] <- beta
    all_levels <- methods::as(full, "CsparseMatrix")
    for (k in seq_len(K)) {
      b <- all_levels[, seq(k, by = K, length.out = L), drop = FALSE]
      b@Dimnames <- names
      expect_identical(path$beta[[k]], b)
      expect_true(methods::validObject(path$beta[[k]]))
    }
  }
  # scaled rows and responses, as Matrix's products with diagonal matrices
  sparse <- methods::as(beta, "CsparseMatrix")
  rows <- runif(pk) + 0.5
  responses <- runif(K) + 0.5
  expect_identical(Quillmere:::beta_scaled(sparse, rows = rows),
                   Matrix::Diagonal(x = rows) %*% sparse)
  expect_identical(Quillmere:::beta_scaled(sparse, responses = responses),
                   sparse %*% Matrix::Diagonal(x = rep_len(responses, K * L)))
})

test_that("constant columns get zero coefficients, as glmnet's", {
  d <- sim_data(K = 2)
  x <- cbind(d$x[, 1:3], 7, d$x[, 4:5])
  fit <- qm_mvreg(x, d$y, d$omega, nlambda = 6)
  expect_true(all(beta_array(fit)[4, , ] == 0))
  without <- qm_mvreg(x[, -4], d$y, d$omega, nlambda = 6)
  expect_equal(unname(beta_array(fit)[-4, , ]), unname(beta_array(without)), tolerance = 1e-10)
  # a square first level of the exact routine, all zero, as dense levels
  # come from it
  one <- qm_mvreg(x[, 2:4], d$y, d$omega, nlambda = 1, engine = "exact")
  expect_identical(dim(beta_array(one)), c(3L, 2L, 1L))
  expect_true(all(beta_array(one) == 0))
  # a penalty on the constant column alone leaves nothing to penalise
  expect_error(qm_mvreg(x, d$y, d$omega, penalty_factor = c(0, 0, 0, 1, 0, 0)),
               "'penalty_factor' must be positive for a column of 'x' that is not constant",
               fixed = TRUE)
})

test_that("every refused argument is named", {
  d <- sim_data(n = 20, p = 4, K = 2)
  x_na <- d$x
  x_na[3, 2] <- NA
  y_inf <- d$y
  y_inf[c(2, 5), 1] <- Inf
  y_inf[1, 2] <- NA
  flat <- d$y
  flat[, 2] <- 4
  # weights whose positive part is too little to fit
  few <- c(rep(0, 17), 1, 2, 1)
  flat_few <- replace(d$y, cbind(18:20, 2), 4)
  flat_x <- d$x
  flat_x[18:20, ] <- 0.5
  cases <- list(
    list(x = as.data.frame(d$x), "'x' must be a numeric matrix, not a data frame"),
    list(x = "a", "'x' must be a numeric matrix"),
    list(x = d$x[1, , drop = FALSE], y = d$y[1, , drop = FALSE], "'x' must have at least 2 rows"),
    list(x = x_na, "'x' must hold finite numbers only: column 2"),
    list(x = matrix(1, 20, 4), "'x' must have a column whose values are not all equal"),
    list(y = d$y[-1, ], "'y' must have as many rows as 'x': nrow(x) = 20 but nrow(y) = 19"),
    list(y = y_inf, paste0("'y' must hold finite numbers only: y[1, 2] is NA (3 values are not ",
                           "finite, in 3 rows); leave those rows out")),
    list(y = replace(d$y[, 1], 7, NaN),
         "'y' must hold finite numbers only: y[7] is NaN (1 value is not finite, in 1 row)"),
    list(y = flat, "'y' must not be constant: column 2"),
    list(y = letters[1:20], "'y' must be a numeric vector or matrix"),
    list(omega = diag(3), "'omega' must be 2 x 2"),
    list(omega = matrix(c(1, 2, 2, 1), 2), "'omega' must be positive definite"),
    list(omega = matrix(c(1, 0.1, 0.2, 1), 2), "'omega' must be symmetric"),
    list(omega = matrix(c(1, NA, NA, 1), 2), "'omega' must hold finite numbers only"),
    list(omega = "a", "'omega' must be NULL or a numeric 2 x 2 matrix"),
    list(lambda = c(0.1, 0.2), "'lambda' must be non-increasing"),
    list(lambda = -1, "'lambda' must be a vector of finite numbers >= 0"),
    list(nlambda = 0, "'nlambda' must be a positive whole number"),
    list(lambda_min_ratio = 0, "'lambda_min_ratio' must be a finite number in (0, 1]"),
    list(penalty_factor = c(1, -1, 1, 1), "'penalty_factor' must be finite numbers >= 0"),
    list(penalty_factor = c(1, 1), "'penalty_factor' must be finite numbers >= 0"),
    list(penalty_factor = 0, "'penalty_factor' must have a positive entry"),
    list(alpha = 1.5, "'alpha' must be a finite number in [0, 1]"),
    list(alpha = NA, "'alpha' must be a finite number in [0, 1]"),
    list(alpha = c(0.5, 1), "'alpha' must be a finite number in [0, 1]"),
    list(alpha = 0.5, engine = "exact", "'alpha' < 1 needs 'engine' = \"fast\""),
    list(intercept = NA, "'intercept' must be TRUE or FALSE"),
    list(standardize = "yes", "'standardize' must be TRUE or FALSE"),
    list(omega = NULL, lambda_omega = -0.1, "'lambda_omega' must be a number >= 0"),
    list(lambda_omega = 0.1, "'lambda_omega' applies only when 'omega' is estimated"),
    list(thresh = 0, "'thresh' must be a finite number > 0"),
    list(maxit = 1.5, "'maxit' must be a positive whole number"),
    list(omega_maxit = 0, "'omega_maxit' must be a positive whole number"),
    list(engine = "slow", "'engine' must be one of \"fast\", \"exact\""),
    list(mode = "other", "'mode' must be one of \"auto\", \"covariance\", \"residual\""),
    list(trace = 1, "'trace' must be TRUE or FALSE"),
    list(weights = c(rep(0, 19), 1),
         "'weights' must be positive for at least 2 rows of 'x', not 1"),
    list(weights = few, x = flat_x,
         "'weights' leave no column of 'x' that varies: over the 3 rows"),
    list(weights = few, x = replace(flat_x, cbind(19, 2), NaN),
         "'x' must hold finite numbers only: column 2"),
    list(weights = few, y = flat_few,
         paste0("'weights' leave a response without variation: over the 3 rows of positive ",
                "weight, 'y' must not be constant: column 2")),
    list(lamda = 1, "unused argument: lamda")
  )
  good <- list(x = d$x, y = d$y, omega = d$omega, nlambda = 3)
  for (case in cases) {
    args <- utils::modifyList(good, case[-length(case)])
    err <- tryCatch(do.call(qm_mvreg, args), error = identity)
    expect_s3_class(err, "error")
    expect_true(grepl(case[[length(case)]], conditionMessage(err), fixed = TRUE),
                info = paste(case[[length(case)]], "|", conditionMessage(err)))
  }
  fit <- qm_mvreg(d$x, d$y, d$omega, nlambda = 3)
  expect_error(coef(fit, s = -1), "'s' must be NULL or a vector of finite penalties >= 0")
  expect_error(predict(fit, d$x[, 1:2], s = 0.1), "'newx' must have 4 columns")
  expect_error(predict(fit, d$x, type = "class"), "'type' must be one of")
  expect_error(predict(fit, as.data.frame(d$x), s = 0.1),
               "'newx' must be a numeric matrix or a sparse matrix")
  expect_error(predict(fit, Matrix::Matrix(d$x[, 1:2], sparse = TRUE), s = 0.1),
               "'newx' must have 4 columns")
  x_inf <- d$x
  x_inf[2, 2] <- Inf
  for (nx in list(x_inf, Matrix::Matrix(x_inf, sparse = TRUE))) {
    expect_error(predict(fit, nx, s = 0.1), "'newx' must hold finite numbers only")
  }
  expect_error(coef(fit, s = 0.1, exact = TRUE), "'exact' = TRUE is not available")
  for (f in list(fitted, residuals)) {
    expect_error(f(fit, s = 0.1, exact = TRUE), "unused argument: exact")
  }
  expect_error(predict(fit, d$x, s = 0.1, exact = FALSE, foo = 3), "unused argument: foo")
  expect_error(plot(fit, xvar = "dev.ratio"), "'xvar' must be one of")
})

test_that("the settings check takes qm_mvreg()'s arguments and defaults, on which the CV's fits rely", {  # nolint: line_length_linter.
  s <- as.list(formals(Quillmere:::mvreg_settings))
  expect_identical(s[names(s) != ".call"], as.list(formals(Quillmere:::qm_mvreg.default)))
})
