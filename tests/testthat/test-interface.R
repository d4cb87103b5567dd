# The R functions around the library: the matrix wrappers and the solver's
# fit, path and regression front.

rnd <- function(r, c) matrix(stats::rnorm(r * c), r, c)

# Each wrapper with arguments that fit, base R's answer, arguments that do
# not fit and the message that names them.
wrapper_cases <- function() {
  sym <- crossprod(rnd(4, 4)) + diag(4)
  sq <- rnd(4, 4)
  list(
    qm_xy = list(list(rnd(2, 3), rnd(3, 4)), function(x, y) x %*% y,
                 list(rnd(2, 3), rnd(2, 4)), "ncol(x) = 3 but nrow(y) = 2"),
    qm_txy = list(list(rnd(3, 2), rnd(3, 4)), function(x, y) t(x) %*% y,
                  list(rnd(3, 2), rnd(2, 4)), "nrow(x) = 3 but nrow(y) = 2"),
    qm_xty = list(list(rnd(2, 3), rnd(4, 3)), function(x, y) x %*% t(y),
                  list(rnd(2, 3), rnd(3, 2)), "ncol(x) = 3 but ncol(y) = 2"),
    qm_xyx = list(list(rnd(2, 3), rnd(3, 2)), function(x, y) x %*% y %*% x,
                  list(rnd(2, 3), rnd(3, 3)), "ncol(y) = 3 but nrow(x) = 2"),
    qm_xytx = list(list(rnd(2, 3), rnd(3, 3)), function(x, y) x %*% y %*% t(x),
                   list(rnd(2, 3), rnd(3, 2)), "ncol(y) = 2 but ncol(x) = 3"),
    qm_xyz = list(list(rnd(2, 3), rnd(3, 4), rnd(4, 5)), function(x, y, z) x %*% y %*% z,
                  list(rnd(2, 3), rnd(3, 4), rnd(3, 5)), "ncol(y) = 4 but nrow(z) = 3"),
    qm_xytz = list(list(rnd(2, 3), rnd(3, 4), rnd(5, 4)), function(x, y, z) x %*% y %*% t(z),
                   list(rnd(2, 3), rnd(2, 4), rnd(5, 4)), "ncol(x) = 3 but nrow(y) = 2"),
    qm_txyz = list(list(rnd(4, 2), rnd(4, 3), rnd(3, 5)), function(x, y, z) t(x) %*% y %*% z,
                   list(rnd(4, 2), rnd(3, 3), rnd(3, 5)), "nrow(x) = 4 but nrow(y) = 3"),
    qm_x_plus_tx = list(list(sq), function(x) x + t(x),
                        list(rnd(2, 3)), "'x' must be square: nrow(x) = 2 but ncol(x) = 3"),
    qm_square = list(list(rnd(2, 3)), function(x) x * x, NULL, NULL),
    qm_hadamard = list(list(rnd(2, 3), rnd(2, 3)), function(x, y) x * y,
                       list(rnd(2, 3), rnd(3, 2)), "dim(x) = 2 x 3 but dim(y) = 3 x 2"),
    qm_crossprod = list(list(rnd(5, 3)), crossprod, NULL, NULL),
    qm_tcrossprod = list(list(rnd(3, 5)), tcrossprod, NULL, NULL),
    qm_eigenvalues = list(list(sq), function(x) eigen(x, only.values = TRUE)$values,
                          list(rnd(3, 2)), "nrow(x) = 3 but ncol(x) = 2"),
    qm_eigen_sym = list(list(sym), function(x) eigen(x, symmetric = TRUE),
                        list(rnd(3, 2)), "nrow(x) = 3 but ncol(x) = 2"),
    qm_inverse = list(list(sq), solve, list(rnd(3, 2)), "nrow(x) = 3 but ncol(x) = 2")
  )
}

test_that("every wrapper agrees with base R and returns the plain result", {
  set.seed(11)
  cases <- wrapper_cases()
  expect_setequal(names(cases), getNamespaceExports("Quillmere")[
    grepl("^qm_", getNamespaceExports("Quillmere")) &
      !grepl("blasso|mvreg|partial_cor", getNamespaceExports("Quillmere"))])
  for (name in names(cases)) {
    f <- getExportedValue("Quillmere", name)
    got <- do.call(f, cases[[name]][[1]])
    want <- do.call(cases[[name]][[2]], cases[[name]][[1]])
    if (name == "qm_eigenvalues") {
      expect_type(got, "complex")
      key <- function(v) v[order(Re(v), Im(v))]
      expect_equal(key(got), key(as.complex(want)), tolerance = 1e-10, info = name)
    } else if (name == "qm_eigen_sym") {
      expect_named(got, c("values", "vectors"))
      expect_equal(got$values, rev(want$values), tolerance = 1e-10)
      # the same eigenvectors up to sign
      expect_equal(abs(crossprod(got$vectors, want$vectors[, 4:1])), diag(4), tolerance = 1e-8)
    } else {
      expect_identical(attributes(got), list(dim = dim(want)), info = name)
      expect_equal(got, want, tolerance = 1e-12, info = name)
    }
  }
  # exactly symmetric where the operation promises it
  x <- rnd(7, 5)
  expect_identical(qm_crossprod(x), t(qm_crossprod(x)))
  s <- qm_x_plus_tx(rnd(4, 4))
  expect_identical(s, t(s))
})

test_that("shape errors name the wrapper's arguments and come from its call", {
  set.seed(12)
  cases <- wrapper_cases()
  for (name in names(cases)) {
    bad <- cases[[name]][[3]]
    if (is.null(bad)) next
    f <- getExportedValue("Quillmere", name)
    err <- tryCatch(do.call(f, bad), error = identity)
    expect_s3_class(err, "error")
    expect_true(grepl(cases[[name]][[4]], conditionMessage(err), fixed = TRUE),
                info = paste(name, conditionMessage(err)))
    expect_identical(conditionCall(err)[[1]], f, info = name)
  }
})

test_that("a refused argument is named, judged by type before shape", {
  set.seed(13)
  cases <- wrapper_cases()
  refused <- list(
    list(matrix("a", 2, 2), "must be a numeric matrix, not of type character"),
    list(list(1, 2), "must be a numeric matrix, not of type list"),
    list(NULL, "must be a numeric matrix, not of type NULL"),
    list(c("a", "b"), "must be a numeric matrix, not of type character"),
    list(1:4, "must be a matrix, not a vector of length 4"),
    list(factor(c("a", "b")), "must be a matrix, not a vector of length 2"),
    list(array(0, c(2, 2, 2)), "must be a matrix, not an array of dim 2 x 2 x 2")
  )
  for (name in names(cases)) {
    f <- getExportedValue("Quillmere", name)
    args <- cases[[name]][[1]]
    for (i in seq_along(args)) {
      for (r in refused) {
        a <- args
        a[i] <- list(r[[1]])
        expect_error(do.call(f, a), paste0("'", names(formals(f))[i], "' ", r[[2]]),
                     fixed = TRUE, info = name)
      }
    }
  }
  # admitted types other than double go through to the library's coercion
  xi <- matrix(1:6, 2)
  expect_identical(qm_xy(xi, t(xi) == 1), xi %*% (t(xi) == 1) + 0)
  expect_identical(qm_square(matrix(as.raw(3), 1)), matrix(9))
})

# ---- The solver ---------------------------------------------------------------

# A small multivariate regression as solver input, with base R's products.
toy_problem <- function(n = 40, p = 6, K = 3) {
  X <- rnd(n, p)
  Y <- X[, 1:K] %*% diag(K) + rnd(n, K)
  omega <- solve(0.4^abs(outer(1:K, 1:K, "-")))
  list(X = X, Y = Y, Omega = omega, Q = crossprod(X), S = omega,
       R = t(X) %*% Y %*% omega, n = n)
}

objective_at <- function(pb, B, lambda) {
  (sum(B * (pb$Q %*% B %*% t(pb$S))) - 2 * sum(pb$R * B) + 2 * sum(lambda * abs(B))) / pb$n
}

test_that("the fit passes the solver its arguments as the solver needs them", {
  # two coordinates, four sweeps, every value exact in binary
  fit <- qm_blasso(matrix(c(2, 1, 1, 2), 2), matrix(1), matrix(c(5, 4)), 1, 2, tol = 0.001)
  expect_s3_class(fit, "qm_blasso")
  expect_identical(coef(fit), matrix(c(1.671875, 0.6640625)))
  expect_identical(fit$amat, matrix(c(4.3359375, 2.328125)))
  expect_identical(fit$niter, 4L)
  expect_identical(fit$objective, -4.33331298828125)
  expect_true(fit$converged)
  # maxit reached is not convergence
  expect_false(qm_blasso(matrix(c(2, 1, 1, 2), 2), matrix(1), matrix(c(5, 4)), 1, 2,
                         tol = 0, maxit = 1L)$converged)
})

test_that("a warm start reaches the cold start's solution and objective", {
  set.seed(21)
  pb <- toy_problem()
  lam <- matrix(stats::runif(18, 2, 6), 6, 3)
  cold <- qm_blasso(pb$Q, pb$S, pb$R, lam, pb$n, tol = 1e-12)
  from_fit <- qm_blasso(pb$Q, pb$S, pb$R, lam, pb$n, tol = 1e-12,
                        start = qm_blasso(pb$Q, pb$S, pb$R, 30, pb$n))
  from_matrix <- qm_blasso(pb$Q, pb$S, pb$R, lam, pb$n, tol = 1e-12, start = rnd(6, 3))
  for (warm in list(from_fit, from_matrix)) {
    expect_equal(coef(warm), coef(cold), tolerance = 1e-6)
    expect_equal(warm$objective, cold$objective, tolerance = 1e-9)
    expect_equal(warm$objective, objective_at(pb, coef(warm), lam), tolerance = 1e-9)
  }
  # and it is the lasso's solution: R - Q B t(S) equals lambda * sign(B) where
  # B is non-zero and lies within +-lambda where B is zero
  B <- coef(cold)
  G <- pb$R - pb$Q %*% B %*% t(pb$S)
  slack <- 1e-5 * max(abs(pb$R))
  expect_true(any(B != 0) && any(B == 0))
  expect_lt(max(abs(G - lam * sign(B))[B != 0]), slack)
  expect_true(all(abs(G[B == 0]) <= lam[B == 0] + slack))
  # the working matrix that comes back matches the coefficients
  B <- coef(from_matrix)
  H <- outer(diag(pb$Q), diag(pb$S))
  expect_equal(from_matrix$amat, pb$R - pb$Q %*% B %*% t(pb$S) + H * B, tolerance = 1e-9)
  # continuing a converged fit changes nothing material
  again <- qm_blasso(pb$Q, pb$S, pb$R, lam, pb$n, tol = 1e-12, start = cold)
  expect_equal(coef(again), coef(cold), tolerance = 1e-6)
})

test_that("every precondition of the solver is checked, naming the argument", {
  set.seed(22)
  pb <- toy_problem(p = 3, K = 2)
  good <- list(Q = pb$Q, S = pb$S, R = pb$R, lambda = 1, n = pb$n)
  asym <- pb$Q
  asym[1, 2] <- asym[1, 2] + 1
  zero_diag <- pb$S
  zero_diag[2, 2] <- 0
  cases <- list(
    list(Q = pb$Q[, 1:2], "'Q' must be square"),
    list(Q = asym, "'Q' must be symmetric"),
    list(Q = -pb$Q, "'Q' must have positive diagonal"),
    list(Q = "a", "'Q' must be a numeric matrix"),
    list(S = zero_diag, "'S' must have positive diagonal"),
    list(S = diag(3), "'R' must be 3 x 3"),
    list(S = matrix(c(1, NA, NA, 1), 2), "'S' must hold finite numbers"),
    list(R = pb$R[1:2, ], "'R' must be 3 x 2"),
    list(R = c(pb$R), "'R' must be a numeric matrix"),
    list(R = pb$R * 1e300, "'R' is too large for the objective to be a number"),
    list(lambda = -1, "'lambda' must be a finite number >= 0 or a 3 x 2 matrix"),
    list(lambda = NA, "'lambda' must be"),
    list(lambda = c(1, 2), "'lambda' must be"),
    list(lambda = matrix(1, 2, 3), "'lambda' must be"),
    list(n = 0, "'n' must be a positive whole number"),
    list(n = 2.5, "'n' must be"),
    list(n = 2^31, "'n' must be"),
    list(tol = -1, "'tol' must be a finite number >= 0"),
    list(tol = NaN, "'tol' must be"),
    list(tol = 1e17, "'tol' must be"),
    list(maxit = 0, "'maxit' must be a positive whole number"),
    list(maxit = c(5, 6), "'maxit' must be"),
    list(start = matrix(0, 2, 2), "'start' must be NULL, an earlier fit or a finite 3 x 2 matrix"),
    list(start = matrix(Inf, 3, 2), "'start' must be"),
    list(engine = "bogus", "'engine' must be one of \"exact\", \"fast\"")
  )
  for (case in cases) {
    args <- utils::modifyList(good, case[1])
    expect_error(do.call(qm_blasso, args), case[[2]], fixed = TRUE, info = case[[2]])
  }
  expect_error(qm_blasso_path(pb$Q, pb$S, pb$R, pb$n, engine = "slow"),
               "'engine' must be one of \"exact\", \"fast\"", fixed = TRUE)
  # an objective beyond double's range is refused by the path as by one fit,
  # and large data whose objective is a number are fitted with finite results
  expect_error(qm_blasso_path(pb$Q, pb$S, pb$R * 1e300, n = 10, nlambda = 3),
               "'R' is too large for the objective to be a number", fixed = TRUE)
  for (engine in c("exact", "fast")) {
    path <- qm_blasso_path(pb$Q, pb$S, pb$R * 1e150, n = 10, nlambda = 3, engine = engine)
    expect_true(all(is.finite(path$objective)) && all(is.finite(path$coefficients)), info = engine)
    one <- qm_blasso(pb$Q, pb$S, pb$R * 1e150, path$lambda[3] * 10, n = 10, engine = engine)
    expect_true(is.finite(one$objective), info = engine)
  }
  # a numeric matrix of another class is read as its numbers
  plain <- coef(qm_blasso(pb$Q, pb$S, pb$R, 1, pb$n))
  for (Q in list(structure(pb$Q, class = "foo"), as.table(pb$Q))) {
    expect_identical(coef(qm_blasso(Q, pb$S, pb$R, 1, pb$n)), plain, info = class(Q))
  }
  # symmetric up to rounding is accepted
  near <- pb$Q
  near[1, 2] <- near[1, 2] * (1 + 1e-15)
  expect_s3_class(qm_blasso(near, pb$S, pb$R, 1, pb$n), "qm_blasso")
})

test_that("the path starts from all zeros and warm-starts down the levels", {
  set.seed(23)
  pb <- toy_problem()
  w <- matrix(stats::runif(18, 0.5, 2), 6, 3)
  path <- qm_blasso_path(pb$Q, pb$S, pb$R, pb$n, weights = w, nlambda = 6, tol = 1e-12)
  expect_s3_class(path, "qm_blasso_path")
  expect_equal(path$lambda[1], max(abs(pb$R) / w))
  expect_true(all(diff(path$lambda) < 0))
  expect_identical(dim(coef(path)), c(6L, 3L, 6L))
  expect_true(all(coef(path, 1) == 0))
  expect_gt(path$nonzero[6], 0)
  expect_identical(path$nonzero, as.integer(apply(coef(path) != 0, 3, sum)))
  # each level is the solution at that level, whatever the path before it
  for (l in c(3, 6)) {
    cold <- qm_blasso(pb$Q, pb$S, pb$R, path$lambda[l] * w, pb$n, tol = 1e-12)
    expect_equal(coef(path, l), coef(cold), tolerance = 1e-6)
    expect_equal(path$objective[l], cold$objective, tolerance = 1e-9)
  }
  # unpenalised coefficients are never held at zero; given levels are used as given
  w[2, 2] <- 0
  given <- qm_blasso_path(pb$Q, pb$S, pb$R, pb$n, weights = w, lambda = c(1e6, 1))
  expect_identical(given$lambda, c(1e6, 1))
  expect_identical(which(coef(given, 1) != 0), 2L + 6L)
  expect_error(qm_blasso_path(pb$Q, pb$S, pb$R, pb$n, lambda = c(1, 2)), "non-increasing")
  expect_error(qm_blasso_path(pb$Q, pb$S, pb$R, pb$n, weights = 0), "positive entry")
})

test_that("the regression front is the solver on t(x) x, omega and t(x) y omega", {
  set.seed(24)
  pb <- toy_problem()
  colnames(pb$X) <- paste0("x", 1:6)
  colnames(pb$Y) <- paste0("y", 1:3)
  # without intercept and standardisation the fit is the solver's problem
  # with penalty n * lambda, to the solver's accuracy
  lam <- c(0.5, 0.1, 0.02)
  fit <- qm_mvreg(pb$X, pb$Y, pb$Omega, lambda = lam, intercept = FALSE,
                  standardize = FALSE, standardize_response = FALSE, thresh = 1e-16,
                  engine = "exact")
  expect_identical(dimnames(beta_array(fit))[1:2], list(paste0("x", 1:6), paste0("y", 1:3)))
  for (l in seq_along(lam)) {
    by_hand <- qm_blasso(pb$Q, pb$S, pb$R, lambda = pb$n * lam[l], n = pb$n, tol = 1e-16,
                         maxit = 100000L)
    expect_true(by_hand$converged)
    expect_equal(unname(beta_array(fit)[, , l]), unname(coef(by_hand)), tolerance = 1e-7)
  }
  expect_identical(fit$a0, matrix(0, 3, 3, dimnames = dimnames(fit$a0)))
  # errors are stated in terms of x, y and omega
  expect_error(qm_mvreg(pb$X, pb$Y[-1, ], pb$Omega), "nrow(x) = 40 but nrow(y) = 39",
               fixed = TRUE)
  expect_error(qm_mvreg(pb$X, pb$Y, diag(2)), "'omega' must be 3 x 3", fixed = TRUE)
  lopsided <- pb$Omega
  lopsided[1, 2] <- lopsided[1, 2] + 0.1
  expect_error(qm_mvreg(pb$X, pb$Y, lopsided), "'omega' must be symmetric", fixed = TRUE)
})
