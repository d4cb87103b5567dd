# blasso: coordinate descent on the Kronecker-structured lasso, through .C.

blasso_args <- c("beta", "qmat", "rmat", "smat", "amat", "nvar", "nblock",
                 "nscale", "lambda", "tol", "maxit", "niter", "objective")

# NAOK: .C would refuse the NaN and infinite tolerances otherwise.
run_blasso <- function(x) {
  do.call(.C, c(list("blasso"), x[blasso_args], NAOK = TRUE, PACKAGE = "Quillmere"))
}

# identical() takes -0 for +0; the solver's results are bit patterns.
expect_bits <- function(object, expected, info = NULL) {
  expect_identical(object, expected, info = info)
  expect_true(identical(object, expected, num.eq = FALSE),
              info = paste(info, "(bit for bit, signed zeros included)"))
}

# Worked problems: 1 x 1, and 2 x 1 with Q = [2 1; 1 2].
one <- list(beta = 0, qmat = 1, rmat = 3, smat = 1, amat = 3, nvar = 1L,
            nblock = 1L, nscale = 1L, lambda = 1, tol = 0, maxit = 10L,
            niter = 0L, objective = 0)
two <- list(beta = c(0, 0), qmat = c(2, 1, 1, 2), rmat = c(5, 4), smat = 1,
            amat = c(5, 4), nvar = 2L, nblock = 1L, nscale = 2L,
            lambda = c(1, 1), tol = 0, maxit = 1L, niter = 0L, objective = 0)
# `two` after three full sweeps (by hand: b1 = (4 - b2) / 2, b2 = (3 - b1) / 2).
two_sweep3 <- list(beta = c(1.6875, 0.65625), amat = c(4.34375, 2.3125),
                   objective = -4.3330078125)

test_that("blasso follows its contract on the listed cases, bit for bit", {
  big <- 2^53
  # A start where a sweep would move things, so a sweep that should not run shows.
  idle <- modifyList(two, list(maxit = 5L, niter = 99L, objective = 1.5))
  below <- local({
    r <- c(0.5, -1.25, 0, 2, -0.75, 1)
    list(beta = numeric(6), qmat = c(2, 0.5, 0, 0.5, 3, 1, 0, 1, 4), rmat = r,
         smat = c(1, 0.25, 0.25, 2), amat = r, nvar = 3L, nblock = 2L,
         nscale = 4L, lambda = abs(r) + c(0, 0.5, 0, 0, 1, 0), tol = 0,
         maxit = 5L, niter = 0L, objective = 0)
  })
  empty <- list(beta = numeric(0), qmat = numeric(0), rmat = numeric(0),
                smat = c(1, 0, 0, 1), amat = numeric(0), nvar = 0L, nblock = 2L,
                nscale = 1L, lambda = numeric(0), tol = 0, maxit = 7L,
                niter = 0L, objective = 0.75)

  # Each case: the input, then what must differ from it on return.
  cases <- list(
    "maxit 0"            = list(modifyList(idle, list(maxit = 0L)), list(niter = 0L)),
    "maxit negative"     = list(modifyList(idle, list(maxit = -3L)), list(niter = 0L)),
    "tol NaN"            = list(modifyList(idle, list(tol = NaN)), list(niter = 0L)),
    "tol Inf"            = list(modifyList(idle, list(tol = Inf)), list(niter = 0L)),
    "tol -Inf"           = list(modifyList(idle, list(tol = -Inf)), list(niter = 0L)),
    "tol 1e17"           = list(modifyList(idle, list(tol = 1e17)), list(niter = 0L)),
    "tol -1e17"          = list(modifyList(idle, list(tol = -1e17)), list(niter = 0L)),
    "tol 2^53"           = list(modifyList(idle, list(tol = big)), list(niter = 0L)),
    "tol -(2^53 + 4)"    = list(modifyList(idle, list(tol = -(big + 4))), list(niter = 0L)),
    "tol 2^54"           = list(modifyList(idle, list(tol = 2 * big)), list(niter = 0L)),
    # Start test passes; a tol this large stops after the first sweep.
    "tol 1e15"           = list(modifyList(two, list(tol = 1e15, maxit = 5L)),
                                list(beta = c(2, 0.5), amat = c(4.5, 2), niter = 1L,
                                     objective = -4.25)),
    "tol 2^53 + 2"       = list(modifyList(two, list(tol = big + 2, maxit = 5L)),
                                list(beta = c(2, 0.5), amat = c(4.5, 2), niter = 1L,
                                     objective = -4.25)),
    # A negative tol runs exactly maxit sweeps.
    "tol -1"             = list(modifyList(two, list(tol = -1, maxit = 3L)),
                                c(two_sweep3, niter = 3L)),
    "tol -2^53"          = list(modifyList(two, list(tol = -big, maxit = 3L)),
                                c(two_sweep3, niter = 3L)),
    # tol 0: the sweep that changes nothing is counted.
    "1 x 1, tol 0"       = list(one, list(beta = 2, niter = 2L, objective = -4)),
    "2 x 1, one sweep"   = list(two, list(beta = c(2, 0.5), amat = c(4.5, 2),
                                          niter = 1L, objective = -4.25)),
    "2 x 1, tol 0.001"   = list(modifyList(two, list(tol = 0.001, maxit = 1000L)),
                                list(beta = c(1.671875, 0.6640625),
                                     amat = c(4.3359375, 2.328125), niter = 4L,
                                     objective = -4.33331298828125)),
    # |A| equal to the weight: the target is +0, not -0. From B = -0.5,
    # F = 0.25, and the step down to 0 decreases F by exactly 0.25.
    "|A| == weight"      = list(list(beta = -0.5, qmat = 1, rmat = -2, smat = 1,
                                     amat = -2, nvar = 1L, nblock = 1L, nscale = 1L,
                                     lambda = 2, tol = 0, maxit = 10L, niter = 0L,
                                     objective = 0.25),
                                list(beta = 0, niter = 2L, objective = 0)),
    # -0 equals the target +0: nothing is written. A wrong step would write +0
    # to beta and turn amat[2] = -0 into +0 (coupling -1 times d = -0).
    "-0 coefficient"     = list(list(beta = c(-0, 0), qmat = c(2, -1, -1, 2),
                                     rmat = c(0.5, -0), smat = 1, amat = c(0.5, -0),
                                     nvar = 2L, nblock = 1L, nscale = 1L,
                                     lambda = c(1, 1), tol = 0, maxit = 4L,
                                     niter = 0L, objective = 0),
                                list(niter = 1L)),
    "all below weights"  = list(below, list(niter = 1L)),
    # A zero diagonal product sends the step to Inf; the zero coupling times
    # that step is NaN, and it still reaches A and the running objective, but
    # never the largest decrease: the sweeps go on to maxit.
    "zero diagonal"      = list(list(beta = c(0, 0), qmat = c(0, 0, 0, 1),
                                     rmat = c(3, 0.5), smat = 1, amat = c(3, 0.5),
                                     nvar = 2L, nblock = 1L, nscale = 1L,
                                     lambda = c(1, 1), tol = -1, maxit = 3L,
                                     niter = 0L, objective = 0),
                                list(beta = c(Inf, 0), amat = c(3, NaN), niter = 3L,
                                     objective = NaN)),
    # A zero A with a negative weight: the target is +0 as well. The step
    # raises F by 0.75 from -0.75, so the sweep's largest decrease stays 0.
    "A 0, weight < 0"    = list(list(beta = 0.5, qmat = 1, rmat = 0, smat = 1,
                                     amat = 0, nvar = 1L, nblock = 1L, nscale = 1L,
                                     lambda = -1, tol = 0, maxit = 5L, niter = 0L,
                                     objective = -0.75),
                                list(beta = 0, niter = 1L, objective = 0)),
    "p 0, tol 0"         = list(empty, list(niter = 1L)),
    "p 0, tol -0.5"      = list(modifyList(empty, list(tol = -0.5)), list(niter = 7L)),
    "K 0, tol -0.5"      = list(modifyList(empty, list(nvar = 2L, nblock = 0L,
                                                       qmat = c(1, 0, 0, 1),
                                                       smat = numeric(0), tol = -0.5)),
                                list(niter = 7L)),
    "p negative"         = list(modifyList(empty, list(nvar = -3L, tol = -0.5)),
                                list(niter = 7L))
  )

  for (name in names(cases)) {
    input <- cases[[name]][[1]]
    out <- run_blasso(input)
    expect_bits(out, modifyList(input[blasso_args], cases[[name]][[2]]), info = name)
  }
  expect_identical(1 / run_blasso(cases[["-0 coefficient"]][[1]])$beta, c(-Inf, Inf))
  expect_identical(1 / run_blasso(cases[["|A| == weight"]][[1]])$beta, Inf)
  expect_identical(1 / run_blasso(cases[["A 0, weight < 0"]][[1]])$beta, Inf)
})

test_that("blasso is found by name without PACKAGE and refuses wrong storage types", {
  out <- do.call(.C, c(list("blasso"), two[blasso_args]))
  expect_identical(out[c("beta", "amat", "niter", "objective")],
                   list(beta = c(2, 0.5), amat = c(4.5, 2), niter = 1L,
                        objective = -4.25))

  wrong <- list(
    list("beta", c(0L, 0L)),      # integer where a double is due
    list("objective", 0L),
    list("nvar", 2),              # double where an integer is due
    list("niter", 0),
    list("maxit", TRUE)
  )
  for (w in wrong) {
    x <- two
    x[[w[[1]]]] <- w[[2]]
    expect_error(run_blasso(x), "wrong type for argument", info = w[[1]])
  }
  expect_error(do.call(.C, c(list("blasso"), two[blasso_args][-13])),
               "expecting 13")
})

# Random problems: symmetric Q and S with positive definite diagonals, weights
# of which some are zero and some large enough to hold coefficients at zero.
random_problem <- function(p, K, warm) {
  spd <- function(n) crossprod(matrix(rnorm(n * n), n)) / n + diag(n)
  q <- spd(p)
  s <- spd(K)
  r <- matrix(rnorm(p * K, sd = 2), p)
  lambda <- matrix(runif(p * K, 0, 2) * rbinom(p * K, 1, 0.7), p)
  b <- matrix(0, p, K)
  if (warm) b[] <- rnorm(p * K) * rbinom(p * K, 1, 0.5)
  list(beta = as.vector(b), qmat = as.vector(q), rmat = as.vector(r),
       smat = as.vector(s), amat = as.vector(working_matrix(b, q, r, s)),
       nvar = as.integer(p), nblock = as.integer(K), nscale = 3L,
       lambda = as.vector(lambda), tol = 0, maxit = 1L, niter = 0L,
       objective = objective_of(b, q, r, s, lambda, 3))
}

as_mat <- function(x, p, K) matrix(x, p, K)
diag_products <- function(q, s) outer(diag(q), diag(s))
working_matrix <- function(b, q, r, s) r - q %*% b %*% t(s) + diag_products(q, s) * b
objective_of <- function(b, q, r, s, lambda, n) {
  (sum(b * (q %*% b %*% t(s))) - 2 * sum(r * b) + 2 * sum(lambda * abs(b))) / n
}

shapes <- list(c(1, 1), c(1, 4), c(4, 1), c(3, 3), c(5, 2), c(2, 6))

test_that("blasso keeps A and the objective consistent with B, and converges to the fixed point", {
  set.seed(31)
  for (shape in shapes) for (warm in c(FALSE, TRUE)) {
    p <- shape[1]
    K <- shape[2]
    info <- sprintf("%d x %d, %s start", p, K, if (warm) "warm" else "cold")
    x <- modifyList(random_problem(p, K, warm), list(tol = 1e-15, maxit = 5000L))
    out <- run_blasso(x)
    q <- as_mat(x$qmat, p, p)
    s <- as_mat(x$smat, K, K)
    r <- as_mat(x$rmat, p, K)
    lambda <- as_mat(x$lambda, p, K)
    b <- as_mat(out$beta, p, K)
    a <- as_mat(out$amat, p, K)

    expect_lt(out$niter, x$maxit)
    expect_equal(a, working_matrix(b, q, r, s), tolerance = 1e-10, info = info)
    expect_equal(out$objective, objective_of(b, q, r, s, lambda, x$nscale),
                 tolerance = 1e-10, info = info)
    expect_lte(out$objective, x$objective + 1e-12)
    target <- sign(a) * pmax(abs(a) - lambda, 0) / diag_products(q, s)
    expect_equal(b, target, tolerance = 1e-6, info = info)
    # Well inside its threshold a coefficient is exactly zero.
    inside <- abs(a) < lambda - 1e-8
    expect_true(all(b[inside] == 0), info = info)
  }
})

test_that("blasso continues where it stopped and repeats itself bit for bit", {
  set.seed(32)
  for (shape in shapes) {
    x <- modifyList(random_problem(shape[1], shape[2], TRUE), list(tol = -1))
    info <- sprintf("%d x %d", shape[1], shape[2])
    continue <- function(first, more) {
      out <- run_blasso(modifyList(x, list(maxit = first)))
      run_blasso(modifyList(out, list(maxit = more)))
    }
    once <- run_blasso(modifyList(x, list(maxit = 2L)))
    expect_bits(continue(1L, 1L)[c("beta", "amat", "objective")],
                once[c("beta", "amat", "objective")], info = info)
    expect_bits(continue(3L, 4L)[c("beta", "amat", "objective")],
                run_blasso(modifyList(x, list(maxit = 7L)))[c("beta", "amat", "objective")],
                info = info)
    expect_bits(run_blasso(modifyList(x, list(maxit = 2L))), once, info = info)
    expect_identical(once$niter, 2L)
  }
})

# The steps of one call written out in R, one IEEE operation at a time; the
# solver must give exactly these bits, so no operation may be reordered or fused.
reference_blasso <- function(x) {
  p <- x$nvar; K <- x$nblock; n <- as.double(x$nscale)
  b <- x$beta; a <- x$amat; q <- x$qmat; s <- x$smat; r <- x$rmat
  lam <- x$lambda; obj <- x$objective; sweeps <- 0L
  if (!isTRUE(x$tol + 1 > x$tol)) return(modifyList(x, list(niter = 0L)))
  while (x$maxit > sweeps) {
    dmax <- 0
    sweeps <- sweeps + 1L
    for (j in seq_len(K) - 1L) for (k in seq_len(p) - 1L) {
      kj <- j * p + k + 1
      av <- a[kj]
      z <- abs(av) - lam[kj]
      target <- if (!isTRUE(z > 0)) 0 else if (av > 0) z else if (av < 0) -z else 0
      h <- q[k * p + k + 1] * s[j * K + j + 1]
      new <- target / h
      old <- b[kj]
      if (isTRUE(old == new)) next
      d <- old - new
      acc <- 0
      for (l in seq_len(K) - 1L) for (m in seq_len(p) - 1L) {
        if (m == k && l == j) next
        ml <- l * p + m + 1
        mm <- (q[k * p + m + 1] * s[j * K + l + 1]) * d
        a[ml] <- a[ml] + mm
        acc <- acc + mm * b[ml]
      }
      dec <- ((acc + d * ((-r[kj] - a[kj]) + (old + new) * h)) +
                (2 * lam[kj]) * (abs(old) - abs(new))) / n
      b[kj] <- new
      obj <- obj - dec
      if (isTRUE(dec > dmax)) dmax <- dec
    }
    if (!isTRUE(dmax > x$tol)) break
  }
  modifyList(x, list(beta = b, amat = a, niter = sweeps, objective = obj))
}

# Every coefficient but the last one in storage order sits exactly at its
# fixed point (unit diagonals, dyadic values), so a sweep moves only the last
# one, after every other coefficient has been visited; from objective 0 the
# returned objective is minus that step's decrease, to the last bit, and its
# running sum covers every other entry.
one_step_problem <- function(p, K) {
  pk <- p * K
  off <- function(n) {
    x <- matrix(runif(n * n, -0.5, 0.5), n)
    x <- x + t(x)
    diag(x) <- 1
    x
  }
  b <- round(rnorm(pk) * 64) / 64
  b[b == 0] <- 0.5
  lambda <- round(runif(pk) * 8) / 8
  a <- b + lambda * sign(b)
  b[pk] <- 0
  a[pk] <- 3 + lambda[pk]
  list(beta = b, qmat = as.vector(off(p)), rmat = rnorm(pk), smat = as.vector(off(K)),
       amat = a, nvar = as.integer(p), nblock = as.integer(K), nscale = 3L,
       lambda = lambda, tol = 0, maxit = 1L, niter = 0L, objective = 0)
}

test_that("blasso rounds exactly as its steps prescribe", {
  set.seed(33)
  for (shape in shapes) for (warm in c(FALSE, TRUE)) {
    x <- modifyList(random_problem(shape[1], shape[2], warm),
                    list(tol = 1e-6, maxit = 6L))
    expect_bits(run_blasso(x), reference_blasso(x)[blasso_args],
                info = sprintf("%d x %d", shape[1], shape[2]))
  }
  for (shape in shapes[-1]) for (rep in 1:3) {
    x <- one_step_problem(shape[1], shape[2])
    out <- run_blasso(x)
    info <- sprintf("one step, %d x %d", shape[1], shape[2])
    expect_identical(which(out$beta != x$beta), length(x$beta), info = info)
    expect_bits(out, reference_blasso(x)[blasso_args], info = info)
  }
})
