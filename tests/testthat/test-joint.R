# The joint estimate of B and Omega: the optimality conditions of both
# blocks at every level, the units of the responses, degenerate data that
# must get an answer or a clear error within the iteration bounds, and
# interrupts.

joint_data <- function(n = 80, p = 10, K = 3, r = 0.6, seed = 5) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p) %*% diag(seq(0.5, 2, length.out = p)) + 1
  B <- matrix(0, p, K)
  B[1, ] <- 1
  B[2, 1] <- -1.5
  B[3, K] <- 0.8
  sigma <- r^abs(outer(1:K, 1:K, "-"))
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(sigma) + 3
  list(x = x, y = y)
}

# The largest violation of the conditions of both blocks at level l, each
# relative to its own scale, computed from the returned B and Omega alone:
#  B: t(xc) (yc - xc B) Omega / n = lambda s w sign(B) where B != 0, within
#     +-lambda s w where B = 0, s = (det Omega / det Omega_0)^(1/K) the
#     level's penalty_scale;
#  Omega: with S = c t(E) E / n at the level's B, W = solve(Omega):
#     diag(W) = diag(S); W - S = rho sign(Omega) off the diagonal where
#     Omega != 0, within +-rho where Omega = 0; rho = lambda_omega sd_j sd_k
#     and c = n / (n - df) from the previous level's B (its residual
#     standard deviations sd and its mean number df of non-zero
#     coefficients per response).
joint_violation <- function(fit, x, y, l) {
  n <- nrow(x)
  K <- ncol(y)
  xc <- scale(x, scale = FALSE)
  yc <- scale(y, scale = FALSE)
  B <- matrix(beta_array(fit)[, , l], ncol(x))
  om <- fit$omega[, , l]
  E <- yc - xc %*% B
  G <- crossprod(xc, E) %*% om / n
  # the penalty of the original-scale coefficients: the predictors' scales,
  # and the responses' when they were standardised
  w <- fit$lambda[l] * fit$penalty_scale[l] * fit$penalty_factor * fit$x_scale /
    rep(fit$y_scale, each = ncol(x))
  v_beta <- max(ifelse(B != 0, abs(G - w * sign(B)), pmax(abs(G) - w, 0))) / fit$lambda[1]
  B0 <- matrix(beta_array(fit)[, , l - 1L], ncol(x))
  E0 <- yc - xc %*% B0
  c0 <- n / max(1, n - sum(B0 != 0) / K)
  sd0 <- sqrt(c0 * colSums(E0^2) / n)
  rho <- fit$lambda_omega * outer(sd0, sd0)
  S <- fit$covariance_scale[l] * crossprod(E) / n
  D <- solve(om) - S
  off <- row(om) != col(om)
  v_omega <- max(abs(diag(D)),
                 ifelse(om != 0, abs(D - rho * sign(om)), pmax(abs(D) - rho, 0))[off]) /
    max(diag(S))
  c(B = v_beta, Omega = v_omega, scale = abs(fit$covariance_scale[l] - c0) / c0)
}

test_that("every level's pair meets both blocks' optimality conditions", {
  d <- joint_data()
  cases <- list(list(mode = "covariance", pf = 1), list(mode = "residual", pf = 1),
                list(mode = "covariance", pf = c(0, rep(1, 9))))
  for (case in cases) {
    fit <- qm_mvreg(d$x, d$y, nlambda = 15, thresh = 1e-12, mode = case$mode,
                    penalty_factor = case$pf)
    expect_true(fit$omega_estimated)
    expect_true(all(fit$converged))
    L <- length(fit$lambda)
    expect_identical(dim(fit$omega), c(3L, 3L, L))
    v <- vapply(2:L, function(l) joint_violation(fit, d$x, d$y, l), c(B = 0, Omega = 0, scale = 0))
    expect_lt(max(v["B", ]), 1e-5, label = case$mode)
    expect_lt(max(v["Omega", ]), 1e-5, label = case$mode)
    expect_lt(max(v["scale", ]), 1e-12, label = case$mode)
    expect_true(any(fit$alternations > 1))
    # the precision is sparse somewhere along the path, and symmetric
    expect_true(any(fit$omega == 0))
    expect_identical(fit$omega, aperm(fit$omega, c(2L, 1L, 3L)))
  }
  # p > n: the levels before Omega is held run their alternation to the end
  # too (an Omega step that converged in one sweep does not settle a level)
  set.seed(14)
  x <- matrix(stats::rnorm(50 * 100), 50, 100)
  y <- x[, 1:3] %*% matrix(stats::rnorm(6), 3, 2) +
    matrix(stats::rnorm(100), 50, 2) %*% chol(matrix(c(1, 0.5, 0.5, 1), 2))
  fit <- qm_mvreg(x, y, nlambda = 30, lambda_omega = 0.01, thresh = 1e-12)
  free <- setdiff(which(!fit$omega_held), 1L)
  expect_gt(length(free), 0L)
  v <- vapply(free, function(l) joint_violation(fit, x, y, l), c(B = 0, Omega = 0, scale = 0))
  expect_lt(max(v[c("B", "Omega"), ]), 1e-5)
})

test_that("rescaling a response changes only its coefficients, its intercept and its row of Omega", {  # nolint: line_length_linter.
  d <- joint_data(K = 4)
  s <- c(1e4, 1, 1e-4, 1)
  fit <- qm_mvreg(d$x, d$y, nlambda = 12, thresh = 1e-12)
  big <- qm_mvreg(d$x, d$y %*% diag(s), nlambda = 12, thresh = 1e-12)
  expect_equal(length(big$lambda), length(fit$lambda))
  expect_identical(beta_array(big) != 0, beta_array(fit) != 0)
  expect_identical(big$omega != 0, fit$omega != 0)
  L <- length(fit$lambda)
  for (l in seq_len(L)) {
    expect_equal(unname(beta_array(big)[, , l]), unname(beta_array(fit)[, , l] %*% diag(s)),
                 tolerance = 1e-4)
    expect_equal(unname(big$omega[, , l]), unname(diag(1 / s) %*% fit$omega[, , l] %*% diag(1 / s)),
                 tolerance = 1e-4)
  }
  expect_equal(unname(big$a0), unname(fit$a0 * s), tolerance = 1e-4)
  # one scale for all responses needs no standardisation: the loss in units
  # of Omega does not change, and the penalties follow the coefficients
  raw <- qm_mvreg(d$x, d$y, nlambda = 12, thresh = 1e-12, standardize_response = FALSE)
  raw_big <- qm_mvreg(d$x, 1000 * d$y, nlambda = 12, thresh = 1e-12, standardize_response = FALSE)
  expect_equal(raw_big$lambda, raw$lambda / 1000, tolerance = 1e-6)
  expect_equal(beta_array(raw_big), 1000 * beta_array(raw), tolerance = 1e-5)
  expect_identical(raw_big$omega != 0, raw$omega != 0)
  expect_equal(raw_big$omega * 1e6, raw$omega, tolerance = 1e-5)
})

test_that("the estimated path's first levels grow as the uncoupled path's do", {
  # correlated errors: the first coefficients' entry shrinks the residual
  # variances and Omega grows; the penalty follows Omega's scale, so the
  # models grow one coefficient at a time, never faster than the uncoupled
  # path's, and each level is still the optimum of the joint objective
  set.seed(1)
  n <- 120
  p <- 15
  K <- 3
  x <- matrix(stats::rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[sample(p * K, 12)] <- stats::rnorm(12)
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(matrix(0.7, K, K) + diag(0.3, K))
  est <- qm_mvreg(x, y, thresh = 1e-12)
  unc <- qm_mvreg(x, y, omega = diag(1 / apply(y, 2, var)), thresh = 1e-12)
  first <- 1:10
  expect_true(all(est$df[first] <= pmax(unc$df[first], 1)),
              label = paste(est$df[first], collapse = " "))
  expect_gt(est$df[10], 2)
  v <- vapply(first[-1], function(l) joint_violation(est, x, y, l), c(B = 0, Omega = 0, scale = 0))
  expect_lt(max(v[c("B", "Omega"), ]), 1e-5)
})

test_that("a default path with Omega estimated covers the range of a known-Omega path", {
  d <- joint_data(n = 100, p = 20, K = 4, r = 0.8)
  fit <- qm_mvreg(d$x, d$y)
  known <- qm_mvreg(d$x, d$y, omega = solve(0.8^abs(outer(1:4, 1:4, "-"))))
  # the data are far from saturated: the estimated path ends, as the known
  # one does, only where its fit stops changing (both paths' levels fall by
  # the same factor; glmnet's rule on the deviance ratio ended such paths
  # after a handful of levels, the ratio falling as Omega moved)
  expect_lt(max(fit$dev_ratio), 0.999)
  expect_gte(length(fit$lambda), 0.8 * length(known$lambda))
  dev <- fit$dev_ratio
  expect_lt(abs(dev[length(dev)] - dev[length(dev) - 1]), 1e-3 * dev[length(dev)])
})

test_that("p >= n gives a bounded Omega, no warnings, and stops at saturation", {
  set.seed(8)
  x <- matrix(stats::rnorm(30 * 60), 30, 60)
  y <- x[, 1:2] %*% matrix(c(1, 1, 1, -1), 2) + matrix(stats::rnorm(60), 30, 2)
  expect_silent(fit <- qm_mvreg(x, y))
  yc <- scale(y, scale = FALSE)
  s_y <- crossprod(yc) / 30
  # Omega in units of the responses' precision stays of the order of the
  # noise's: tr(s_y Omega) is K / (1 - R^2) for the right Omega
  scale_of_omega <- apply(fit$omega, 3, function(om) sum(s_y * om))
  expect_true(all(is.finite(fit$omega)))
  expect_lt(max(scale_of_omega), 100)
  expect_true(all(fit$covariance_scale >= 1))
})

test_that("the partial correlations of the errors are those of Omega, at the level asked for", {
  d <- joint_data(K = 3, r = 0.7)
  # a known Omega: the partial correlation of errors 1 and 2 given error 3
  # from the correlations, the textbook formula
  sigma <- matrix(c(1, 0.6, 0.3, 0.6, 1, 0.5, 0.3, 0.5, 1), 3)
  known <- qm_mvreg(d$x, d$y, omega = solve(sigma), nlambda = 5)
  pc <- qm_partial_cor(known)
  r <- sigma
  expect_equal(unclass(pc)[1, 2],
               (r[1, 2] - r[1, 3] * r[2, 3]) / sqrt((1 - r[1, 3]^2) * (1 - r[2, 3]^2)))
  expect_equal(diag(unclass(pc)), c(y1 = 1, y2 = 1, y3 = 1))
  expect_equal(unclass(pc), t(unclass(pc)))
  # an estimated Omega: each level's own, and a CV's at the level of the
  # response penalised least
  fit <- qm_mvreg(d$x, d$y, nlambda = 8)
  partial <- function(om) {
    out <- -om / sqrt(outer(diag(om), diag(om)))
    diag(out) <- 1
    out
  }
  L <- length(fit$lambda)
  for (l in c(2, L)) {
    expect_equal(unclass(qm_partial_cor(fit, s = fit$lambda[l])), partial(fit$omega[, , l]))
  }
  expect_equal(qm_partial_cor(fit), qm_partial_cor(fit, s = fit$lambda[L]))
  cv <- qm_cv_mvreg(d$x, d$y, nfolds = 3, nlambda = 8, lambda_omega = 0.05)
  expect_equal(unclass(qm_partial_cor(cv, s = "lambda_min")),
               partial(cv$fit$omega[, , max(cv$index["min", ])]))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(qm_partial_cor(cv)))
  expect_output(print(pc), "y3")
  expect_error(qm_partial_cor(fit, s = 0.5 * min(fit$lambda)),
               "'s' must be one of the fit's levels")
  expect_error(qm_partial_cor(cv, s = 0.1), "'s' must be \"lambda_1se\" or \"lambda_min\"")
  expect_error(qm_partial_cor(qm_mvreg(d$x, d$y[, 1], nlambda = 3)), "several responses")
  expect_error(qm_partial_cor(d$x), "'object' must be a fit")
})

test_that("degenerate responses get an answer, or a clear error with lambda_omega = 0", {
  set.seed(1)
  n <- 50
  x <- matrix(stats::rnorm(n * 5), n)
  z <- stats::rnorm(n)
  cases <- list(
    identical = list(x = x, y = cbind(z, z, z, z)),
    nearly = list(x = x, y = z + 0.1 * matrix(stats::rnorm(n * 4), n, 4)),
    collinear = list(x = x, y = cbind(z, 2 * z, x[, 1] + z)),
    tiny = list(x = matrix(stats::rnorm(4), 2), y = matrix(1:12, 2)))
  for (nm in names(cases)) {
    case <- cases[[nm]]
    fit <- qm_mvreg(case$x, case$y, nlambda = 10)
    expect_true(all(is.finite(fit$omega)), label = nm)
    ev <- apply(fit$omega, 3, function(om) {
      min(eigen(om, symmetric = TRUE, only.values = TRUE)$values)
    })
    expect_true(all(ev > 0), label = nm)
  }
  # fits exact at every level (an intercept and an unpenalised column on
  # the two rows of positive weight): the residuals' sums of squares are
  # zero, never below it by rounding, and the objective is a number
  for (seed in 1:10) {
    set.seed(seed)
    x6 <- matrix(stats::rnorm(30), 6, 5)
    y6 <- matrix(stats::rnorm(18), 6, 3)
    fit <- qm_mvreg(x6, y6, weights = c(1, 0.5, 0, 0, 0, 0), penalty_factor = c(0, 1, 1, 1, 1),
                    nlambda = 4, lambda_omega = 0.01)
    expect_true(all(is.finite(fit$objective)), info = seed)
    expect_equal(fit$dev_ratio, rep(1, length(fit$lambda)), tolerance = 1e-10, info = seed)
    expect_equal(predict(fit, x6[1:2, ]), array(y6[1:2, ], c(2, 3, length(fit$lambda))),
                 tolerance = 1e-8, ignore_attr = TRUE, info = seed)
  }
  expect_error(qm_mvreg(x, cbind(z, z, z), lambda_omega = 0),
               "'lambda_omega' = 0 needs residuals whose covariance is positive definite")
  expect_error(qm_mvreg(x, cbind(z, z), engine = "exact"), "needs a known 'omega'")
})

test_that("nearly collinear responses with a tiny lambda_omega get an answer or a clear error", {
  # draws whose residual covariance is positive definite but too nearly
  # singular for the precision step's arithmetic at these penalties
  for (seed in c(4, 9, 11, 12, 42)) {
    for (lo in c(0, 1e-9)) {
      set.seed(seed)
      n <- sample(c(6, 15, 30), 1)
      p <- sample(1:4, 1)
      x <- matrix(stats::rnorm(n * p), n)
      z <- stats::rnorm(n)
      y <- cbind(z, stats::rnorm(n), 2 * z + 10^-stats::runif(1, 2, 8) * x[, 1])
      got <- tryCatch(qm_mvreg(x, y, lambda_omega = lo, nlambda = 10), error = conditionMessage)
      label <- sprintf("seed %d, lambda_omega %g", seed, lo)
      if (is.character(got)) {
        expect_match(got, if (lo == 0) {
          "'lambda_omega' = 0 needs residuals|too nearly singular.*give a larger 'lambda_omega'"
        } else {
          "too nearly singular.*give a larger 'lambda_omega'"
        }, label = label)
      } else {
        expect_true(all(is.finite(got$omega)), label = label)
      }
    }
  }
})

test_that("the reproducers of a hanging Omega step all finish", {
  skip_if_not_installed("callr")
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  run <- function(f) callr::r(f, libpath = .libPaths(), timeout = 60)
  expect_true(run(function() {
    set.seed(3); n <- 120; p <- 30; K <- 4
    x <- matrix(stats::rnorm(n * p), n)
    y <- x[, 1:3] %*% matrix(1, 3, K) +
      matrix(stats::rnorm(n * K), n) %*% chol(0.6^abs(outer(1:K, 1:K, "-")))
    fit <- Quillmere::qm_mvreg(x, y)
    cv <- Quillmere::qm_cv_mvreg(x, y, nfolds = 5, nlambda = 20)
    # 50 responses at n = 40
    y50 <- matrix(stats::rnorm(40 * 50), 40) + x[1:40, 1]
    wide <- Quillmere::qm_mvreg(x[1:40, ], y50, nlambda = 5)
    all(is.finite(fit$omega)) && all(is.finite(cv$lambda_min)) && all(is.finite(wide$omega))
  }))
})

test_that("Ctrl-C stops an estimated-Omega fit and its cross-validation promptly", {
  # A new R process cannot load the sanitized build without the sanitizer.
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  # thresh far below rounding and as many rounds and passes as R allows:
  # the alternation runs until it is interrupted
  child <- start_child(c(
    "x <- matrix(rnorm(400 * 300), 400)",
    "y <- x[, 1:3] %*% matrix(1, 3, 30) + matrix(rnorm(400 * 30), 400)",
    "big <- .Machine$integer.max",
    "say('started fit')",
    "attempt('fit', qm_mvreg(x, y, thresh = 1e-300, omega_maxit = big, maxit = big))",
    "say('started cv')",
    "attempt('cv', qm_cv_mvreg(x, y, nfolds = 3, thresh = 1e-300, omega_maxit = big, maxit = big))",
    "fit <- qm_mvreg(x[, 1:20], y[, 1:3], nlambda = 5)",
    "say('done', all(is.finite(fit$omega)))"))
  on.exit(child$stop(), add = TRUE)
  expect_prompt_interrupt(child, "fit")
  expect_prompt_interrupt(child, "cv")
  expect_identical(child$wait_for("^done", 30), "done TRUE ")
})

# Where the joint path's own rule ends a default path, recomputed from the
# fit's coefficients and Omegas: from the fifth level on, the first whose
# deviance ratio under its own Omega exceeds 0.999, that leaves less than
# one residual degree of freedom (n minus the mean number of non-zero
# coefficients per response), or whose ratio moved by less than 1e-5 of
# itself from the previous level's residuals under the same Omega, that
# change read only from a level of more than three passes where 1e-5 of the
# ratio exceeds 2 thresh (1e-7) per non-zero coefficient. The level and the
# clause that ends it, or NA when none does; unread counts the levels
# before it whose change was below 1e-5 of the ratio but not read.
joint_end <- function(fit, x, y) {
  n <- nrow(x)
  K <- ncol(y)
  xc <- scale(x, scale = FALSE)
  yc <- scale(y, scale = FALSE)
  B <- beta_array(fit)
  L <- length(fit$lambda)
  unread <- 0L
  for (l in seq_len(L)[-(1:4)]) {
    om <- fit$omega[, , l]
    ratio <- function(b) {
      E <- yc - xc %*% matrix(b, ncol(x))
      1 - sum((E %*% om) * E) / sum((yc %*% om) * yc)
    }
    dev <- ratio(B[, , l])
    small <- abs(dev - ratio(B[, , l - 1L])) < 1e-5 * dev
    read <- fit$niter[l] > 3 && 1e-5 * dev > 2e-7 * sum(B[, , l] != 0)
    clause <- c(devmax = dev > 0.999, df = n - sum(B[, , l] != 0) / K < 1, fdev = small && read)
    if (any(clause)) return(list(level = l, clause = names(which(clause))[1L], unread = unread))
    unread <- unread + small
  }
  list(level = NA_integer_, clause = NA_character_, unread = unread)
}

test_that("a default joint path ends at the first level its own rule says", {
  set.seed(12)
  clauses <- character(0)
  for (case in 1:14) {
    n <- sample(c(12, 20, 40), 1)
    p <- sample(c(5, 15, 40), 1)
    K <- sample(2:3, 1)
    x <- matrix(stats::rnorm(n * p), n, p)
    B <- matrix(stats::rnorm(p * K) * (stats::runif(p * K) < 0.3), p, K)
    y <- x %*% B + matrix(stats::rnorm(n * K), n, K) * 10^stats::runif(1, -3, 0)
    fit <- qm_mvreg(x, y, nlambda = 40, lambda_min_ratio = 1e-3)
    end <- joint_end(fit, x, y)
    expect_identical(length(fit$lambda), if (is.na(end$level)) 40L else end$level,
                     info = sprintf("case %d (n = %d, p = %d, K = %d)", case, n, p, K))
    clauses <- c(clauses, end$clause)
  }
  # the cases reach every clause of the rule
  expect_setequal(stats::na.omit(clauses), c("devmax", "df", "fdev"))
})

test_that("a joint path on nearly collinear predictors runs past levels whose steps stall", {
  # spectra-like predictors: three smooth curves and a little noise; the
  # coordinate steps after a small change of level stall below the
  # tolerance, so the fit's change there is no sign that the path is done
  set.seed(4)
  n <- 60
  p <- 40
  curves <- rbind(sin(pi * (1:p) / p), cos(pi * (1:p) / p), sin(2 * pi * (1:p) / p))
  x <- matrix(stats::rnorm(n * 3), n, 3) %*% curves + 1e-3 * matrix(stats::rnorm(n * p), n, p)
  e <- matrix(stats::rnorm(n * 3), n, 3) %*% chol(0.9^abs(outer(1:3, 1:3, "-")))
  y <- x[, c(5, 20, 33)] %*% matrix(stats::rnorm(9), 3) + 0.1 * e
  fit <- qm_mvreg(x, y)
  end <- joint_end(fit, x, y)
  expect_identical(length(fit$lambda), if (is.na(end$level)) 100L else end$level)
  expect_gt(end$unread, 0L)
})

test_that("each level's penalty_scale is (det Omega / det Omega_0)^(1/K) of its own Omega", {
  set.seed(3)
  n <- 30
  p <- 10
  K <- 3
  x <- scale(matrix(stats::rnorm(n * p), n, p), scale = FALSE)
  B <- matrix(0, p, K)
  B[1, ] <- 1
  B[2, 1] <- -1.5
  B[3, K] <- 0.8
  y <- scale(x %*% B + 0.03 * matrix(stats::rnorm(n * K), n, K), scale = FALSE)
  log_det <- function(m) as.numeric(determinant(m)$modulus)
  # the engine from a start of its caller's: a default path that ends early
  # (its levels not reached reported as such) after Omega is held
  omega0 <- diag(n / colSums(y^2))
  top <- max(abs(crossprod(x, y) %*% omega0)) / n
  a <- joint_call_args(x, y, omega0, top * 10^seq(0, -4, length.out = 40),
                       list(thresh = 1e-7, maxit = 1000L, alpha = 1, omega_maxit = 100L,
                            penalty = matrix(1, p, K)), early = TRUE)
  for (mode in c("covariance", "residual")) {
    a$control$mode <- Quillmere:::native_code("mode", mode)
    res <- qcall("R_engine_joint", a$data, a$problem, a$control)
    L <- res$levels
    expect_lt(L, 40L)
    expect_true(any(res$held[seq_len(L)] == 1L) && any(res$held[seq_len(L)] == 0L))
    want <- exp((apply(res$omega[, , seq_len(L)], 3L, log_det) - log_det(omega0)) / K)
    expect_lt(max(abs(res$penalty_scale[seq_len(L)] / want - 1)), 1e-10, label = mode)
    expect_true(all(is.nan(res$penalty_scale[-seq_len(L)])))
  }
  # the fit keeps one scale per level it returns, whose ratios are those of
  # its own Omega's determinants (the start's is not returned)
  fit <- qm_mvreg(x, y, nlambda = 40, lambda_min_ratio = 1e-4)
  L <- length(fit$lambda)
  expect_lt(L, 40L)
  expect_true(any(fit$omega_held) && !all(fit$omega_held))
  expect_length(fit$penalty_scale, L)
  ratio <- exp((apply(fit$omega, 3L, log_det) - log_det(fit$omega[, , 1L])) / K)
  expect_lt(max(abs(fit$penalty_scale / fit$penalty_scale[1L] / ratio - 1)), 1e-10)
})

test_that("the engine's array of the levels' Omega is copied at most once into the fit", {
  skip_if_not(capabilities("profmem"))
  set.seed(8)
  n <- 60
  K <- 20L
  x <- matrix(stats::rnorm(n * 5), n, 5)
  y <- x[, 1:2] %*% matrix(stats::rnorm(2 * K), 2) + matrix(stats::rnorm(n * K), n, K)
  # in the responses' units (a division) or as fitted (the names put on)
  for (standardize_response in c(TRUE, FALSE)) {
    L <- length(qm_mvreg(x, y, standardize_response = standardize_response)$lambda)
    log <- tempfile()
    utils::Rprofmem(log, threshold = 8 * K * K * L)
    fit <- qm_mvreg(x, y, standardize_response = standardize_response)
    utils::Rprofmem(NULL)
    expect_identical(dim(fit$omega), as.integer(c(K, K, L)))
    # (the log's "new page" lines are the small vectors' pages, of any size)
    sized <- grep("^[0-9]+ :", readLines(log), value = TRUE)
    expect_lte(length(sized), 2L, label = standardize_response)
    unlink(log)
  }
})

# Once held, Omega stays held: the same matrix at every later level, and no
# round runs there.
expect_held_for_good <- function(fit) {
  held <- fit$omega_held
  expect_true(all(diff(held) >= 0))
  L <- length(held)
  later <- seq_len(L) > which(held)[1L]
  for (l in which(later)) expect_identical(fit$omega[, , l], fit$omega[, , l - 1L])
  expect_true(all(fit$alternations[later] == 0L))
}

test_that("Omega is held for good once the largest response's coefficients reach a fifth of n", {
  # one response fitted by many predictors, the other by none: the mean
  # number of coefficients per response stays at half the largest
  set.seed(13)
  n <- 40
  x <- matrix(stats::rnorm(n * 30), n, 30)
  y <- cbind(x[, 1:12] %*% seq(2, 0.5, length.out = 12), 0) + matrix(stats::rnorm(2 * n), n, 2)
  fit <- qm_mvreg(x, y, nlambda = 40, lambda_min_ratio = 1e-3)
  B <- beta_array(fit)
  L <- length(fit$lambda)
  most <- apply(B != 0, 3L, function(b) max(colSums(b)))
  mean_df <- apply(B != 0, 3L, sum) / 2
  # saturated at the start of each level, from the previous level's B
  due <- c(FALSE, (most >= 0.2 * n | n - mean_df < 1)[-L])
  expect_true(any(due & mean_df[c(1L, seq_len(L - 1L))] < 0.2 * n))
  expect_true(all(fit$omega_held[due]))
  expect_held_for_good(fit)
  # a response whose count reaches n / 5 and falls back (x3 enters first,
  # then leaves once x1 and x2 are in), the other's coefficients kept out
  set.seed(2)
  n <- 15
  x1 <- stats::rnorm(n)
  x2 <- stats::rnorm(n)
  x <- cbind(x1, x2, (x1 + x2) / 2 + 0.3 * stats::rnorm(n))
  y <- cbind(x1 + x2 + 0.01 * stats::rnorm(n), stats::rnorm(n))
  pf <- cbind(rep(1, 3), 1e6)
  top <- qm_mvreg(x, y, nlambda = 1, penalty_factor = pf)$lambda
  fit <- qm_mvreg(x, y, lambda = top * 10^seq(0, -4, length.out = 100), penalty_factor = pf)
  counts <- colSums(as.matrix(fit$beta[[1L]]) != 0)
  expect_true(any(diff(counts) < 0 & counts[-1L] < 0.2 * n))
  expect_held_for_good(fit)
})

test_that("a level's passes count the B steps of all its rounds", {
  # p far below n: Omega is never held, and the levels run several rounds
  set.seed(3)
  n <- 100
  K <- 4
  x <- matrix(stats::rnorm(n * 10), n, 10)
  B <- matrix(stats::rnorm(10 * K) * (stats::runif(10 * K) < 0.5), 10, K)
  y <- x %*% B + matrix(stats::rnorm(n * K), n, K) %*% chol(0.9^abs(outer(1:K, 1:K, "-")))
  fit <- qm_mvreg(x, y, nlambda = 30, lambda_omega = 0.01, thresh = 1e-12)
  expect_gt(max(fit$alternations), 2L)
  # one B step before the rounds, and one after each round's Omega step
  # (but a last one that did not lower the objective), each of a pass or more
  expect_true(all(fit$niter >= fit$alternations))
})

test_that("a level's alternation ends at the first round that lowers J by at most its rule", {
  # the rule: a round ends the level once it lowers J by at most 10 thresh
  # tr(S_y Omega) / (2 n); recomputed from the fit's own J and null loss
  # after each number of rounds (a level cut short at m rounds is the first
  # m rounds of the full one)
  set.seed(3)
  n <- 200
  K <- 4
  p <- 30
  x <- scale(matrix(stats::rnorm(n * p), n, p), scale = FALSE)
  B <- matrix(stats::rnorm(p * K) * (stats::runif(p * K) < 0.5), p, K)
  e <- matrix(stats::rnorm(n * K), n, K) %*% chol(0.9^abs(outer(1:K, 1:K, "-")))
  y <- scale(x %*% B + e, scale = FALSE)
  thresh <- 1e-7
  level <- function(lambda, rounds) {
    settings <- list(thresh = thresh, maxit = 100000L, omega_maxit = rounds, alpha = 1,
                     penalty = matrix(1, p, K))
    a <- joint_call_args(x, y, diag(n / colSums(y^2)), lambda, settings)
    .Call("R_engine_joint", a$data, a$problem, a$control, PACKAGE = "Quillmere")
  }
  for (lambda in c(0.1, 0.02)) {
    rounds <- level(lambda, 1000L)$rounds
    fits <- lapply(seq_len(rounds), function(m) level(lambda, m))
    J <- vapply(fits, `[[`, 0, "objective")
    share <- 10 * thresh * vapply(fits, `[[`, 0, "null_loss") / 2
    decrease <- c(Inf, -diff(J))
    expect_gt(rounds, 10L)
    expect_identical(rounds, which(decrease <= share)[1L], label = paste("lambda", lambda))
  }
})
