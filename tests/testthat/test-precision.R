# The precision step (src/precision.h): the graphical lasso with an
# unpenalised diagonal, against its optimality conditions, glasso, closed
# forms and its own invariance.

precision_fit <- Quillmere:::precision_fit

# The residual covariance of a regression fitted by least squares: n
# observations of K responses on p predictors, the errors' precision dense
# (AR(0.6) entries, Omega[j, k] = 0.6^|j - k|) or sparse (tridiagonal).
residual_covariance <- function(n, K, truth = c("dense", "sparse"), p = 3) {
  truth <- match.arg(truth)
  omega <- if (truth == "dense") {
    0.6^abs(outer(1:K, 1:K, "-"))
  } else {
    m <- diag(K)
    m[abs(row(m) - col(m)) == 1] <- 0.4
    m
  }
  e <- matrix(stats::rnorm(n * K), n, K) %*% backsolve(chol(omega), diag(K))
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- x %*% matrix(stats::rnorm(p * K), p, K) + e
  r <- y - x %*% qr.solve(x, y)
  crossprod(r) / n
}

# rho as a K x K matrix: a fraction of the largest off-diagonal |s|.
penalty_of <- function(s, fraction) {
  off <- row(s) != col(s)
  matrix(fraction * if (any(off)) max(abs(s[off])) else 1, nrow(s), ncol(s))
}

# The largest violation of the optimality conditions at fit$omega, with W its
# inverse computed here, relative to sqrt(s[j, j] s[k, k]).
violation <- function(fit, s, rho) {
  omega <- fit$omega
  w <- solve(omega)
  scale <- sqrt(outer(diag(s), diag(s)))
  g <- (w - s) / scale
  r <- rho / scale
  v <- ifelse(omega > 0, abs(g - r), ifelse(omega < 0, abs(g + r), pmax(abs(g) - r, 0)))
  diag(v) <- abs(diag(g))
  max(v)
}

objective_of <- function(omega, s, rho) {
  diag(rho) <- 0
  sum(s * omega) - as.numeric(determinant(omega)$modulus) + sum(rho * abs(omega))
}

# The checks every answer must pass: converged, exactly symmetric, positive
# definite, w its inverse, the reported numbers those of omega, and the
# optimality conditions met to 1e-6.
expect_solution <- function(fit, s, rho, info) {
  expect_identical(fit$stop, "converged", info = info)
  expect_identical(fit$omega, t(fit$omega), info = info)
  expect_identical(fit$w, t(fit$w), info = info)
  expect_false(inherits(try(chol(fit$omega), silent = TRUE), "try-error"), info = info)
  expect_lt(max(abs(fit$w %*% fit$omega - diag(nrow(s)))), 1e-8)
  expect_equal(fit$log_det, as.numeric(determinant(fit$omega)$modulus), tolerance = 1e-10,
               info = info)
  expect_equal(fit$objective, objective_of(fit$omega, s, rho), tolerance = 1e-10, info = info)
  expect_lt(violation(fit, s, rho), 1e-6)
}

# Omega entries apart, relative to sqrt(Omega[j, j] Omega[k, k]).
omega_gap <- function(a, b) max(abs(a - b) / sqrt(outer(diag(a), diag(a))))

test_that("the fit meets the optimality conditions from cold, near and far starts", {
  set.seed(11)
  # K = 150: a block large enough for w's updates to be deferred, the last
  # batch of them cut short by the end of a sweep
  cases <- expand.grid(K = c(1, 2, 5, 20, 150), truth = c("dense", "sparse"),
                       fraction = c(0.05, 0.3), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    s <- residual_covariance(40 + 3 * cs$K, cs$K, cs$truth)
    rho <- penalty_of(s, cs$fraction)
    other <- residual_covariance(40 + 3 * cs$K, cs$K, cs$truth)
    starts <- list(
      cold = NULL,
      near = precision_fit(s, 1.2 * rho, tol = 1e-10)$omega,
      far = diag(1e3, cs$K),
      # the inverse of a covariance whose diagonal is ten times too large
      # and not S's: glasso's warm start from it never ends
      mismatched = solve(10 * other))
    cold <- NULL
    for (start in names(starts)) {
      info <- sprintf("K = %d, %s, rho = %g max|s|, %s start", cs$K, cs$truth, cs$fraction, start)
      fit <- precision_fit(s, rho, starts[[start]], tol = 1e-8)
      expect_solution(fit, s, rho, info)
      # one optimum, f being strictly convex
      if (is.null(cold)) cold <- fit$omega
      expect_lt(omega_gap(fit$omega, cold), 1e-5)
    }
    if (cs$K == 1) expect_equal(cold, 1 / s, tolerance = 1e-12)
  }
})

test_that("the fit agrees with glasso from a cold start", {
  skip_if_not_installed("glasso")
  set.seed(12)
  cases <- expand.grid(K = c(5, 20, 50), truth = c("dense", "sparse"), fraction = c(0.02, 0.3),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    s <- residual_covariance(3 * cs$K, cs$K, cs$truth)
    rho <- penalty_of(s, cs$fraction)
    # weights of their own for the pairs in one case
    if (i == 1) rho <- rho * (1 + outer(1:cs$K, 1:cs$K, "+") / cs$K)
    info <- sprintf("K = %d, %s, rho = %g max|s|", cs$K, cs$truth, cs$fraction)
    ours <- precision_fit(s, rho, tol = 1e-10)
    theirs <- glasso::glasso(s, rho, penalize.diagonal = FALSE, thr = 1e-12, maxit = 10000L)
    f_theirs <- objective_of(theirs$wi, s, rho)
    expect_lte(ours$objective, f_theirs + 1e-10 * abs(f_theirs))
    expect_equal(ours$objective, f_theirs, tolerance = 1e-9, info = info)
    expect_lt(omega_gap(ours$omega, theirs$wi), 1e-5)
  }
})

test_that("a problem that splits into blocks has the undivided problem's optimum and glasso's", {
  set.seed(21)
  # two blocks and three single responses, interleaved, with small entries
  # across them: under rho = 0.05 the graph of |s| > rho has those components
  K <- 10
  blocks <- list(c(1, 4, 7, 9), c(2, 5, 8), 3, 6, 10)
  s <- matrix(0, K, K)
  for (b in blocks) s[b, b] <- 0.5
  diag(s) <- 1
  noise <- matrix(stats::runif(K * K, -0.01, 0.01), K)
  s <- (s + (noise + t(noise)) / 2) * outer(1:K, 1:K, function(j, k) sqrt(j * k))
  rho <- 0.05 * sqrt(outer(diag(s), diag(s)))
  across <- outer(1:K, 1:K, function(j, k) {
    vapply(seq_along(j), function(i) {
      !any(vapply(blocks, function(b) all(c(j[i], k[i]) %in% b), TRUE))
    }, TRUE)
  })
  stopifnot(all(abs(s[across]) < rho[across]), all(abs(s[!across]) > rho[!across]))
  fit <- precision_fit(s, rho, tol = 1e-10)
  expect_solution(fit, s, rho, "split")
  expect_true(all(fit$omega[across] == 0))
  expect_equal(diag(fit$omega)[c(3, 6, 10)], 1 / diag(s)[c(3, 6, 10)], tolerance = 1e-14)
  # the pairs across the blocks penalised a hair less than |s|: the graph is
  # connected, the problem fitted whole, and its optimum all but the same
  whole <- rho
  whole[across] <- abs(s[across]) * (1 - 1e-9)
  undivided <- precision_fit(s, whole, tol = 1e-10)
  expect_solution(undivided, s, whole, "undivided")
  expect_lt(omega_gap(fit$omega, undivided$omega), 1e-6)
  expect_gt(max(abs(undivided$omega[across])), 0)
  # from a start dense across the blocks, the same optimum
  warm <- precision_fit(s, rho, start = solve(s), tol = 1e-10)
  expect_lt(omega_gap(warm$omega, fit$omega), 1e-7)
  skip_if_not_installed("glasso")
  theirs <- glasso::glasso(s, rho, penalize.diagonal = FALSE, thr = 1e-12, maxit = 10000L)
  expect_lt(omega_gap(fit$omega, theirs$wi), 1e-6)
})

test_that("a split problem reports no iterations only for a start whose best multiple is optimal", {
  # a block of two responses and a single one, under rho = 0.1
  s <- matrix(c(2, 0.9, 0.02, 0.9, 1, 0.01, 0.02, 0.01, 3), 3)
  rho <- 0.1 * sqrt(outer(diag(s), diag(s)))
  done <- precision_fit(s, rho, tol = 1e-12)
  expect_solution(done, s, rho, "split")
  # the block's part optimal, the single response's not: the closed form
  # moves it
  single <- done$omega
  single[3, 3] <- 2 * single[3, 3]
  dense <- done$omega + 0.01
  diag(dense) <- diag(done$omega)
  # each start, and whether it stands
  starts <- list(optimal = list(done$omega, TRUE), doubled = list(2 * done$omega, TRUE),
                 single = list(single, FALSE), dense = list(dense, FALSE))
  for (name in names(starts)) {
    fit <- precision_fit(s, rho, start = starts[[name]][[1]], tol = 1e-8)
    expect_solution(fit, s, rho, name)
    expect_identical(fit$iterations == 0L, starts[[name]][[2]], info = name)
  }
  # no sweeps allowed: the start's best multiple, t = K / (tr(S start) +
  # penalty), as it is
  res <- .Call("R_precision_fit", s, rho, single, 1e-8, 0L, PACKAGE = "Quillmere")
  t <- 3 / (sum(s * single) + sum((rho * abs(single))[row(s) != col(s)]))
  expect_identical(res$stop, "maxit")
  expect_identical(res$iterations, 0L)
  expect_equal(res$omega, t * single, tolerance = 1e-14)
})

test_that("singular covariances: an answer when the penalty bounds f, else no solution", {
  set.seed(13)
  wide <- residual_covariance(8, 20)  # n <= K residuals: rank 5
  x <- matrix(stats::rnorm(60 * 4), 60, 4)
  twins <- crossprod(cbind(x, x[, 1])) / 60  # columns 1 and 5 the same
  zero_pair <- penalty_of(twins, 0.1)
  zero_pair[1, 5] <- zero_pair[5, 1] <- 0
  # zero weights on a block where S is positive definite, S singular
  pd_block <- penalty_of(wide, 0.1)
  pd_block[1:3, 1:3] <- 0
  solvable <- list(list("n <= K", wide, penalty_of(wide, 0.1)),
                   list("identical columns", twins, penalty_of(twins, 0.1)),
                   list("zero weights on a definite block", wide, pd_block))
  for (cs in solvable) {
    fit <- precision_fit(cs[[2]], cs[[3]], tol = 1e-9)
    expect_solution(fit, cs[[2]], cs[[3]], cs[[1]])
  }
  zero_diagonal <- twins
  zero_diagonal[3, ] <- zero_diagonal[, 3] <- 0
  unbounded <- list(list("n <= K, rho = 0", wide, 0),
                    list("identical columns, rho = 0 on their pair", twins, zero_pair),
                    list("a zero variance", zero_diagonal, 0.1))
  for (cs in unbounded) {
    fit <- precision_fit(cs[[2]], cs[[3]])
    expect_identical(fit$stop, "no solution", info = cs[[1]])
    expect_true(all(is.na(c(fit$omega, fit$w, fit$log_det, fit$objective))), info = cs[[1]])
  }
  # a non-finite covariance, past the R function's checks
  bad <- twins
  bad[2, 3] <- bad[3, 2] <- NaN
  expect_identical(.Call("R_precision_fit", bad, zero_pair, NULL, 1e-8, 10L,
                         PACKAGE = "Quillmere")$stop,
                   "no solution")
  # rho = 0 and S positive definite: the inverse of S
  s <- residual_covariance(200, 10)
  fit <- precision_fit(s, 0, tol = 1e-10)
  expect_identical(fit$stop, "converged")
  expect_lt(omega_gap(fit$omega, solve(s)), 1e-8)
})

test_that("maxit bounds the sweeps, the answer at maxit is a precision, an optimal start costs none", {  # nolint: line_length_linter.
  set.seed(14)
  x <- matrix(stats::rnorm(60 * 30), 60, 30)
  s <- crossprod(cbind(x, x[, 1:2])) / 60  # slow: near-identical pairs
  rho <- penalty_of(s, 0.01)
  fit <- precision_fit(s, rho, maxit = 1L)
  expect_identical(fit$stop, "maxit")
  expect_identical(fit$iterations, 1L)
  expect_identical(fit$omega, t(fit$omega))
  expect_lt(max(abs(fit$w %*% fit$omega - diag(32))), 1e-8)
  expect_gt(violation(fit, s, rho), 1e-6)
  more <- precision_fit(s, rho, maxit = 5L)
  expect_identical(more$iterations, 5L)
  expect_lt(more$objective, fit$objective)
  done <- precision_fit(s, rho, tol = 1e-10)
  again <- precision_fit(s, rho, done$omega, tol = 1e-8)
  expect_identical(again$iterations, 0L)
  expect_lt(omega_gap(again$omega, done$omega), 1e-12)
})

test_that("scaling S by D, with rho by d[j] d[k], scales Omega by D^-1", {
  set.seed(15)
  K <- 12
  s <- residual_covariance(100, K, "sparse")
  rho <- matrix(stats::runif(K * K, 0, 0.2), K, K)
  rho <- (rho + t(rho)) / 2
  rho[1:2, 1:2] <- 0
  d <- exp(stats::runif(K, -5, 5))
  dd <- outer(d, d)
  fit <- precision_fit(s, rho)
  scaled <- precision_fit(dd * s, dd * rho)
  expect_identical(scaled$iterations, fit$iterations)
  expect_lt(omega_gap(scaled$omega * dd, fit$omega), 1e-12)
  expect_equal(scaled$w, fit$w * dd, tolerance = 1e-12)
  expect_equal(scaled$objective, fit$objective + 2 * sum(log(d)), tolerance = 1e-12)
  expect_lt(violation(scaled, dd * s, dd * rho), 1e-6)
})

test_that("the entry point refuses what it cannot fit", {
  s <- diag(3)
  refusals <- list(
    list(list(matrix(1, 3, 2), s, NULL, 1e-8, 10L), "'s' must be square"),
    list(list(s, diag(2), NULL, 1e-8, 10L), "'rho' must be the shape of 's'"),
    list(list(s, s, diag(2), 1e-8, 10L), "'start' must be NULL or the shape of 's'"),
    list(list(s, s, NULL, "a", 10L), "'tol' must be a single number"),
    list(list(s, s, NULL, 1e-8, 2.5), "'maxit' must be a single whole number"),
    list(list(s, s, -s, 1e-8, 10L), "the start of the precision fit must be positive definite"))
  for (r in refusals) {
    expect_error(do.call(.Call, c("R_precision_fit", r[[1]], PACKAGE = "Quillmere")), r[[2]],
                 fixed = TRUE)
  }
  expect_error(precision_fit(s, -1), "'rho' must be a number or a 3 x 3 matrix, finite and >= 0")
  expect_error(precision_fit(s, 0.1, start = matrix(c(1, 2, 0, 2, 1, 0, 0, 0, 1), 3)),
               "'start' must be NULL or a symmetric positive definite 3 x 3 matrix")
})

test_that("odd values give an answer of the result's form or the library's error, never a crash", {
  set.seed(16)
  s <- residual_covariance(30, 4)
  rho <- penalty_of(s, 0.1)
  spd <- solve(s)
  odd <- list(
    "NaN weights" = list(s, replace(rho, 2, NaN), NULL, 1e-8, 50L),
    "negative weights" = list(s, -rho, NULL, 1e-8, 50L),
    "negative tol" = list(s, rho, NULL, -1, 5L),
    "negative maxit" = list(s, rho, spd, 1e-8, -3L),
    "NaN start" = list(s, rho, replace(spd, 1, NaN), 1e-8, 5L),
    "asymmetric start" = list(s, rho, spd + upper.tri(spd) * 1e3, 1e-8, 50L),
    "integer covariance" = list(diag(2L), matrix(0L, 2, 2), NULL, 1e-8, 50L),
    "empty" = list(matrix(0, 0, 0), matrix(0, 0, 0), NULL, 1e-8, 50L))
  for (name in names(odd)) {
    args <- odd[[name]]
    res <- tryCatch(do.call(.Call, c("R_precision_fit", args, PACKAGE = "Quillmere")),
                    error = function(e) e)
    if (inherits(res, "error")) {
      expect_match(conditionMessage(res), "^the (start of the )?precision fit", info = name)
    } else {
      K <- nrow(args[[1]])
      expect_named(res, c("omega", "w", "log_det", "objective", "iterations", "stop"))
      expect_identical(dim(res$omega), c(K, K), info = name)
      expect_identical(dim(res$w), c(K, K), info = name)
      expect_true(res$stop %in% c("converged", "maxit", "no solution"), info = name)
    }
  }
  # maxit < 1: the start as it is, scaled to its best multiple
  res <- .Call("R_precision_fit", s, rho, spd, 1e-8, 0L, PACKAGE = "Quillmere")
  expect_identical(res$iterations, 0L)
  expect_lt(max(abs(res$w %*% res$omega - diag(4))), 1e-10)
  # a symmetric start is read from its lower triangle
  sym <- .Call("R_precision_fit", s, rho, spd, 1e-8, 50L, PACKAGE = "Quillmere")
  lower <- .Call("R_precision_fit", s, rho, spd + upper.tri(spd) * 1e3, 1e-8, 50L,
                 PACKAGE = "Quillmere")
  expect_identical(lower, sym)
})

test_that("no responses: an empty estimate, from a start or cold, whatever the tolerance", {
  # a warm start is inverted first, and a fit that reaches maxit (a
  # tolerance never met) inverts its last iterate: both of nothing
  e <- matrix(0, 0, 0)
  cases <- list(warm = list(list(e, e, e, 1e-8, 10L), "converged", 0L),
                warm_never_met = list(list(e, e, e, -1, 10L), "maxit", 10L),
                cold_never_met = list(list(e, e, NULL, -1, 10L), "maxit", 10L))
  for (name in names(cases)) {
    case <- cases[[name]]
    res <- do.call(.Call, c("R_precision_fit", case[[1]], PACKAGE = "Quillmere"))
    expect_identical(res, list(omega = e, w = e, log_det = 0, objective = 0, iterations = case[[3]],
                               stop = case[[2]]), info = name)
  }
})

test_that("Ctrl-C stops a long precision fit promptly, and the process goes on to fit again", {
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  # tol = 0 is never met: the fit runs until it is interrupted
  child <- start_child(c(
    "s <- crossprod(matrix(rnorm(400 * 300), 400, 300)) / 400",
    "say('started', 'fit')",
    "attempt('fit', Quillmere:::precision_fit(s, 0.01, tol = 0, maxit = .Machine$integer.max))",
    "fit <- Quillmere:::precision_fit(s[1:20, 1:20], 0.05)",
    "say('done', fit$stop)"))
  on.exit(child$stop(), add = TRUE)
  expect_prompt_interrupt(child, "fit")
  expect_identical(child$wait_for("^done", 30), "done converged ")
})
