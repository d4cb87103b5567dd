# The fitting engine: paths on prepared data, against the exact routine and
# the optimality conditions.

engine_data <- Quillmere:::engine_data
run_engine <- Quillmere:::run_engine
largest_level <- Quillmere:::largest_level

# A random regression problem: centred x (n x p) and y (n x K) with a few
# true coefficients, and an omega of the given kind. design = "pairs" makes
# the columns nearly collinear pairs (z, z + e / 2) and y depend on their
# differences: at zero every gradient is small, and a coefficient's grows
# only once its partner has moved, so that many coefficients enter late.
engine_problem <- function(n, p, K, omega = c("identity", "diagonal", "dense", "sparse"),
                           design = c("gaussian", "pairs")) {
  omega <- match.arg(omega)
  x <- matrix(stats::rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  if (match.arg(design) == "pairs") {
    m <- p %/% 2
    x[, m + 1:m] <- x[, 1:m] + x[, m + 1:m] / 2
    B[m + 1:m, ] <- 1
    B[1:m, ] <- -1
  } else {
    B[sample.int(p * K, max(1, p * K %/% 5))] <- stats::rnorm(max(1, p * K %/% 5), sd = 2)
  }
  x <- scale(x, scale = FALSE)
  y <- scale(x %*% B + matrix(stats::rnorm(n * K), n, K), scale = FALSE)
  omega_true <- switch(omega,
                       identity = diag(K),
                       diagonal = diag(stats::runif(K, 0.5, 2), K),
                       dense = solve(0.6^abs(outer(1:K, 1:K, "-"))),
                       sparse = {
                         m <- diag(K)
                         if (K > 1) for (i in 1:(K - 1)) m[i, i + 1] <- m[i + 1, i] <- 0.4
                         m
                       })
  list(x = unname(x), y = unname(y), omega = omega_true, n = n, p = p, K = K)
}

# The largest violation of the optimality conditions of level lambda at B,
# relative to the scale of the gradient: G = t(x) (y - x B) omega / n must
# equal lambda * penalty * sign(B) where B != 0 and lie within
# +-lambda * penalty where B == 0.
kkt_violation <- function(pb, B, lambda, penalty) {
  G <- crossprod(pb$x, pb$y - pb$x %*% B) %*% pb$omega / pb$n
  bound <- lambda * penalty
  nz <- B != 0
  v <- c(abs(G - bound * sign(B))[nz], pmax(abs(G[!nz]) - bound[!nz], 0))
  max(v, 0) / max(abs(crossprod(pb$x, pb$y) %*% pb$omega / pb$n))
}

test_that("the exact engine's path satisfies the optimality conditions at every level", {
  set.seed(31)
  pb <- engine_problem(60, 8, 3, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(stats::runif(24, 0.5, 1.5), 8, 3)
  top <- largest_level(data, pb$omega, penalty)
  lambda <- top$lambda_max * 0.5^(0:5)
  fit <- run_engine(data, pb$omega, lambda, penalty, thresh = 1e-12, engine = "exact",
                     start = top$start)
  expect_identical(dim(fit$beta), c(8L, 3L, 6L))
  expect_true(all(fit$beta[, , 1] == 0))
  expect_true(all(fit$converged))
  for (l in seq_along(lambda)) {
    expect_lt(kkt_violation(pb, fit$beta[, , l], lambda[l], penalty), 1e-6)
  }
  # the reported losses and objectives are those of the coefficients
  B <- fit$beta[, , 6]
  E <- pb$y - pb$x %*% B
  loss <- sum((E %*% pb$omega) * E) / pb$n
  expect_equal(fit$loss[6], loss, tolerance = 1e-12)
  expect_equal(fit$objective[6], loss / 2 + lambda[6] * sum(penalty * abs(B)), tolerance = 1e-12)
  expect_equal(fit$null_loss, sum((pb$y %*% pb$omega) * pb$y) / pb$n, tolerance = 1e-12)
})

test_that("an omega that is not positive definite is refused by the fit and by the native engine", {
  set.seed(32)
  pb <- engine_problem(30, 4, 2)
  bad <- matrix(c(1, 2, 2, 1), 2)
  for (engine in c("fast", "exact")) {
    expect_error(qm_mvreg(pb$x, pb$y, omega = bad, engine = engine),
                 "'omega' must be positive definite", fixed = TRUE)
  }
  # the engine's own guard, whoever calls it
  expect_error(run_engine(engine_data(pb$x, pb$y), bad, 1, matrix(1, 4, 2)),
               "'omega' must be positive definite", fixed = TRUE)
  # and at the native entry, an entry beyond double's range, whose
  # factorisation meets a NaN and would report success
  for (omega in list(matrix(c(1, Inf, Inf, 1), 2), matrix(c(1, NaN, NaN, 1), 2))) {
    expect_error(Quillmere:::native_path(
      Quillmere:::path_data(crossprod(pb$x, pb$y), omega, x = pb$x),
      Quillmere:::path_problem(matrix(1, 4, 2), 0.1, nrow(pb$x)),
      Quillmere:::path_control(1e-7, 100L)), "'omega' must be positive definite", fixed = TRUE)
  }
})

test_that("zero weights are fitted first, so the first level has every penalised coefficient at zero", {  # nolint: line_length_linter.
  set.seed(33)
  pb <- engine_problem(50, 6, 2, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(1, 6, 2)
  penalty[c(1, 4), ] <- 0
  penalty[2, 1] <- 0
  for (engine in c("fast", "exact")) {
    top <- largest_level(data, pb$omega, penalty, thresh = 1e-12)
    fit <- run_engine(data, pb$omega, top$lambda_max * c(1, 0.99), penalty, thresh = 1e-12,
                       engine = engine, start = top$start)
    B1 <- fit$beta[, , 1]
    expect_true(all(B1[penalty > 0] == 0), info = engine)
    expect_true(all(B1[penalty == 0] != 0), info = engine)
    expect_lt(kkt_violation(pb, B1, top$lambda_max, penalty), 1e-8)
    # and just below it a penalised coefficient enters
    expect_true(any(fit$beta[, , 2][penalty > 0] != 0), info = engine)
  }
})

# Cases for the engines' comparison: sizes, omega's kind, and which
# weights are zero (none, a row, one coefficient) or a warm start; by
# default six levels from 10^-0.3 to 10^-2 of the largest, else `levels`.
# "many columns at once": in covariance mode some 190 columns of t(x) x are
# computed together when the path drops from 0.1 to 1e-3 of the largest
# level. "entering late": one level from zero, far down, where the check of
# the optimality conditions must read the gradient as the sweeps left it.
# `beta`: how near the two modes' coefficients must be (1e-6 by default).
engine_cases <- list(
  "K = 1"            = list(n = 40, p = 12, K = 1, omega = "identity"),
  "omega diagonal"   = list(n = 40, p = 10, K = 3, omega = "diagonal"),
  "omega dense"      = list(n = 50, p = 8, K = 4, omega = "dense"),
  "omega sparse"     = list(n = 30, p = 9, K = 4, omega = "sparse"),
  "p > n"            = list(n = 20, p = 35, K = 2, omega = "dense", beta = 1e-4),
  "zero weights"     = list(n = 40, p = 10, K = 3, omega = "dense", free = c(1, 12, 23)),
  "warm start"       = list(n = 40, p = 10, K = 3, omega = "dense", warm = TRUE),
  "many columns at once" = list(n = 400, p = 200, K = 1, omega = "identity", levels = c(0.1, 1e-3)),
  # (its gradients at zero are small, which the violation is relative to)
  "entering late"    = list(n = 100, p = 50, K = 2, omega = "dense", design = "pairs",
                            levels = 0.01, kkt = 1e-6, beta = 1e-4)
)

test_that("the fast engine reaches the exact routine's objective and the optimality conditions at every level, in both modes", {  # nolint: line_length_linter.
  set.seed(35)
  for (name in names(engine_cases)) {
    cs <- engine_cases[[name]]
    pb <- engine_problem(cs$n, cs$p, cs$K, cs$omega,
                         if (is.null(cs$design)) "gaussian" else cs$design)
    penalty <- matrix(stats::runif(cs$p * cs$K, 0.5, 1.5), cs$p, cs$K)
    if (!is.null(cs$free)) penalty[cs$free] <- 0
    data <- engine_data(pb$x, pb$y)
    top <- largest_level(data, pb$omega, penalty, thresh = 1e-14)
    lambda <- top$lambda_max *
      if (is.null(cs$levels)) 10^seq(-0.3, -2, length.out = 6) else cs$levels
    L <- length(lambda)
    bound <- if (is.null(cs$kkt)) 1e-7 else cs$kkt
    start <- if (isTRUE(cs$warm)) matrix(stats::rnorm(cs$p * cs$K), cs$p, cs$K)
    exact <- run_engine(data, pb$omega, lambda, penalty, thresh = 1e-15, engine = "exact",
                         start = start)
    fits <- lapply(c("covariance", "residual"), function(mode) {
      run_engine(engine_data(pb$x, pb$y, mode), pb$omega, lambda, penalty, thresh = 1e-15,
                  start = start)
    })
    expect_identical(vapply(fits, `[[`, "", "mode"), c("covariance", "residual"))
    for (fit in fits) {
      info <- paste(name, fit$mode)
      expect_true(all(fit$converged), info = info)
      expect_equal(fit$objective, exact$objective, tolerance = 1e-9, info = info)
      for (l in seq_along(lambda)) {
        expect_lt(kkt_violation(pb, fit$beta[, , l], lambda[l], penalty), bound, label = info)
      }
      E <- pb$y - pb$x %*% fit$beta[, , L]
      expect_equal(fit$loss[L], sum((E %*% pb$omega) * E) / pb$n, tolerance = 1e-9, info = info)
    }
    # where the objective is nearly flat along some directions (p > n,
    # near-collinear pairs) its minimiser is fixed only to about the
    # square root of the objective's accuracy
    expect_equal(as.vector(fits[[1]]$beta), as.vector(fits[[2]]$beta),
                 tolerance = if (is.null(cs$beta)) 1e-6 else cs$beta, info = name)
  }
})

test_that("on nearly collinear columns each level is solved exactly, where the sweeps alone crawl", {  # nolint: line_length_linter.
  # a spectra-like design: every column a smooth mix of three curves, the
  # neighbours nearly equal; at a tight tolerance the sweeps alone need
  # tens of thousands of passes a level
  set.seed(38)
  n <- 60
  p <- 30
  curves <- matrix(stats::rnorm(n * 3), n, 3)
  grid <- seq(0, 1, length.out = p)
  x <- curves %*% rbind(sin(pi * grid), cos(pi * grid), grid^2) +
    matrix(stats::rnorm(n * p, sd = 1e-3), n, p)
  cases <- list("one response" = list(K = 1, free = integer()),
                "two, coupled" = list(K = 2, free = integer()),
                "an unpenalised column" = list(K = 2, free = 7L))
  for (name in names(cases)) {
    cs <- cases[[name]]
    K <- cs$K
    B <- matrix(0, p, K)
    B[c(5, 20), ] <- 2
    y <- x %*% B + matrix(stats::rnorm(n * K, sd = 0.3), n, K)
    pb <- list(x = scale(x, scale = FALSE), y = scale(y, scale = FALSE), n = n,
               omega = if (K == 1) diag(1) else solve(0.7^abs(outer(1:K, 1:K, "-"))))
    penalty <- matrix(1, p, K)
    penalty[cs$free, ] <- 0
    data <- engine_data(pb$x, pb$y)
    top <- largest_level(data, pb$omega, penalty)$lambda_max
    lambda <- top * 10^seq(-1, -3, length.out = 5)
    fit <- run_engine(data, pb$omega, lambda, penalty, thresh = 1e-13, maxit = 3000L)
    expect_true(all(fit$converged), info = name)
    for (l in seq_along(lambda)) {
      expect_lt(kkt_violation(pb, matrix(fit$beta[, , l], p, K), lambda[l], penalty), 1e-9,
                label = paste(name, l))
    }
  }
})

test_that("the stopping rule does not depend on the units of the data", {
  set.seed(36)
  pb <- engine_problem(60, 15, 2, "dense")
  penalty <- matrix(1, 15, 2)
  violation <- function(sx, sy, engine) {
    scaled <- pb
    scaled$x <- pb$x * sx
    scaled$y <- pb$y * sy
    data <- engine_data(scaled$x, scaled$y)
    top <- largest_level(data, pb$omega, penalty)$lambda_max
    lambda <- top * 10^seq(0, -2, length.out = 8)
    fit <- run_engine(data, pb$omega, lambda, penalty, engine = engine)
    max(vapply(seq_along(lambda),
               function(l) kkt_violation(scaled, fit$beta[, , l], lambda[l], penalty), 0))
  }
  for (engine in c("fast", "exact")) {
    at_one <- violation(1, 1, engine)
    expect_lt(at_one, 1e-3)
    for (s in list(c(1, 1e-3), c(1, 1e3), c(1e-3, 1), c(1e3, 1))) {
      v <- violation(s[1], s[2], engine)
      expect_lt(v, 2 * at_one + 1e-12)
      expect_gt(v, at_one / 2)
    }
  }
})

test_that("a path level equals a fit started from the previous level, and a continued fit does not restart", {  # nolint: line_length_linter.
  set.seed(37)
  pb <- engine_problem(50, 12, 3, "dense")
  penalty <- matrix(1, 12, 3)
  data <- engine_data(pb$x, pb$y)
  top <- largest_level(data, pb$omega, penalty)$lambda_max
  lambda <- top * 10^seq(0, -1.5, length.out = 8)
  for (engine in c("fast", "exact")) {
    path <- run_engine(data, pb$omega, lambda, penalty, thresh = 1e-10, engine = engine)
    for (l in c(4, 8)) {
      # started at level l - 1's solution, that level is already done (one
      # sweep finds nothing to do); level l then runs as in the path
      again <- run_engine(data, pb$omega, lambda[c(l - 1, l)], penalty, thresh = 1e-10,
                           engine = engine, start = path$beta[, , l - 1])
      expect_identical(again$niter[1], 1L, info = engine)
      expect_equal(again$beta[, , 2], path$beta[, , l], tolerance = 1e-6, info = engine)
      expect_identical(again$niter[2], path$niter[l], info = engine)
    }
    # stopped at maxit, then continued: fewer passes than from zero
    cold <- run_engine(data, pb$omega, lambda[8], penalty, thresh = 1e-10, engine = engine)
    # a path level starts warm, from the level before
    expect_lt(path$niter[8], cold$niter)
    part <- run_engine(data, pb$omega, lambda[8], penalty, thresh = 1e-10, engine = engine,
                        maxit = 3L)
    expect_false(part$converged)
    more <- run_engine(data, pb$omega, lambda[8], penalty, thresh = 1e-10, engine = engine,
                        start = part$beta[, , 1])
    expect_true(more$converged)
    expect_equal(more$objective, cold$objective, tolerance = 1e-9)
    # a pass continued from where it stopped lowers its objective further;
    # one from zero stays above it
    one <- lapply(list(part$beta[, , 1], NULL), function(start) {
      run_engine(data, pb$omega, lambda[8], penalty, thresh = 1e-10, engine = engine,
                 maxit = 1L, start = start)$objective
    })
    expect_lte(one[[1]], part$objective)
    expect_gt(one[[2]], part$objective)
  }
  # and the same for the exact routine's own front
  Q <- crossprod(pb$x)
  R <- crossprod(pb$x, pb$y) %*% pb$omega
  w <- pb$n * lambda[8]
  cold <- qm_blasso(Q, pb$omega, R, w, pb$n, tol = 1e-10)
  part <- qm_blasso(Q, pb$omega, R, w, pb$n, tol = 1e-10, maxit = 3L)
  more <- qm_blasso(Q, pb$omega, R, w, pb$n, tol = 1e-10, start = part)
  expect_false(part$converged)
  expect_identical(more$niter, cold$niter - 3L)
  fast <- qm_blasso(Q, pb$omega, R, w, pb$n, tol = 1e-10, engine = "fast", start = part)
  expect_lt(fast$niter, qm_blasso(Q, pb$omega, R, w, pb$n, tol = 1e-10, engine = "fast")$niter)
  expect_equal(fast$objective, cold$objective, tolerance = 1e-9)
  # the working matrix that comes back is that of the coefficients
  B <- coef(fast)
  expect_equal(fast$amat, R - Q %*% B %*% pb$omega + outer(diag(Q), diag(pb$omega)) * B,
               tolerance = 1e-10)
})

test_that("converged reports whether the stopping rule held, also after maxit sweeps", {
  set.seed(34)
  pb <- engine_problem(40, 6, 2, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(1, 6, 2)
  top <- largest_level(data, pb$omega, penalty)$lambda_max
  full <- run_engine(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact")
  expect_true(full$converged)
  short <- run_engine(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact",
                       maxit = 2L)
  expect_false(short$converged)
  # exactly as many sweeps as needed: the rule held on the last one
  exact <- run_engine(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact",
                       maxit = full$niter)
  expect_identical(exact$niter, full$niter)
  expect_true(exact$converged)
  fast <- run_engine(data, pb$omega, top / 10, penalty, thresh = 1e-10)
  expect_true(fast$converged)
  capped <- run_engine(data, pb$omega, top / 10, penalty, thresh = 1e-10, maxit = 2L)
  expect_false(capped$converged)
  expect_identical(capped$niter, 2L)
})

test_that("a fit stops as soon as the documented rule holds, not later", {
  # The rule, computed here: a full sweep over the coefficients in which no
  # coordinate step lowers n F by more than n * thresh * null_loss. After
  # m passes of a fit (maxit = m) the rule is checked on the sweep from its
  # coefficients; the fit must end within two passes of the first m at which
  # it holds (the fast engine's last active-set pass, then its sweep of the
  # working set; the exact routine's every pass is a full sweep). A rule
  # stricter than documented runs on for many passes after that.
  set.seed(40)
  n <- 100
  p <- 30
  x <- scale(matrix(stats::rnorm(n * p), n, p) %*% (diag(p) + 0.3), scale = FALSE)
  y <- scale(x[, 1:5] %*% stats::rnorm(5) + stats::rnorm(n), scale = FALSE)
  Q <- crossprod(x)
  R <- drop(crossprod(x, y))
  lambda <- 0.05 * max(abs(R)) / n
  tol <- n * 1e-7 * sum(y^2) / n
  rule_holds <- function(B) {
    w <- n * lambda
    dmax <- 0
    for (j in seq_len(p)) {
      a <- R[j] - sum(Q[, j] * B) + Q[j, j] * B[j]
      nw <- sign(a) * max(abs(a) - w, 0) / Q[j, j]
      dmax <- max(dmax,
                  (B[j] - nw) * ((B[j] + nw) * Q[j, j] - 2 * a) + 2 * w * (abs(B[j]) - abs(nw)))
      B[j] <- nw
    }
    dmax <= tol
  }
  penalty <- matrix(1, p, 1)
  for (mode in c("covariance", "residual", "exact")) {
    data <- engine_data(x, y, if (mode == "exact") "auto" else mode)
    engine <- if (mode == "exact") "exact" else "fast"
    fit <- run_engine(data, diag(1), lambda, penalty, engine = engine)
    expect_true(fit$converged)
    passes <- fit$niter
    first <- 0L
    while (first < passes) {
      B <- if (first == 0L) {
        numeric(p)
      } else {
        drop(run_engine(data, diag(1), lambda, penalty, engine = engine, maxit = first)$beta)
      }
      if (rule_holds(B)) break
      first <- first + 1L
    }
    expect_lte(passes - first, 2L, label = mode)
    expect_gt(passes, 10L)  # a fit long enough for the rule's strictness to show
  }
})

test_that("the path reports each level to on_level, and an error there stops the fit cleanly", {
  set.seed(38)
  pb <- engine_problem(40, 6, 2, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(1, 6, 2)
  lambda <- largest_level(data, pb$omega, penalty)$lambda_max * c(1, 0.5, 0.1)
  for (engine in c("fast", "exact")) {
    seen <- list()
    fit <- run_engine(data, pb$omega, lambda, penalty, engine = engine,
                       on_level = function(l, info) seen[[l]] <<- info)
    expect_identical(length(seen), 3L)
    expect_identical(vapply(seen, `[[`, 0, "lambda"), lambda)
    expect_identical(vapply(seen, function(i) as.integer(i$nonzero), 0L),
                     as.integer(colSums(fit$beta != 0, dims = 2)))
    expect_identical(vapply(seen, function(i) as.integer(i$niter), 0L), fit$niter)
    expect_identical(vapply(seen, `[[`, NA, "converged"), fit$converged)
    expect_error(run_engine(data, pb$omega, lambda, penalty, engine = engine,
                             on_level = function(l, info) if (l == 2) stop("enough at 2")),
                 "enough at 2")
  }
})

test_that("the solver's fronts refuse an S that is not positive definite and a Q that is not semi-definite", {  # nolint: line_length_linter.
  set.seed(39)
  pb <- engine_problem(30, 4, 2)
  Q <- crossprod(pb$x)
  R <- crossprod(pb$x, pb$y)
  bad_q <- Q
  bad_q[1, 2] <- bad_q[2, 1] <- 2 * sqrt(Q[1, 1] * Q[2, 2])
  for (engine in c("exact", "fast")) {
    expect_error(qm_blasso(Q, matrix(c(1, 2, 2, 1), 2), R, 1, 30, engine = engine),
                 "'S' must be positive definite", fixed = TRUE)
    expect_error(qm_blasso_path(bad_q, diag(2), R, 30, engine = engine),
                 "'Q' must be positive semi-definite", fixed = TRUE)
  }
  # semi-definite (p > n) is fine
  x <- matrix(stats::rnorm(3 * 5), 3, 5)
  expect_s3_class(qm_blasso(crossprod(x), diag(1), crossprod(x, stats::rnorm(3)), 0.1, 3,
                            engine = "fast"), "qm_blasso")
})

test_that("Ctrl-C stops a long fit promptly, and the process goes on to fit again", {
  # A new R process cannot load the sanitized build without the sanitizer.
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  # thresh < 0 never holds: the fit runs until it is interrupted. Both modes,
  # one after the other; then a fit that must complete.
  child <- start_child(c(
    "x <- matrix(rnorm(300 * 400), 300, 400); y <- x[, 1:3] + matrix(rnorm(900), 300, 3)",
    "for (mode in c('covariance', 'residual')) {",
    "  d <- Quillmere:::engine_data(x, y, mode)",
    "  say('started', mode)",
    "  attempt(mode, Quillmere:::run_engine(d, diag(3), 1, matrix(1, 400, 3), thresh = -1,",
    "                                        maxit = .Machine$integer.max))",
    "}",
    "fit <- Quillmere:::run_engine(d, diag(3), c(10, 1), matrix(1, 400, 3))",
    "say('done', all(fit$converged))"))
  on.exit(child$stop(), add = TRUE)
  for (mode in c("covariance", "residual")) expect_prompt_interrupt(child, mode)
  expect_identical(child$wait_for("^done", 30), "done TRUE ")
})

test_that("a Gram cache is refused by a design of another n, in the path and the joint fit", {
  set.seed(21)
  x <- rmat(20, 4)
  path <- function(x, y, cache = NULL) {
    Quillmere:::native_path(Quillmere:::path_data(crossprod(x, y), diag(2), x = x, cache = cache),
                            Quillmere:::path_problem(matrix(1, 4, 2), 0.1, nrow(x)),
                            Quillmere:::path_control(1e-7, 100L))
  }
  fit <- path(x, rmat(20, 2))
  expect_false(is.null(fit$cache))
  # the same columns, more rows
  x2 <- rbind(x, rmat(10, 4))
  y2 <- rmat(30, 2)
  expect_error(path(x2, y2, fit$cache), "'cache' must belong to 'x'", fixed = TRUE)
  a <- joint_call_args(x2, y2, diag(2), 0.1,
                       list(thresh = 1e-7, maxit = 100L, alpha = 1, omega_maxit = 10L,
                            penalty = matrix(1, 4, 2)),
                       cache = fit$cache)
  expect_error(.Call("R_engine_joint", a$data, a$problem, a$control, PACKAGE = "Quillmere"),
               "'cache' must belong to 'x'", fixed = TRUE)
})

test_that("the work counter: at the top level a fit reads x for the diagonal and its refreshes alone, below it columns too", {  # nolint: line_length_linter.
  set.seed(41)
  pb <- engine_problem(30, 12, 2, "dense")
  penalty <- matrix(1, 12, 2)
  top <- largest_level(engine_data(pb$x, pb$y), pb$omega, penalty)$lambda_max
  for (mode in c("residual", "covariance")) {
    data <- engine_data(pb$x, pb$y, mode)
    # a column is n doubles of x, or p of Q
    column <- if (mode == "residual") 8 * pb$n else 8 * pb$p
    idle <- run_engine(data, pb$omega, 2 * top, penalty)$reads
    busy <- run_engine(data, pb$omega, top * c(1, 0.3, 0.1), penalty)$reads
    # the diagonal of Q reads every column of x once, a refresh in residual
    # mode every column again
    passes <- function(reads) pb$p * (1 + if (mode == "residual") reads[1] else 0)
    expect_gte(idle[1], 1)
    expect_identical(idle[2], passes(idle), label = mode)
    expect_gt(busy[2], passes(busy), label = mode)
    expect_identical(busy[3], if (mode == "residual") column * busy[2] else
                       8 * pb$n * pb$p + column * (busy[2] - pb$p), label = mode)
  }
})
