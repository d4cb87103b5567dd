# The elastic net (alpha < 1): the ridge closed form, the optimality
# conditions and the objective at every level, the lasso left as it was at
# alpha = 1, glmnet's path.
#
# The scaling, as glmnet's gaussian family has it: the fit minimises
#   (1/(2n)) tr(E Omega t(E)) + lambda * sum(alpha * w * |B| + (1 - alpha) / 2 * v * B^2)
# over the coefficients B of the centred x, with w[k, j] = pf[k, j] * sd_k
# (sd_k the predictor's 1/n standard deviation with standardize = TRUE,
# else 1) and v[k, j] = pf[k, j] * sd_k^2 / s_j, s_j the 1/n standard
# deviation of response j as fitted (in units of its own standard deviation
# with standardize_response = TRUE and several responses, so s_j = 1 there).
# Setting the gradient to zero at alpha = 0, for one response,
#   B = (t(xc) xc + n lambda V)^-1 t(xc) yc,  V = diag(v),
# and for several, vec(B) = (Omega %x% t(xc) xc / n + lambda diag(vec(v)))^-1
# vec(t(xc) yc Omega / n).

en_data <- function(n = 60, p = 8, K = 1, seed = 11) {
  set.seed(seed)
  mix <- diag(p) + matrix(stats::runif(p * p, -0.3, 0.5), p)
  x <- (matrix(stats::rnorm(n * p), n, p) %*% mix) * rep(seq(0.5, 3, length.out = p), each = n) + 1
  B <- matrix(0, p, K)
  B[1, ] <- 1.5
  B[2, 1] <- -1
  B[3, K] <- 0.8
  sigma <- 0.5^abs(outer(1:K, 1:K, "-"))
  y <- x %*% B + 3 * matrix(stats::rnorm(n * K), n, K) %*% chol(sigma) + 2
  list(x = x, y = if (K == 1) drop(y) else y, omega = solve(sigma))
}

# The fit's problem in the units the engine fits it in (responses over
# y_scale, coefficients likewise, Omega times y_scale y_scale'), at level l:
# the gradient G of the loss part, the lasso and ridge weights, and the
# objective's value.
en_level <- function(fit, x, y, alpha, l, omega = fit$omega, scale = 1) {
  n <- nrow(x)
  y <- as.matrix(y)
  p <- ncol(x)
  sigma <- fit$y_scale
  xc <- scale(x, scale = FALSE)
  yc <- sweep(scale(y, scale = FALSE), 2, sigma, "/")
  B <- sweep(matrix(beta_array(fit)[, , l], p), 2, sigma, "/")
  om <- if (length(dim(omega)) == 3L) omega[, , l] else as.matrix(omega)
  om <- om * outer(sigma, sigma)
  E <- yc - xc %*% B
  G <- crossprod(xc, E) %*% om / n
  s <- sqrt(colMeans(yc^2))
  w <- fit$penalty_factor * fit$x_scale
  v <- sweep(fit$penalty_factor * fit$x_scale^2, 2, s, "/")
  lam <- fit$lambda[l] * scale
  value <- sum((E %*% om) * E) / (2 * n) + lam * sum(alpha * w * abs(B) + (1 - alpha) / 2 * v * B^2)
  list(B = B, G = G, l1 = lam * alpha * w, l2 = lam * (1 - alpha) * v, E = E, om = om,
       value = value, scale = max(abs(crossprod(xc, yc) %*% om)) / n)
}

# The elastic net's optimality conditions at level l: G - l2 B = l1 sign(B)
# where B != 0, |G| <= l1 where B = 0; the largest violation relative to
# the size of the gradient at zero.
en_violation <- function(fit, x, y, alpha, l, omega = fit$omega, scale = 1) {
  e <- en_level(fit, x, y, alpha, l, omega, scale)
  nz <- e$B != 0
  v <- ifelse(nz, abs(e$G - e$l2 * e$B - e$l1 * sign(e$B)), pmax(abs(e$G) - e$l1, 0))
  max(v) / e$scale
}

test_that("alpha = 0 is the ridge closed form in glmnet's scaling", {
  set.seed(4)
  n <- 40
  q <- qr.Q(qr(cbind(1, matrix(stats::rnorm(n * 5), n, 5))))[, -1]
  x <- q * sqrt(n)  # centred, t(x) x / n = I
  y <- drop(x %*% c(2, -1, 0.5, 0, 0.1)) + stats::rnorm(n)
  pf <- c(1, 0, 2, 1, 0.5)
  lam <- c(0.8, 0.2, 0.05)
  fit <- qm_mvreg(x, y, lambda = lam, alpha = 0, penalty_factor = pf, standardize = FALSE,
                  thresh = 1e-14)
  # orthonormal: each coefficient its own, shrunk by 1 + lambda v
  z <- drop(crossprod(x, y - mean(y))) / n
  v <- pf * 5 / sum(pf) / sqrt(mean((y - mean(y))^2))
  for (l in seq_along(lam)) {
    expect_equal(unname(beta_array(fit)[, 1, l]), z / (1 + lam[l] * v), tolerance = 1e-10)
  }
  # general designs, one and two responses, a known Omega, both modes
  ridge_closed <- function(fit, x, y, omega, l) {
    n <- nrow(x)
    y <- as.matrix(y)
    xc <- scale(x, scale = FALSE)
    yc <- scale(y, scale = FALSE)
    s <- sqrt(colMeans(yc^2))
    v <- sweep(fit$penalty_factor * fit$x_scale^2, 2, s, "/")
    A <- kronecker(omega, crossprod(xc) / n) + diag(fit$lambda[l] * as.vector(v), length(v))
    matrix(solve(A, as.vector(crossprod(xc, yc) %*% omega / n)), ncol(x))
  }
  cases <- list(list(K = 1, mode = "covariance"), list(K = 1, mode = "residual"),
                list(K = 2, mode = "covariance"), list(K = 2, mode = "residual"))
  for (case in cases) {
    d <- en_data(K = case$K)
    om <- if (case$K == 1) 1 else d$omega
    fit <- qm_mvreg(d$x, d$y, om, lambda = c(2, 0.5, 0.1), alpha = 0,
                    penalty_factor = c(0, 1, 2, 1, 1, 0.5, 1, 1), standardize_response = FALSE,
                    mode = case$mode, thresh = 1e-18)
    # (a level stops on the decrease of the objective by a step, which
    # leaves the coefficients accurate to about its square root)
    for (l in 1:3) {
      expect_equal(matrix(beta_array(fit)[, , l], 8), ridge_closed(fit, d$x, d$y, as.matrix(om), l),
                   tolerance = 1e-7, ignore_attr = TRUE, info = paste(case, collapse = " "))
    }
  }
})

test_that("the default path starts at the lasso's largest level over max(alpha, 0.001)", {
  d <- en_data()
  top <- qm_mvreg(d$x, d$y, nlambda = 3)$lambda[1]
  quarter <- qm_mvreg(d$x, d$y, alpha = 0.25, nlambda = 10)
  expect_equal(quarter$lambda[1], 4 * top, tolerance = 1e-12)
  expect_true(all(beta_array(quarter)[, , 1] == 0))
  expect_true(any(beta_array(quarter)[, , 2] != 0))
  expect_equal(quarter$lambda / quarter$lambda[1],
               1e-4^seq(0, 1, length.out = 10)[seq_along(quarter$lambda)],
               tolerance = 1e-12)
  # below the floor no level holds every coefficient at zero: the first is
  # the ridge fit at its level
  ridge <- qm_mvreg(d$x, d$y, alpha = 0, nlambda = 5)
  expect_equal(ridge$lambda[1], 1000 * top, tolerance = 1e-12)
  expect_true(all(beta_array(ridge)[, , 1] != 0))
  expect_lt(en_violation(ridge, d$x, d$y, 0, 1), 1e-7)
})

test_that("every level meets the elastic net's optimality conditions, its objective the reported one", {  # nolint: line_length_linter.
  known <- en_data(K = 3)
  one <- en_data(K = 1, seed = 3)
  cases <- list(
    list(d = one, omega = 1, alpha = 0.5, mode = "covariance"),
    list(d = one, omega = 1, alpha = 0.05, mode = "residual"),
    list(d = known, omega = known$omega, alpha = 0.3, mode = "covariance"),
    list(d = known, omega = known$omega, alpha = 0.7, mode = "residual", sr = FALSE,
         pf = c(0, rep(1, 7))),
    list(d = known, omega = NULL, alpha = 0.5, mode = "covariance"),
    list(d = known, omega = NULL, alpha = 0.2, mode = "residual", pf = c(0, rep(1, 7)))
  )
  for (case in cases) {
    info <- sprintf("alpha = %g, %s, %s", case$alpha, case$mode,
                    if (is.null(case$omega)) "estimated Omega" else "known Omega")
    fit <- qm_mvreg(case$d$x, case$d$y, case$omega, alpha = case$alpha, nlambda = 20,
                    mode = case$mode, thresh = 1e-16,
                    penalty_factor = if (is.null(case$pf)) 1 else case$pf,
                    standardize_response = !identical(case$sr, FALSE))
    expect_true(all(fit$converged), info = info)
    L <- length(fit$lambda)
    # with Omega estimated a level's penalty is lambda times its penalty_scale
    scale <- if (is.null(case$omega)) fit$penalty_scale else rep(1, L)
    v <- vapply(seq_len(L), function(l) {
      en_violation(fit, case$d$x, case$d$y, case$alpha, l, scale = scale[l])
    }, 0)
    expect_lt(max(v), if (is.null(case$omega)) 1e-5 else 1e-7, label = info)
    if (!is.null(case$omega)) {
      value <- vapply(seq_len(L),
                      function(l) en_level(fit, case$d$x, case$d$y, case$alpha, l)$value, 0)
      expect_equal(fit$objective, value, tolerance = 1e-10, info = info)
    } else {
      # the joint objective with Omega at its best multiple: L, the B part
      # above at the level's multiple plus sum rho |Omega_jk| / (2 c), gives
      # (K (1 + log(2 c L / K)) - log det Omega) / (2 c); rho from the
      # previous level's residual standard deviations, on the scale c S_E
      n <- nrow(case$d$x)
      K <- ncol(case$d$y)
      for (l in 2:L) {
        e <- en_level(fit, case$d$x, case$d$y, case$alpha, l, scale = scale[l])
        e0 <- en_level(fit, case$d$x, case$d$y, case$alpha, l - 1L)
        c0 <- fit$covariance_scale[l]
        sd0 <- sqrt(c0 * colSums(e0$E^2) / n)
        rho <- fit$lambda_omega * outer(sd0, sd0)
        diag(rho) <- 0
        best <- e$value + sum(rho * abs(e$om)) / (2 * c0)
        joint <- (K * (1 + log(2 * c0 * best / K)) - determinant(e$om)$modulus) / (2 * c0)
        expect_equal(fit$objective[l], as.numeric(joint), tolerance = 1e-10,
                     info = paste(info, "level", l))
      }
    }
  }
})

test_that("at alpha = 1 the ridge weights take no part, to the bit", {
  # with alpha = 1 the fit passes no ridge weights; any it were given must
  # change nothing, in either mode, with Omega known or estimated
  engine_data <- Quillmere:::engine_data
  d <- en_data(K = 2)
  x <- scale(d$x, scale = FALSE)
  y <- scale(d$y, scale = FALSE)
  pen <- matrix(stats::runif(16, 0.5, 2), 8, 2)
  junk <- matrix(stats::runif(16, 1, 100), 8, 2)
  lambda <- c(1, 0.3, 0.1, 0.01)
  settings <- list(thresh = 1e-9, maxit = 10000L, omega_maxit = 100L, alpha = 1, penalty = pen)
  for (mode in c("covariance", "residual")) {
    known <- lapply(list(NULL, junk), function(r) {
      Quillmere:::run_engine(engine_data(x, y, mode), d$omega, lambda, pen, thresh = 1e-9,
                              alpha = 1, ridge = r)
    })
    expect_identical(known[[1]], known[[2]], info = mode)
    joint <- lapply(list(NULL, junk), function(r) {
      res <- Quillmere:::engine_joint(engine_data(x, y, mode),
                                      Quillmere:::joint_problem(settings, d$omega, lambda, 0.1,
                                                                ridge = r),
                                      Quillmere:::joint_control(settings, mode, early = FALSE))
      res$cache <- NULL
      res
    })
    expect_identical(joint[[1]], joint[[2]], info = mode)
    # and a ridge part that does count moves the fit
    half <- Quillmere:::run_engine(engine_data(x, y, mode), d$omega, lambda, pen, thresh = 1e-9,
                                    alpha = 0.5, ridge = junk)
    expect_false(isTRUE(all.equal(half$beta, known[[1]]$beta)))
  }
})

test_that("one response at alpha < 1 gives glmnet's path and cross-validation", {
  testthat::skip_if_not_installed("glmnet")
  d <- en_data(n = 80, p = 15, seed = 8)
  cases <- list(list(alpha = 0.5),
                list(alpha = 0.5, intercept = FALSE, penalty_factor = c(0, 2, rep(1, 13))),
                list(alpha = 0.2, standardize = FALSE))
  for (case in cases) {
    args <- utils::modifyList(list(intercept = TRUE, standardize = TRUE, penalty_factor = 1), case)
    fit <- qm_mvreg(d$x, d$y, alpha = args$alpha, intercept = args$intercept,
                    standardize = args$standardize, penalty_factor = args$penalty_factor,
                    thresh = 1e-14)
    ref <- glmnet::glmnet(d$x, d$y, alpha = args$alpha, intercept = args$intercept,
                          standardize = args$standardize,
                          penalty.factor = rep_len(args$penalty_factor, 15), thresh = 1e-14)
    info <- paste(names(case), case, collapse = ", ")
    expect_identical(length(fit$lambda), length(ref$lambda), info = info)
    expect_equal(fit$lambda, ref$lambda, tolerance = 1e-10, info = info)
    # both meet the conditions to about 1e-7 of the gradient's size
    expect_equal(unname(beta_array(fit)[, 1, ]), unname(as.matrix(ref$beta)),
                 tolerance = 1e-5, info = info)
    expect_equal(unname(fit$a0[1, ]), unname(ref$a0), tolerance = 1e-5, info = info)
    # the deviance ratio moves at first order along the objective's nearly
    # flat directions, where the objective moves at second order
    expect_equal(fit$dev_ratio, ref$dev.ratio, tolerance = 1e-6, info = info)
  }
  # cross-validation fits the same path, and every fold at alpha
  foldid <- rep_len(1:5, 80)
  cv <- qm_cv_mvreg(d$x, d$y, alpha = 0.5, foldid = foldid, thresh = 1e-14)
  ref <- glmnet::cv.glmnet(d$x, d$y, alpha = 0.5, foldid = foldid, thresh = 1e-14)
  expect_equal(cv$lambda, ref$lambda, tolerance = 1e-10)
  expect_equal(cv$fit$beta, qm_mvreg(d$x, d$y, alpha = 0.5, thresh = 1e-14)$beta)
  sq <- sapply(1:5, function(k) {
    fold <- qm_mvreg(d$x[foldid != k, ], d$y[foldid != k], alpha = 0.5, lambda = cv$lambda,
                     thresh = 1e-14)
    colSums((d$y[foldid == k] - predict(fold, d$x[foldid == k, ]))^2)
  })
  expect_equal(cv$cvm, unname(rowSums(sq)) / 80, tolerance = 1e-12)
  # (cv.glmnet's own errors differ from these by up to a few parts in 1e3
  # at some levels, as they do for the lasso)
  expect_equal(cv$cvm, ref$cvm, tolerance = 1e-2)
})
