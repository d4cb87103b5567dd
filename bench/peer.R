# Fitting along a path of penalties against glmnet, each at matched accuracy,
# timed side by side in one R process.
#
#   Rscript bench/peer.R            every case (what `make bench` runs); writes
#                                   the "fitting against glmnet" section of
#                                   bench/results.md
#   Rscript bench/peer.R CASE ...   only the named cases (see `cases` below,
#                                   e.g. k1-500x500 cv-k1), printed, not written
#   Rscript bench/peer.R default    one response at both packages' default
#                                   thresh (the K = 1 cases and a tall
#                                   20000 x 200 design); writes the "default
#                                   accuracy" section
#
# Run from the package root after `make install`; bench/setup-glmnet.sh
# installs Debian's r-cran-glmnet (glmnet is no dependency of the package).
#
# The problems. Every case fits 30 levels from the largest useful penalty
# down to 1% of it, the same levels for both packages:
#
# - K = 1, Omega = 1: qm_mvreg(x, y) and glmnet(x, y), both with their
#   defaults, an intercept and standardised columns (by the 1/n standard
#   deviation), which is one problem:
#     (1 / (2n)) sum((y - a0 - x b)^2) + lambda * sum(sd_j * |b_j|).
# - K = 10, Omega = I: qm_mvreg(x, Y, omega = diag(K)) against K glmnet fits,
#   one per column of Y; with omega = I the problem is the sum of the K
#   single-response problems at the same lambda.
# - General Omega (Omega[j, k] = 0.7^|j - k|, dense; the errors' covariance
#   is its inverse): with U = chol(Omega), tr(E Omega t(E)) is the squared
#   norm of vec(E t(U)) = vec(Y t(U)) - (U %x% x) vec(B), so the problem is
#   the lasso on the design U %x% x (nK x pK, whose cross product is
#   Omega %x% crossprod(x)) and the response vec(Y t(U)). glmnet divides the
#   squared norm by its number of observations, nK, rather than n, so it is
#   given lambda / K. Its single intercept and its column scaling would not
#   be ours, so x and Y are centred here and both packages run with
#   intercept = FALSE, standardize = FALSE. The design is built before the
#   timing and not timed.
# - p = 20000, n = 200, K = 5, Omega = I in residual mode, against K glmnet
#   fits; with R's allocation during the fit (bench::mark's mem_alloc) set
#   against the size of x.
# - The elastic net, alpha = 0.5, K = 1: MASS::Boston (medv on the other 13
#   columns) and a 1000 x 2000 simulation, both with their defaults
#   otherwise, which is one problem:
#     (1 / (2n)) sum((y - a0 - x b)^2)
#       + lambda * sum(alpha * sd_j * |b_j| + (1 - alpha) / 2 * sd_j^2 / sd_y * b_j^2),
#   sd_y the 1/n standard deviation of y (glmnet fits y in units of it,
#   which puts it into the ridge part). Its levels run from the lasso's
#   largest useful penalty over alpha.
#
# Matched accuracy. The objective above is computed here in base R from the
# coefficients each package returns (coef()). The reference at each level is
# the smaller of the two packages' objectives at their tightest tolerance
# (1e-14); each package then runs at the loosest tolerance of 1e-3, 10^-3.25,
# 10^-3.5, ..., 1e-14, a quarter of a decade apart (glmnet's `thresh` and
# ours, which mean the same: the largest
# decrease of the objective by one coordinate step in a full sweep, relative
# to the null deviance) whose objective is within 1e-8 of the reference,
# relatively, at every level. Then both are timed at those tolerances,
# interleaved: one bench::mark over rounds of the two, times pooled, medians
# compared.
#
# Sparse x ("sparse-2000x5000", "sparse-10000x50000"): K = 1, one
# Matrix::rsparsematrix() design (0.5% and 0.1% of the entries non-zero,
# standard normal values) handed as the same "dgCMatrix" to qm_mvreg(x, y)
# and glmnet(x, y), both on their default paths (100 levels down to 1% of
# the largest useful penalty, which both compute alike, each ending early
# by glmnet's rule), an intercept and standardised columns. Matched
# accuracy as above, on the levels both fitted: each fit at level l has the
# same lambda to rounding, and the objective is computed from the returned
# coefficients with Matrix's products (x is never densified here either).
# At 10000 x 50000 matching takes too long (the fits at 1e-14): both run at
# glmnet's default thresh, 1e-7, which means the same for both, and the
# objectives' largest relative gap at it is reported.
# Memory: R's allocation during one fit (mem_alloc) against object.size(x),
# and apart from the fit's dense p x L coefficient arrays (the
# allocations of at least half of 8 p L bytes, found by Rprofmem), which are
# the fit object's shape rather than the handling of x.
#
# Small data at defaults ("small"): qm_mvreg(x, y) against glmnet(x, y) and
# qm_cv_mvreg(x, y, foldid = foldid) against cv.glmnet(x, y, foldid =
# foldid), both packages at their default settings, on six of R's data sets
# with one response (MASS::Boston, mtcars, swiss, LifeCycleSavings, longley,
# stackloss): 10 folds, or n %/% 3 for the two with fewer than 30
# observations (the package needs three in each), the same foldid for both.
# Here the R layer's own cost shows, not the engine's.
#
# Cross-validation: qm_cv_mvreg against cv.glmnet for K = 1 at (500, 500),
# with the same folds and levels and each package's matched tolerance from
# the fitting case (time ratio, and the two lambda_min); and 10-fold
# cross-validation at (500, 200, 10) with Omega estimated, under
# plan(sequential) and plan(multisession) with 2 and 4 workers (speed-ups,
# and whether the numbers are the same under all).

suppressPackageStartupMessages({
  library(bench)
  library(glmnet)
  library(future)
})

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
args <- commandArgs(trailingOnly = TRUE)
# The package from the project's library, also in the worker processes of
# the multisession plan, which take the parent's library paths.
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
source(file.path(root, "bench", "sections.R"))
source(file.path(root, "bench", "matching.R"))

started <- Sys.time()
nlevels <- 30
# A quarter of a decade apart: on a grid of whole decades a package whose
# rule sits just past a grid point pays for a whole decade more.
tolerances <- 10^-seq(3, 14, by = 0.25)
goal_error <- 1e-8

# ---- The two packages, as a user calls them ---------------------------------------

# Every Quillmere fit of this benchmark goes through these two functions.
# The responses in their own units, as K separate glmnet fits (and glmnet's
# equivalent single-response problem) see them.
qm_fit <- function(x, y, omega, lambda, thresh, intercept, standardize, mode = "auto",
                   alpha = 1) {
  qm_mvreg(x, y, omega = omega, lambda = lambda, thresh = thresh, alpha = alpha,
           intercept = intercept, standardize = standardize, standardize_response = FALSE,
           engine = "fast", mode = mode)
}

# Intercepts (K x L) and coefficients (p x K x L) of a fit at its levels.
qm_coef <- function(fit, lambda, p, K) {
  cf <- coef(fit, s = lambda)
  if (!is.list(cf)) cf <- list(cf)
  a0 <- matrix(0, K, length(lambda))
  beta <- array(0, c(p, K, length(lambda)))
  for (k in seq_len(K)) {
    ck <- as.matrix(cf[[k]])
    a0[k, ] <- ck[1, ]
    beta[, k, ] <- ck[-1, ]
  }
  list(a0 = a0, beta = beta)
}

# glmnet on each column of y (K = 1: the one column); or, for the
# vectorised problem, one fit on its design and response.
glmnet_fit <- function(x, y, lambda, thresh, intercept, standardize, alpha = 1) {
  y <- as.matrix(y)
  lapply(seq_len(ncol(y)), function(k) {
    glmnet(x, y[, k], family = "gaussian", lambda = lambda, thresh = thresh, alpha = alpha,
           intercept = intercept, standardize = standardize)
  })
}

glmnet_coef <- function(fits, p, K, L) {
  if (length(fits) == 1L && nrow(fits[[1]]$beta) == p * K && K > 1) {
    # vec(B), fitted without an intercept
    return(list(a0 = matrix(0, K, L), beta = array(as.matrix(fits[[1]]$beta), c(p, K, L))))
  }
  a0 <- matrix(0, K, L)
  beta <- array(0, c(p, K, L))
  for (k in seq_len(K)) {
    cf <- as.matrix(coef(fits[[k]]))
    a0[k, ] <- cf[1, ]
    beta[, k, ] <- cf[-1, ]
  }
  list(a0 = a0, beta = beta)
}

# ---- The problems ---------------------------------------------------------------------

ar1 <- function(K, rho) rho^abs(outer(seq_len(K), seq_len(K), "-"))

make_problem <- function(n, p, K, omega_kind, seed) {
  if (identical(seed, "Boston")) {
    x <- as.matrix(MASS::Boston[, names(MASS::Boston) != "medv"])
    y <- matrix(MASS::Boston$medv)
    return(list(x = x, y = y, n = nrow(x), p = ncol(x), K = 1L, omega = matrix(1), kind = "one"))
  }
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  active <- seq_len(min(10, p))
  B[active, ] <- rnorm(length(active) * K)
  omega <- switch(omega_kind, one = matrix(1), identity = diag(K), ar1 = ar1(K, 0.7))
  E <- matrix(rnorm(n * K), n, K) %*% chol(solve(omega))
  y <- 1 + x %*% B + 2 * E
  list(x = x, y = y, n = n, p = p, K = K, omega = omega, kind = omega_kind)
}

# The problem as both packages are asked to solve it: the data, omega, the
# weights w (p x K) on |B| and the settings.
setup_case <- function(pr, alpha = 1) {
  if (pr$kind == "ar1") {
    x <- scale(pr$x, scale = FALSE)
    y <- scale(pr$y, scale = FALSE)
    attributes(x) <- list(dim = dim(pr$x))
    attributes(y) <- list(dim = dim(pr$y))
    intercept <- standardize <- FALSE
  } else {
    x <- pr$x
    y <- pr$y
    intercept <- standardize <- TRUE
  }
  n <- pr$n
  w <- if (standardize) sqrt(colMeans(sweep(x, 2, colMeans(x))^2)) else rep(1, pr$p)
  w <- matrix(w, pr$p, pr$K)
  # largest useful penalty: where the gradient at B = 0 meets the weights
  xc <- if (intercept) sweep(x, 2, colMeans(x)) else x
  yc <- if (intercept) sweep(y, 2, colMeans(y)) else y
  grad <- crossprod(xc, yc %*% pr$omega) / n
  lambda_max <- max(abs(grad) / w) / max(alpha, 1e-3)
  lambda <- lambda_max * 10^seq(0, -2, length.out = nlevels)
  # the ridge part's weights (K = 1 only)
  v <- w^2 / sqrt(mean(yc^2))
  c(pr, list(x = x, y = y, w = w, v = v, alpha = alpha, intercept = intercept,
             standardize = standardize, lambda = lambda))
}

# Objective of coefficients cf (list(a0, beta)) at every level.
objective <- function(cs, cf) {
  vapply(seq_along(cs$lambda), function(l) {
    B <- matrix(cf$beta[, , l], cs$p, cs$K)
    E <- cs$y - rep(cf$a0[, l], each = cs$n) - cs$x %*% B
    ridge <- if (cs$alpha < 1) (1 - cs$alpha) / 2 * sum(cs$v * B^2) else 0
    sum((E %*% cs$omega) * E) / (2 * cs$n) + cs$lambda[l] * (cs$alpha * sum(cs$w * abs(B)) + ridge)
  }, 0)
}

# ---- Cases ----------------------------------------------------------------------------

# Each case: the problem, how Quillmere fits it and how glmnet does.
define_case <- function(name, n, p, K, omega_kind, seed, mode = "auto", rounds = 5,
                        min_time = 0.2, target, alpha = 1) {
  list(name = name, n = n, p = p, K = K, omega_kind = omega_kind, seed = seed,
       mode = mode, rounds = rounds, min_time = min_time, target = target, alpha = alpha)
}
cases <- list(
  define_case("k1-200x50", 200, 50, 1, "one", 11, rounds = 10, min_time = 0.1, target = 1.0),
  define_case("k1-500x500", 500, 500, 1, "one", 12, target = 1.0),
  define_case("k1-1000x2000", 1000, 2000, 1, "one", 13, target = 1.0),
  define_case("i10-200x50", 200, 50, 10, "identity", 21, rounds = 10, min_time = 0.1, target = 0.5),
  define_case("i10-500x500", 500, 500, 10, "identity", 22, target = 0.5),
  define_case("i10-1000x2000", 1000, 2000, 10, "identity", 23, rounds = 3, target = 0.5),
  define_case("ar1-200x50", 200, 50, 10, "ar1", 31, target = 0.5),
  define_case("ar1-500x200", 500, 200, 10, "ar1", 32, rounds = 3, target = 0.5),
  define_case("wide-200x20000", 200, 20000, 5, "identity", 41, mode = "residual", rounds = 3,
              target = 1.0),
  define_case("en-boston", 506, 13, 1, "one", "Boston", rounds = 10, min_time = 0.1,
              target = 1.0, alpha = 0.5),
  define_case("en-1000x2000", 1000, 2000, 1, "one", 14, target = 1.0, alpha = 0.5)
)
names(cases) <- vapply(cases, `[[`, "", "name")
sparse_cases <- list(
  list(name = "sparse-2000x5000", n = 2000, p = 5000, density = 0.005, seed = 81, rounds = 5,
       min_time = 0.3, target = 1.0, mem_target = 3, matched = TRUE),
  # matching takes 13 minutes here (both need 1e-14; bench/results.md has
  # the one run): both at glmnet's default thresh, 1e-7, instead
  list(name = "sparse-10000x50000", n = 10000, p = 50000, density = 0.001, seed = 82, rounds = 3,
       min_time = 0.3, target = 1.0, mem_target = 3, matched = FALSE))
names(sparse_cases) <- vapply(sparse_cases, `[[`, "", "name")
cv_cases <- c("small", "cv-k1", "cv-omega")
child <- length(args) == 2 && args[[1]] == "cv-omega-run"
wanted <- if (child) character(0) else if (length(args)) args else
  c(names(cases), names(sparse_cases), cv_cases)
default_mode <- identical(args, "default")
if (default_mode) wanted <- character(0)
unknown <- setdiff(wanted, c(names(cases), names(sparse_cases), cv_cases))
if (length(unknown)) stop("unknown case: ", paste(unknown, collapse = ", "))

# What each package is asked to do for a case, as functions of the tolerance.
fitters <- function(cs) {
  vectorised <- cs$kind == "ar1"
  if (vectorised) {
    U <- chol(cs$omega)
    gx <- U %x% cs$x
    gy <- as.vector(cs$y %*% t(U))
    glambda <- cs$lambda / cs$K
  } else {
    gx <- cs$x
    gy <- cs$y
    glambda <- cs$lambda
  }
  omega <- if (cs$K == 1) NULL else cs$omega
  y <- if (cs$K == 1) drop(cs$y) else cs$y
  env <- environment()
  list(
    quillmere = function(thresh) qm_fit(cs$x, y, omega, cs$lambda, thresh, cs$intercept,
                                        cs$standardize, cs$mode, cs$alpha),
    glmnet = function(thresh) glmnet_fit(gx, gy, glambda, thresh, cs$intercept, cs$standardize,
                                         cs$alpha),
    coef = list(
      quillmere = function(fit) qm_coef(fit, cs$lambda, cs$p, cs$K),
      glmnet = function(fits) glmnet_coef(fits, cs$p, cs$K, length(cs$lambda))),
    env = env)
}

# Runs f quietly, keeping the warnings' messages.
quietly <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = unique(warnings))
}

# The objective at every level for each tolerance tried, computed once.
objective_at <- function(fit, coefs, cs) {
  seen <- list()
  function(t) {
    key <- format(t)
    if (is.null(seen[[key]])) {
      res <- quietly(fit(t))
      seen[[key]] <<- list(objective = objective(cs, coefs(res$value)), warnings = res$warnings)
    }
    seen[[key]]
  }
}

run_case <- function(def) {
  cat(sprintf("== %s: n = %d, p = %d, K = %d, omega %s, alpha %g\n", def$name, def$n, def$p, def$K,
              def$omega_kind, def$alpha))
  cs <- setup_case(make_problem(def$n, def$p, def$K, def$omega_kind, def$seed), def$alpha)
  cs$mode <- def$mode
  f <- fitters(cs)

  at_q <- objective_at(f$quillmere, f$coef$quillmere, cs)
  at_g <- objective_at(f$glmnet, f$coef$glmnet, cs)
  tight_q <- at_q(min(tolerances))$objective
  tight_g <- at_g(min(tolerances))$objective
  reference <- pmin(tight_q, tight_g)
  tight_gap <- max(abs(tight_q - tight_g) / abs(reference))
  m_q <- match_tolerance(at_q, reference, tolerances, goal_error)
  m_g <- match_tolerance(at_g, reference, tolerances, goal_error)
  fit_mode <- quietly(f$quillmere(m_q$thresh))$value$mode

  env <- f$env
  env$tq <- m_q$thresh
  env$tg <- m_g$thresh
  env$qfit <- f$quillmere
  env$gfit <- f$glmnet
  exprs <- rep(list(quote(qfit(tq)), quote(gfit(tg))), def$rounds)
  m <- suppressWarnings(bench::mark(exprs = exprs, env = env, check = FALSE, memory = FALSE,
                                    min_iterations = 1, min_time = def$min_time,
                                    filter_gc = FALSE))
  times <- pooled_times(m, c("quillmere", "glmnet"))
  mem <- suppressWarnings(bench::mark(quillmere = qfit(tq), glmnet = gfit(tg), env = env,
                                      check = FALSE, memory = TRUE, iterations = 1))
  res <- data.frame(
    case = def$name, n = def$n, p = def$p, K = def$K, alpha = def$alpha,
    omega = c(one = "1", identity = "I", ar1 = "AR(1) 0.7")[[def$omega_kind]],
    mode = fit_mode,
    thresh_q = m_q$thresh, thresh_g = m_g$thresh,
    error_q = m_q$error, error_g = m_g$error, tight_gap = tight_gap,
    time_q = median(times$quillmere), time_g = median(times$glmnet),
    iter_q = length(times$quillmere), iter_g = length(times$glmnet),
    mem_q = as.numeric(mem$mem_alloc[1]), mem_g = as.numeric(mem$mem_alloc[2]),
    x_size = as.numeric(object.size(cs$x)),
    target = def$target,
    missed = m_q$missed || m_g$missed,
    stringsAsFactors = FALSE)
  res$ratio <- res$time_q / res$time_g
  cat(sprintf("   objectives at 1e-14 differ by %.1e; thresh %g / %g (errors %.1e / %.1e), time %s / %s, ratio %.2f (target %.1f)\n",
              tight_gap, res$thresh_q, res$thresh_g, res$error_q, res$error_g,
              format(bench::as_bench_time(res$time_q)),
              format(bench::as_bench_time(res$time_g)), res$ratio, res$target))
  for (w in unique(c(m_q$warnings, m_g$warnings))) cat("   warning at the matched tolerance:", w, "\n")
  list(result = res, setup = cs)
}

# ---- One response at the default thresh ------------------------------------------------

# Both packages at thresh = 1e-7 (both defaults), on the case's 30 levels:
# their times interleaved, each one's largest relative objective error
# against the reference of run_case() (the smaller objective at 1e-14), and
# R's allocation during one fit beside the size of x.
run_default_case <- function(def) {
  cat(sprintf("== %s at the default thresh: n = %d, p = %d, alpha %g\n", def$name, def$n, def$p,
              def$alpha))
  cs <- setup_case(make_problem(def$n, def$p, def$K, def$omega_kind, def$seed), def$alpha)
  cs$mode <- def$mode
  f <- fitters(cs)
  at_q <- objective_at(f$quillmere, f$coef$quillmere, cs)
  at_g <- objective_at(f$glmnet, f$coef$glmnet, cs)
  reference <- pmin(at_q(min(tolerances))$objective, at_g(min(tolerances))$objective)
  error <- function(at) max((at(1e-7)$objective - reference) / abs(reference))
  env <- f$env
  env$qfit <- f$quillmere
  env$gfit <- f$glmnet
  exprs <- rep(list(quote(qfit(1e-7)), quote(gfit(1e-7))), def$rounds)
  m <- suppressWarnings(bench::mark(exprs = exprs, env = env, check = FALSE, memory = FALSE,
                                    min_iterations = 1, min_time = def$min_time,
                                    filter_gc = FALSE))
  times <- pooled_times(m, c("quillmere", "glmnet"))
  mem <- suppressWarnings(bench::mark(quillmere = qfit(1e-7), glmnet = gfit(1e-7), env = env,
                                      check = FALSE, memory = TRUE, iterations = 1))
  res <- data.frame(case = def$name, n = def$n, p = def$p, alpha = def$alpha,
                    mode = quietly(f$quillmere(1e-7))$value$mode,
                    error_q = error(at_q), error_g = error(at_g),
                    time_q = median(times$quillmere), time_g = median(times$glmnet),
                    mem_q = as.numeric(mem$mem_alloc[1]), mem_g = as.numeric(mem$mem_alloc[2]),
                    x_size = as.numeric(object.size(cs$x)), stringsAsFactors = FALSE)
  res$ratio <- res$time_q / res$time_g
  cat(sprintf("   errors %.1e / %.1e, time %s / %s, ratio %.2f\n", res$error_q, res$error_g,
              format(bench::as_bench_time(res$time_q)), format(bench::as_bench_time(res$time_g)),
              res$ratio))
  res
}

default_accuracy <- function() {
  defs <- c(Filter(function(d) d$K == 1, cases),
            list(define_case("tall-20000x200", 20000, 200, 1, "one", 15, rounds = 3,
                             target = 0.8)))
  tab <- do.call(rbind, lapply(defs, run_default_case))
  rows <- sprintf("| %s | %d | %d | %g | %s | %.1e / %.1e | %s | %s | %.2f | %s | %s / %s | %.2f |",
                  tab$case, tab$n, tab$p, tab$alpha, tab$mode, tab$error_q, tab$error_g,
                  format(bench::as_bench_time(tab$time_q)), format(bench::as_bench_time(tab$time_g)),
                  tab$ratio, if (length(tab$ratio)) ifelse(tab$ratio <= 0.8, "yes", "**no**") else "",
                  format(bench::as_bench_bytes(tab$mem_q)), format(bench::as_bench_bytes(tab$mem_g)),
                  tab$mem_q / tab$x_size)
  c("## One response at the default thresh",
    "",
    sub(" (also run by `make bench`)", "", written_by("peer.R default", started,
                                                      c("glmnet", "bench")), fixed = TRUE),
    "",
    "The K = 1 cases of the fitting section and a tall 20000 x 200 design (the same simulation), 30 levels, both packages at thresh = 1e-7, their default; each one's accuracy is its largest relative objective error over the levels against the smaller of the two objectives at 1e-14. Times are medians of the two timed interleaved in one bench::mark (target: at most 0.8); memory is R's allocation during one fit.",
    "",
    "| case | n | p | alpha | mode | objective error Quillmere / glmnet | Quillmere | glmnet | ratio | at most 0.8 | memory Quillmere / glmnet | Quillmere mem / size of x |",
    "|---|---:|---:|---:|---|---|---:|---:|---:|---|---|---:|",
    rows)
}

# ---- Sparse x ----------------------------------------------------------------------------

# The bytes R allocates in f() in blocks of at least `least` bytes (Rprofmem).
allocated_in_blocks <- function(f, least) {
  file <- tempfile()
  on.exit(unlink(file))
  utils::Rprofmem(file, threshold = least)
  f()
  utils::Rprofmem(NULL)
  lines <- grep("^[0-9]+ :", readLines(file), value = TRUE)
  sum(as.numeric(sub(" :.*", "", lines)))
}

run_sparse_case <- function(def) {
  cat(sprintf("== %s: n = %d, p = %d, K = 1, sparse x (%.1f%% non-zero), default path\n", def$name,
              def$n, def$p, 100 * def$density))
  set.seed(def$seed)
  x <- Matrix::rsparsematrix(def$n, def$p, def$density)
  b <- numeric(def$p)
  b[seq_len(20)] <- rnorm(20)
  y <- 1 + as.vector(x %*% b) + 2 * rnorm(def$n)
  n <- def$n
  mu <- Matrix::colMeans(x)
  w <- sqrt(pmax(Matrix::colMeans(x^2) - mu^2, 0))
  qfit <- function(thresh) qm_mvreg(x, y, thresh = thresh)
  gfit <- function(thresh) glmnet(x, y, thresh = thresh)
  # each package's objective at its own levels, for the levels both fitted
  objective_levels <- function(lambda, a0, beta) {
    fitted <- as.matrix(x %*% beta)
    vapply(seq_along(lambda), function(l) {
      sum((y - a0[l] - fitted[, l])^2) / (2 * n) + lambda[l] * sum(w * abs(beta[, l]))
    }, 0)
  }
  common <- NULL
  at <- function(fit, coefs) {
    seen <- list()
    function(t) {
      key <- format(t)
      if (is.null(seen[[key]])) {
        res <- quietly(fit(t))
        cf <- coefs(res$value)
        seen[[key]] <<- list(objective = cf, warnings = res$warnings)
      }
      o <- seen[[key]]
      L <- min(length(o$objective), common)
      list(objective = o$objective[seq_len(L)], warnings = o$warnings)
    }
  }
  q_coefs <- function(f) objective_levels(f$lambda, f$a0[1, ], f$beta)
  g_coefs <- function(f) objective_levels(f$lambda, f$a0, f$beta)
  # the levels both fit at the tightest tolerance (the default one when
  # accuracy is not matched)
  tight <- if (def$matched) min(tolerances) else 1e-7
  tight_q_fit <- quietly(qfit(tight))$value
  tight_g_fit <- quietly(gfit(tight))$value
  common <- min(length(tight_q_fit$lambda), length(tight_g_fit$lambda))
  lambda_gap <- max(abs(tight_q_fit$lambda[seq_len(common)] - tight_g_fit$lambda[seq_len(common)]) /
                      tight_g_fit$lambda[seq_len(common)])
  at_q <- at(qfit, q_coefs)
  at_g <- at(gfit, g_coefs)
  tight_q <- at_q(tight)$objective
  tight_g <- at_g(tight)$objective
  reference <- pmin(tight_q, tight_g)
  tight_gap <- max(abs(tight_q - tight_g) / abs(reference))
  if (def$matched) {
    m_q <- match_tolerance(at_q, reference, tolerances, goal_error)
    m_g <- match_tolerance(at_g, reference, tolerances, goal_error)
  } else {
    m_q <- list(thresh = tight, error = max((tight_q - reference) / abs(reference)), missed = FALSE)
    m_g <- list(thresh = tight, error = max((tight_g - reference) / abs(reference)), missed = FALSE)
  }
  env <- environment()
  tq <- m_q$thresh
  tg <- m_g$thresh
  exprs <- rep(list(quote(qfit(tq)), quote(gfit(tg))), def$rounds)
  m <- suppressWarnings(bench::mark(exprs = exprs, env = env, check = FALSE, memory = FALSE,
                                    min_iterations = 1, min_time = def$min_time,
                                    filter_gc = FALSE))
  times <- pooled_times(m, c("quillmere", "glmnet"))
  mem <- suppressWarnings(bench::mark(quillmere = qfit(tq), glmnet = gfit(tg), env = env,
                                      check = FALSE, memory = TRUE, iterations = 1))
  one <- qfit(tq)
  coef_bytes <- allocated_in_blocks(function() qfit(tq), 4 * def$p * length(one$lambda))
  res <- data.frame(
    case = def$name, n = def$n, p = def$p, density = def$density, mode = one$mode,
    matched = def$matched,
    levels_q = length(one$lambda), levels_g = length(gfit(tg)$lambda), lambda_gap = lambda_gap,
    thresh_q = tq, thresh_g = tg, error_q = m_q$error, error_g = m_g$error, tight_gap = tight_gap,
    time_q = median(times$quillmere), time_g = median(times$glmnet),
    iter_q = length(times$quillmere), iter_g = length(times$glmnet),
    mem_q = as.numeric(mem$mem_alloc[1]), mem_g = as.numeric(mem$mem_alloc[2]),
    coef_bytes = coef_bytes, x_size = as.numeric(object.size(x)),
    target = def$target, mem_target = def$mem_target, missed = m_q$missed || m_g$missed,
    stringsAsFactors = FALSE)
  res$ratio <- res$time_q / res$time_g
  cat(sprintf("   levels %d / %d (lambda equal to %.1e); objectives at %g differ by %.1e; thresh %g / %g%s, time %s / %s, ratio %.2f (target %.1f)\n",
              res$levels_q, res$levels_g, lambda_gap, tight, tight_gap, tq, tg,
              if (def$matched) " (matched)" else " (glmnet's default for both)",
              format(bench::as_bench_time(res$time_q)), format(bench::as_bench_time(res$time_g)),
              res$ratio, res$target))
  cat(sprintf("   memory %s / %s; x %s: %.1f x its size (%.1f x apart from the coefficient arrays, %s)\n",
              format(bench::as_bench_bytes(res$mem_q)), format(bench::as_bench_bytes(res$mem_g)),
              format(bench::as_bench_bytes(res$x_size)), res$mem_q / res$x_size,
              (res$mem_q - res$coef_bytes) / res$x_size, format(bench::as_bench_bytes(res$coef_bytes))))
  res
}

# ---- Small data at defaults ----------------------------------------------------------------

small_sets <- function() {
  boston <- MASS::Boston
  list(Boston = list(x = as.matrix(boston[, -14]), y = boston$medv),
       mtcars = list(x = as.matrix(mtcars[, -1]), y = mtcars$mpg),
       swiss = list(x = as.matrix(swiss[, -1]), y = swiss$Fertility),
       LifeCycleSavings = list(x = as.matrix(LifeCycleSavings[, -1]), y = LifeCycleSavings$sr),
       longley = list(x = as.matrix(longley[, -7]), y = longley$Employed),
       stackloss = list(x = as.matrix(stackloss[, -4]), y = stackloss$stack.loss))
}

# Each data set: the fit and the cross-validation, each timed against its
# peer interleaved (rounds of the two in one bench::mark, times pooled).
small_data <- function(rounds = 5) {
  cat("== small: qm_mvreg / qm_cv_mvreg against glmnet / cv.glmnet at defaults, six data sets\n")
  sets <- small_sets()
  rows <- lapply(names(sets), function(name) {
    d <- sets[[name]]
    n <- nrow(d$x)
    nfolds <- min(10L, n %/% 3L)
    set.seed(71)
    foldid <- sample(rep_len(seq_len(nfolds), n))
    env <- environment()
    qfit <- function() qm_mvreg(d$x, d$y)
    gfit <- function() glmnet(d$x, d$y)
    qcv <- function() qm_cv_mvreg(d$x, d$y, foldid = foldid)
    gcv <- function() cv.glmnet(d$x, d$y, foldid = foldid)
    timed <- function(q, g, min_time) {
      m <- suppressWarnings(bench::mark(exprs = rep(list(q, g), rounds), env = env, check = FALSE,
                                        memory = FALSE, min_iterations = 5, min_time = min_time,
                                        filter_gc = FALSE))
      times <- pooled_times(m, c("quillmere", "glmnet"))
      c(median(times$quillmere), median(times$glmnet))
    }
    fit <- timed(quote(qfit()), quote(gfit()), 0.2)
    cv <- timed(quote(qcv()), quote(gcv()), 0.4)
    r <- data.frame(data = name, n = n, p = ncol(d$x), nfolds = nfolds,
                    fit_q = fit[1], fit_g = fit[2], fit_ratio = fit[1] / fit[2],
                    levels_q = length(qfit()$lambda), levels_g = length(gfit()$lambda),
                    cv_q = cv[1], cv_g = cv[2], cv_ratio = cv[1] / cv[2])
    cat(sprintf("   %-16s fit %s / %s = %.2f, cv %s / %s = %.2f\n", name,
                format(bench::as_bench_time(r$fit_q)), format(bench::as_bench_time(r$fit_g)),
                r$fit_ratio, format(bench::as_bench_time(r$cv_q)),
                format(bench::as_bench_time(r$cv_g)), r$cv_ratio))
    r
  })
  do.call(rbind, rows)
}

# ---- Cross-validation -------------------------------------------------------------------

cv_k1 <- function(fit_case) {
  cat("== cv-k1: qm_cv_mvreg against cv.glmnet, K = 1 at (500, 500), 10 folds\n")
  cs <- setup_case(make_problem(500, 500, 1, "one", 12))
  tq <- fit_case$thresh_q
  tg <- fit_case$thresh_g
  set.seed(51)
  foldid <- sample(rep(seq_len(10), length.out = cs$n))
  y <- drop(cs$y)
  env <- environment()
  qcv <- function() qm_cv_mvreg(cs$x, y, lambda = cs$lambda, thresh = tq, foldid = foldid)
  gcv <- function() cv.glmnet(cs$x, y, lambda = cs$lambda, thresh = tg, foldid = foldid)
  m <- bench::mark(exprs = rep(list(quote(qcv()), quote(gcv())), 3), env = env,
                   check = FALSE, memory = FALSE, min_iterations = 1, min_time = 0.3,
                   filter_gc = FALSE)
  times <- pooled_times(m, c("quillmere", "glmnet"))
  q <- qcv()
  g <- gcv()
  level <- function(l) which.min(abs(log(cs$lambda) - log(l)))
  iq <- level(q$lambda_min)
  ig <- level(g$lambda.min)
  data.frame(time_q = median(times$quillmere), time_g = median(times$glmnet),
             ratio = median(times$quillmere) / median(times$glmnet),
             lambda_min_q = q$lambda_min, lambda_min_g = g$lambda.min,
             index_q = iq, index_g = ig,
             cvm_gap = max(abs(q$cvm - g$cvm) / g$cvm),
             iter_q = length(times$quillmere), iter_g = length(times$glmnet))
}

# Cross-validation with Omega estimated, timed under the plans in turn
# (sequential, 2 multisession workers, 4, then 2 and 4 again with the
# calling side's sockets opened with options(socketOptions = "no-delay"),
# and so for cv_omega_rounds rounds); the workers have loaded the package
# before their first timing, so their start is not timed. Speed-ups: the
# sequential median over each plan's, and their range over the rounds
# (each round's sequential time over its own time under the plan).
cv_omega_rounds <- 5
cv_omega <- function() {
  pr <- make_problem(500, 200, 10, "ar1", 61)
  set.seed(62)
  foldid <- sample(rep(seq_len(10), length.out = pr$n))
  run <- function() qm_cv_mvreg(pr$x, pr$y, foldid = foldid)
  old <- plan()
  on.exit(plan(old), add = TRUE)
  old_options <- options(socketOptions = NULL)
  on.exit(options(old_options), add = TRUE)
  plans <- list(seq = c(1, 0), ms2 = c(2, 0), ms4 = c(4, 0), nd2 = c(2, 1), nd4 = c(4, 1))
  timed <- function(name) {
    workers <- plans[[name]][1]
    options(socketOptions = if (plans[[name]][2] == 1) "no-delay")
    if (workers == 1) plan(sequential) else plan(multisession, workers = workers)
    if (workers > 1) {
      invisible(future.apply::future_lapply(seq_len(workers), function(i) loadNamespace("Quillmere")))
    }
    t0 <- Sys.time()
    fit <- run()
    list(fit = fit, plan = name, time = as.numeric(difftime(Sys.time(), t0, units = "secs")))
  }
  runs <- lapply(rep(names(plans), cv_omega_rounds), timed)
  at <- function(name) vapply(Filter(function(r) r$plan == name, runs), `[[`, 0, "time")
  speedup <- function(name) median(at("seq")) / median(at(name))
  ratios <- function(name) range(at("seq") / at(name))
  same <- all(vapply(runs[-1], function(r) {
    identical(r$fit$cvm_grid, runs[[1]]$fit$cvm_grid) &&
      identical(r$fit$lambda_min, runs[[1]]$fit$lambda_min)
  }, NA))
  data.frame(time_seq = median(at("seq")), time_ms = median(at("ms2")), time_ms4 = median(at("ms4")),
             speedup = speedup("ms2"), speedup4 = speedup("ms4"),
             speedup_lo = ratios("ms2")[1], speedup_hi = ratios("ms2")[2],
             speedup4_lo = ratios("ms4")[1], speedup4_hi = ratios("ms4")[2],
             nodelay = speedup("nd2"), nodelay4 = speedup("nd4"),
             nodelay_lo = ratios("nd2")[1], nodelay_hi = ratios("nd2")[2],
             nodelay4_lo = ratios("nd4")[1], nodelay4_hi = ratios("nd4")[2],
             same = same, lambda_min = I(list(runs[[1]]$fit$lambda_min)),  # one per response
             lambda_omega_min = runs[[1]]$fit$lambda_omega_min,
             grid = length(runs[[1]]$fit$lambda_omega), finished = TRUE)
}

# In a child process with a time limit, so that a fit that does not end
# cannot stop the benchmark.
cv_omega_limit <- 400
if (child) {
  saveRDS(cv_omega(), args[[2]])
  quit(save = "no")
}
cv_omega_child <- function() {
  out <- tempfile(fileext = ".rds")
  status <- system2("timeout", c("-k", "30", cv_omega_limit, file.path(R.home("bin"), "Rscript"),
                                 shQuote(file.path(root, "bench", "peer.R")), "cv-omega-run",
                                 shQuote(out)))
  if (status == 0 && file.exists(out)) return(readRDS(out))
  data.frame(finished = FALSE, status = status)
}

# ---- Run ------------------------------------------------------------------------------

if (default_mode) {
  md <- default_accuracy()
  write_section(file.path(root, "bench", "results.md"), "default accuracy", md)
  cat(md, sep = "\n")
  quit(save = "no")
}

results <- list()
for (name in intersect(wanted, names(cases))) results[[name]] <- run_case(cases[[name]])$result
fit_table <- do.call(rbind, results)
sparse_results <- list()
for (name in intersect(wanted, names(sparse_cases))) {
  sparse_results[[name]] <- run_sparse_case(sparse_cases[[name]])
}
sparse_table <- do.call(rbind, sparse_results)

small <- NULL
if ("small" %in% wanted) small <- small_data()

cv1 <- NULL
if ("cv-k1" %in% wanted) {
  base <- if ("k1-500x500" %in% names(results)) results[["k1-500x500"]] else
    run_case(cases[["k1-500x500"]])$result
  cv1 <- cv_k1(base)
  cat(sprintf("   time %s / %s, ratio %.2f; lambda_min %.5g (level %d) / %.5g (level %d)\n",
              format(bench::as_bench_time(cv1$time_q)), format(bench::as_bench_time(cv1$time_g)),
              cv1$ratio, cv1$lambda_min_q, cv1$index_q, cv1$lambda_min_g, cv1$index_g))
}
cvo <- NULL
if ("cv-omega" %in% wanted) {
  cat("== cv-omega: qm_cv_mvreg with Omega estimated, (500, 200, 10), 10 folds,",
      "plan(sequential) and plan(multisession) with 2 and 4 workers\n")
  cvo <- cv_omega_child()
  if (cvo$finished) {
    cat(sprintf("   sequential %s, 2 workers %s (speed-up %.2f, rounds %.2f-%.2f), 4 workers %s (%.2f, rounds %.2f-%.2f); same numbers: %s\n",
                format(bench::as_bench_time(cvo$time_seq)), format(bench::as_bench_time(cvo$time_ms)),
                cvo$speedup, cvo$speedup_lo, cvo$speedup_hi, format(bench::as_bench_time(cvo$time_ms4)),
                cvo$speedup4, cvo$speedup4_lo, cvo$speedup4_hi, cvo$same))
    cat(sprintf("   with socketOptions = \"no-delay\": 2 workers %.2f (rounds %.2f-%.2f), 4 workers %.2f (%.2f-%.2f)\n",
                cvo$nodelay, cvo$nodelay_lo, cvo$nodelay_hi, cvo$nodelay4, cvo$nodelay4_lo,
                cvo$nodelay4_hi))
  } else {
    cat(sprintf("   not finished within %d s (status %d)\n", cv_omega_limit, cvo$status))
  }
}

# ---- Report -----------------------------------------------------------------------------

fmt_time <- function(t) format(bench::as_bench_time(t))
fmt_bytes <- function(b) format(bench::as_bench_bytes(b))
verdict <- function(ok) if (ok) "yes" else "**no**"

md <- c("## Fitting against glmnet",
        "",
        written_by("peer.R", started, c("glmnet", "bench")),
        "",
        sprintf("%d levels from the largest useful penalty down to 1%% of it, the same for both. Each package runs", nlevels),
        "at the loosest tolerance (`thresh`, 1e-3 ... 1e-14, quarter decades) whose objective, computed in base R from the",
        "returned coefficients, is within 1e-8 relatively of the reference at every level (the reference: the",
        "smaller of the two packages' objectives at 1e-14). Times are bench::mark medians of the two timed",
        "interleaved in rounds, in one process; memory is R's allocation during one fit (mem_alloc). K = 10,",
        "Omega = I is set against 10 glmnet fits, one per response; the AR(1) cases against glmnet on the",
        "equivalent single-response problem (design chol(Omega) %x% x, lambda / K; centred data, no intercept,",
        "no standardisation for both; its design is built outside the timing). See bench/peer.R for the",
        "equivalences.",
        "")
lasso_table <- if (!is.null(fit_table)) fit_table[fit_table$alpha == 1, ]
en_table <- if (!is.null(fit_table)) fit_table[fit_table$alpha < 1, ]
if (NROW(lasso_table)) {
  md <- c(md,
          "| case | n | p | K | Omega | mode | thresh Quillmere / glmnet | Quillmere | glmnet | ratio | target | met | Quillmere mem | glmnet mem | mem / size of x | iterations |",
          "|---|---:|---:|---:|---|---|---|---:|---:|---:|---:|---|---:|---:|---:|---:|")
  for (i in seq_len(nrow(lasso_table))) {
    r <- lasso_table[i, ]
    md <- c(md, sprintf("| %s | %d | %d | %d | %s | %s | %g / %g%s | %s | %s | %.2f | %.1f | %s | %s | %s | %.2f | %d / %d |",
                        r$case, r$n, r$p, r$K, r$omega, r$mode, r$thresh_q, r$thresh_g,
                        if (r$missed) " (goal not reached)" else "",
                        fmt_time(r$time_q), fmt_time(r$time_g), r$ratio, r$target,
                        verdict(r$ratio <= r$target), fmt_bytes(r$mem_q), fmt_bytes(r$mem_g),
                        r$mem_q / r$x_size, r$iter_q, r$iter_g))
  }
  wide <- lasso_table[lasso_table$p == 20000, ]
  if (nrow(wide)) {
    md <- c(md, "", sprintf("Memory at p = 20000: %s allocated by the fit, %.2f x object.size(x) = %s (target: at most 3 x).",
                            fmt_bytes(wide$mem_q), wide$mem_q / wide$x_size, fmt_bytes(wide$x_size)))
  }
  md <- c(md, "", sprintf("Largest gap between the two packages' objectives at 1e-14: %.1e (relative).",
                          max(lasso_table$tight_gap)))
}
if (NROW(en_table)) {
  md <- c(md, "",
          "The elastic net, K = 1, both packages' defaults but `alpha` (the objective with its ridge part,",
          "matched as above; the levels from the lasso's largest useful penalty over alpha down to 1% of it):",
          "",
          "| case | n | p | alpha | mode | thresh Quillmere / glmnet | Quillmere | glmnet | ratio | target | met | gap at 1e-14 | iterations |",
          "|---|---:|---:|---:|---|---|---:|---:|---:|---:|---|---:|---:|")
  for (i in seq_len(nrow(en_table))) {
    r <- en_table[i, ]
    md <- c(md, sprintf("| %s | %d | %d | %g | %s | %g / %g%s | %s | %s | %.2f | %.1f | %s | %.1e | %d / %d |",
                        r$case, r$n, r$p, r$alpha, r$mode, r$thresh_q, r$thresh_g,
                        if (r$missed) " (goal not reached)" else "",
                        fmt_time(r$time_q), fmt_time(r$time_g), r$ratio, r$target,
                        verdict(r$ratio <= r$target), r$tight_gap, r$iter_q, r$iter_g))
  }
}
if (NROW(sparse_table)) {
  md <- c(md, "",
          "Sparse x, K = 1: one `Matrix::rsparsematrix()` design handed as the same dgCMatrix to both, default",
          "paths (an intercept, standardised columns), matched accuracy as above on the levels both fitted",
          "(the same lambda to rounding), except at 10000 x 50000, where matching takes too long and both",
          "run at glmnet's default thresh (1e-7; the gap column is then the objectives' at it). Memory:",
          "R's allocation during one fit against object.size(x), and without the fit's dense p x L",
          "coefficient arrays (the fit object's shape, not the handling of x):",
          "",
          "| case | n | p | non-zero | mode | levels | thresh Quillmere / glmnet | gap | Quillmere | glmnet | ratio | target | met | Quillmere mem | glmnet mem | mem / size of x | without coefficients | iterations |",
          "|---|---:|---:|---:|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|")
  for (i in seq_len(nrow(sparse_table))) {
    r <- sparse_table[i, ]
    md <- c(md, sprintf("| %s | %d | %d | %g%% | %s | %d / %d | %g / %g%s | %.1e | %s | %s | %.2f | %.1f | %s | %s | %s | %.1f | %.1f | %d / %d |",
                        r$case, r$n, r$p, 100 * r$density, r$mode, r$levels_q, r$levels_g,
                        r$thresh_q, r$thresh_g,
                        if (r$missed) " (goal not reached)" else if (!r$matched) " (not matched)" else "",
                        r$tight_gap,
                        fmt_time(r$time_q), fmt_time(r$time_g), r$ratio, r$target,
                        verdict(r$ratio <= r$target), fmt_bytes(r$mem_q), fmt_bytes(r$mem_g),
                        r$mem_q / r$x_size, (r$mem_q - r$coef_bytes) / r$x_size, r$iter_q, r$iter_g))
  }
}
if (!is.null(small)) {
  md <- c(md, "",
          "Small data at defaults, one response: `qm_mvreg(x, y)` against `glmnet(x, y)` and `qm_cv_mvreg(x, y,",
          "foldid = foldid)` against `cv.glmnet(x, y, foldid = foldid)`, both packages at their defaults, the same",
          "folds (10, or n %/% 3 below 30 observations); medians of the two timed interleaved (target: at most 1.0):",
          "",
          "| data | n | p | folds | qm_mvreg | glmnet | ratio | levels | qm_cv_mvreg | cv.glmnet | ratio | met |",
          "|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---|")
  for (i in seq_len(nrow(small))) {
    r <- small[i, ]
    md <- c(md, sprintf("| %s | %d | %d | %d | %s | %s | %.2f | %d / %d | %s | %s | %.2f | %s |",
                        r$data, r$n, r$p, r$nfolds, fmt_time(r$fit_q), fmt_time(r$fit_g),
                        r$fit_ratio, r$levels_q, r$levels_g, fmt_time(r$cv_q), fmt_time(r$cv_g),
                        r$cv_ratio, verdict(r$fit_ratio <= 1 && r$cv_ratio <= 1)))
  }
}
if (!is.null(cv1)) {
  md <- c(md, "",
          "Cross-validation, K = 1 at (500, 500), 10 folds, the same foldid and levels, each package at its",
          "matched tolerance of the fitting case:",
          "",
          "| | qm_cv_mvreg | cv.glmnet |",
          "|---|---:|---:|",
          sprintf("| time (median) | %s | %s |", fmt_time(cv1$time_q), fmt_time(cv1$time_g)),
          sprintf("| lambda_min (level) | %.5g (%d) | %.5g (%d) |", cv1$lambda_min_q, cv1$index_q,
                  cv1$lambda_min_g, cv1$index_g),
          "",
          sprintf("Time ratio %.2f (target 1.0: %s); largest relative gap between the two CV curves %.1e.",
                  cv1$ratio, verdict(cv1$ratio <= 1), cv1$cvm_gap))
}
if (!is.null(cvo) && !cvo$finished) {
  md <- c(md, "", sprintf("Cross-validation with Omega estimated, (500, 200, 10), 10 folds: **did not finish** within %d s (the run was stopped).",
                          cv_omega_limit))
} else if (!is.null(cvo)) {
  md <- c(md, "",
          sprintf("Cross-validation with Omega estimated, (500, 200, 10), 10 folds, default settings (a grid of %d lambda_omega):",
                  cvo$grid),
          sprintf("plan(sequential) %s, plan(multisession, workers = 2) %s, workers = 4 %s (medians of %d runs each, the plans in turn, the workers started before): speed-ups %.2f (target 1.8: %s; each round's %.2f-%.2f) and %.2f (target 3: %s; %.2f-%.2f); the same numbers under all: %s.",
                  fmt_time(cvo$time_seq), fmt_time(cvo$time_ms), fmt_time(cvo$time_ms4),
                  cv_omega_rounds, cvo$speedup, verdict(cvo$speedup >= 1.8), cvo$speedup_lo,
                  cvo$speedup_hi, cvo$speedup4, verdict(cvo$speedup4 >= 3), cvo$speedup4_lo,
                  cvo$speedup4_hi, cvo$same),
          sprintf("With `options(socketOptions = \"no-delay\")` set before the plan (the calling side's sockets without Nagle's delay, see the cross-validation's jobs below): speed-ups %.2f (each round's %.2f-%.2f) and %.2f (%.2f-%.2f).",
                  cvo$nodelay, cvo$nodelay_lo, cvo$nodelay_hi, cvo$nodelay4, cvo$nodelay4_lo,
                  cvo$nodelay4_hi))
}
md <- c(md, "", sprintf("Run time: %.1f minutes.", as.numeric(difftime(Sys.time(), started, units = "mins"))))

options(width = 200)
if (!is.null(fit_table)) {
  show <- fit_table[, c("case", "alpha", "mode", "thresh_q", "thresh_g", "time_q", "time_g", "ratio", "target",
                        "mem_q", "mem_g", "x_size")]
  show$time_q <- fmt_time(show$time_q)
  show$time_g <- fmt_time(show$time_g)
  show$ratio <- round(show$ratio, 2)
  for (col in c("mem_q", "mem_g", "x_size")) show[[col]] <- fmt_bytes(show[[col]])
  cat("\n")
  print(show, row.names = FALSE)
}
if (!length(args)) {
  write_section(file.path(root, "bench", "results.md"), "peer", md)
  cat("wrote the fitting section of", file.path(root, "bench", "results.md"), "\n")
}
if (length(args)) cat(md, sep = "\n")
