# The fitting engine: paths on prepared data, against the exact routine and
# the optimality conditions.

engine_data <- Quillmere:::engine_data
engine_path <- Quillmere:::engine_path
engine_lambda_max <- Quillmere:::engine_lambda_max

# A random regression problem: centred x (n x p) and y (n x K) with a few
# true coefficients, and an omega of the given kind.
engine_problem <- function(n, p, K, omega = c("identity", "diagonal", "dense", "sparse")) {
  omega <- match.arg(omega)
  x <- scale(matrix(stats::rnorm(n * p), n, p), scale = FALSE)
  B <- matrix(0, p, K)
  B[sample.int(p * K, max(1, p * K %/% 5))] <- stats::rnorm(max(1, p * K %/% 5), sd = 2)
  y <- scale(x %*% B + matrix(stats::rnorm(n * K), n, K), scale = FALSE)
  Om <- switch(omega,
               identity = diag(K),
               diagonal = diag(stats::runif(K, 0.5, 2), K),
               dense = solve(0.6^abs(outer(1:K, 1:K, "-"))),
               sparse = {
                 m <- diag(K)
                 if (K > 1) for (i in 1:(K - 1)) m[i, i + 1] <- m[i + 1, i] <- 0.4
                 m
               })
  list(x = unname(x), y = unname(y), omega = Om, n = n, p = p, K = K)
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
  top <- engine_lambda_max(data, pb$omega, penalty, engine = "exact")
  lambda <- top$lambda_max * 0.5^(0:5)
  fit <- engine_path(data, pb$omega, lambda, penalty, thresh = 1e-12, engine = "exact",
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

test_that("an omega that is not positive definite is refused", {
  set.seed(32)
  pb <- engine_problem(30, 4, 2)
  data <- engine_data(pb$x, pb$y)
  bad <- matrix(c(1, 2, 2, 1), 2)
  for (engine in c("fast", "exact")) {
    expect_error(engine_path(data, bad, 1, matrix(1, 4, 2), engine = engine),
                 "'omega' must be positive definite", fixed = TRUE)
  }
  expect_error(engine_lambda_max(data, bad, matrix(1, 4, 2)),
               "'omega' must be positive definite", fixed = TRUE)
  expect_error(engine_lambda_max(data, diag(2), matrix(0, 4, 2)), "'penalty_factor'")
})

test_that("zero weights are fitted first, so the first level has every penalised coefficient at zero", {
  set.seed(33)
  pb <- engine_problem(50, 6, 2, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(1, 6, 2)
  penalty[c(1, 4), ] <- 0
  penalty[2, 1] <- 0
  for (engine in c("fast", "exact")) {
    top <- engine_lambda_max(data, pb$omega, penalty, thresh = 1e-12, engine = engine)
    fit <- engine_path(data, pb$omega, top$lambda_max * c(1, 0.99), penalty, thresh = 1e-12,
                       engine = engine, start = top$start)
    B1 <- fit$beta[, , 1]
    expect_true(all(B1[penalty > 0] == 0), info = engine)
    expect_true(all(B1[penalty == 0] != 0), info = engine)
    expect_lt(kkt_violation(pb, B1, top$lambda_max, penalty), 1e-8)
    # and just below it a penalised coefficient enters
    expect_true(any(fit$beta[, , 2][penalty > 0] != 0), info = engine)
  }
})

test_that("converged reports whether the stopping rule held, also after maxit sweeps", {
  set.seed(34)
  pb <- engine_problem(40, 6, 2, "dense")
  data <- engine_data(pb$x, pb$y)
  penalty <- matrix(1, 6, 2)
  top <- engine_lambda_max(data, pb$omega, penalty)$lambda_max
  full <- engine_path(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact")
  expect_true(full$converged)
  short <- engine_path(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact",
                       maxit = 2L)
  expect_false(short$converged)
  # exactly as many sweeps as needed: the rule held on the last one
  exact <- engine_path(data, pb$omega, top / 10, penalty, thresh = 1e-10, engine = "exact",
                       maxit = full$niter)
  expect_identical(exact$niter, full$niter)
  expect_true(exact$converged)
})
