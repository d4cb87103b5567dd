# The choice of lambda_omega in qm_cv_mvreg(), candidates measured on the
# cases of bench/value.R with its splits and folds:
#
#   Rscript bench/studies/lambda_omega_choice.R [splits] [cores] [sets]
#
# Every split fits once, as bench/studies/value2.R does, the estimated path at each
# value of the default grid and the uncoupled path, on the whole default
# sequence (as the CV runs it when lambda_min is at the end of a path that
# ended early), keeping each response's held-out error at every level of
# every path and fold; each response takes its own level on the chosen
# path. The candidates pick the path:
#   pair1:  the largest lambda_omega (uncoupled the largest) whose error is
#           within one paired standard error of the best (the rule today);
#   pair_t: the same within t paired standard errors;
#   min:    the smallest error;
#   best:   the member with the smallest test error (not a rule: the best
#           the grid holds);
#   true:   for the simulations, the fit with the true Omega (each response
#           its own level), the best any Omega could do.
# Output: per case, each candidate's mean error over the splits against K
# separate cv.glmnet fits, at min / 1se, and against best and true.

value2_main <- FALSE
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- normalizePath(file.path(dirname(script), "..", ".."))
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
  assign("study_root", root, globalenv())
})
value_main <- FALSE
source(file.path(study_root, "bench", "value.R"))
bench_root <- study_root
source(file.path(study_root, "bench", "studies", "value2.R"))

# fit_family() on the whole default sequence of the path that starts highest
full_family <- function(x, y, foldid, w, omega = NULL, grid = NA_real_) {
  ratio <- if (nrow(x) < ncol(x)) 0.01 else 1e-4
  top <- max(vapply(grid, function(lo) {
    a <- list(x, y, omega = omega, nlambda = 1L)
    if (!is.na(lo)) a$lambda_omega <- lo
    quiet(do.call(qm_mvreg, a))$lambda[1L]
  }, 0))
  lambda <- top * ratio^seq(0, 1, length.out = 100L)
  fitone <- function(xx, yy, lo) {
    a <- list(xx, yy, omega = omega, lambda = lambda)
    if (!is.na(lo)) a$lambda_omega <- lo
    quiet(do.call(qm_mvreg, a))
  }
  folds <- sort(unique(foldid))
  K <- ncol(y)
  err <- array(NA_real_, c(length(folds), K, length(lambda), length(grid)))
  for (i in seq_along(folds)) {
    test <- foldid == folds[i]
    for (g in seq_along(grid)) {
      f <- fitone(x[!test, , drop = FALSE], y[!test, , drop = FALSE], grid[g])
      pred <- predict(f, x[test, , drop = FALSE])
      for (k in seq_len(K)) err[i, k, , g] <- colMeans((pred[, k, ] - y[test, k])^2) * w[k]
    }
  }
  list(lambda = lambda, fits = lapply(grid, function(lo) fitone(x, y, lo)), err = err,
       grid = grid, size = as.vector(table(factor(foldid, levels = folds))))
}

# The paired rule within t standard errors, on the per-response choice
pair_rule <- function(t) function(paths, K) {
  cv <- vapply(paths, level_curve, c(0, 0))
  b <- which.min(cv[1L, ])
  size <- paths[[1L]]$size
  eb <- fold_error(paths, level_on(paths, b, K)$min)
  n <- sum(size); nf <- length(size)
  ok <- which(vapply(seq_along(paths), function(j) {
    d <- fold_error(paths, level_on(paths, j, K)$min) - eb
    md <- sum(d * size) / n
    md <= t * sqrt(sum(size * (d - md)^2) / n / (nf - 1L))
  }, NA))
  lo <- vapply(paths, `[[`, 0, "lo")
  ok[which.max(lo[ok])]
}

candidates <- list(pair1 = pair_rule(1), pair0.5 = pair_rule(0.5), pair0.25 = pair_rule(0.25),
                   min = pair_rule(0))

run_choice <- function(case, name, split, seed) {
  s <- split_data(case, seed)
  d <- s$d; train <- s$train; test <- s$test; v <- s$v; foldid <- s$foldid
  w <- 1 / v
  K <- ncol(train$y)
  error_of <- split_error(case, d, test, v)
  out <- list()
  add <- function(cand, mn, s1, lo = NA_real_) {
    out[[length(out) + 1L]] <<- data.frame(case = name, split = split, candidate = cand,
                                          min = mn, se1 = s1, lo = lo)
  }
  sep <- method_separate(train$x, train$y, foldid)
  add("separate", error_of(sep$coef("min")), error_of(sep$coef("1se")))
  est <- as_paths(full_family(train$x, train$y, foldid, w, grid = grid_default), "est")
  dg <- as_paths(full_family(train$x, train$y, foldid, w, omega = diag(w, K)), "diag")
  paths <- c(est, dg)
  on <- function(j) {
    ch <- level_on(paths, j, K)
    c(error_of(choice_coef(paths, ch$min)), error_of(choice_coef(paths, ch$se1)))
  }
  each <- vapply(seq_along(paths), on, c(0, 0))
  lo <- vapply(paths, `[[`, 0, "lo")
  for (cd in names(candidates)) {
    j <- candidates[[cd]](paths, K)
    add(cd, each[1L, j], each[2L, j], lo[j])
  }
  add("best", min(each[1L, ]), min(each[2L, ]))
  if (!is.null(d)) {
    tr <- as_paths(full_family(train$x, train$y, foldid, w, omega = solve(d$sigma_e)), "true")
    ch <- level_on(tr, 1L, K)
    add("true", error_of(choice_coef(tr, ch$min)), error_of(choice_coef(tr, ch$se1)))
  }
  do.call(rbind, out)
}

if (!exists("choice_main") || isTRUE(choice_main)) {
  a <- value_args()
  splits <- a$splits
  RNGkind("L'Ecuyer-CMRG")
  res <- run_jobs(a$cases, splits, a$cores, run_choice)
  if (nzchar(Sys.getenv("CHOICE_RDS"))) saveRDS(res, Sys.getenv("CHOICE_RDS"))
  cat(sprintf("## lambda_omega candidates (%d splits per case)\n\n", splits))
  cat("| case | candidate | vs separate (min / 1se) | vs best | vs true | uncoupled |\n|---|---|---|---|---|---|\n")
  for (cs in unique(res$case)) {
    d <- res[res$case == cs, ]
    m <- function(cd, col) mean(d[d$candidate == cd, col])
    for (cd in c(names(candidates), "best", "true")) {
      if (!any(d$candidate == cd)) next
      cat(sprintf("| %s | %s | %.3f / %.3f | %.3f / %.3f | %s | %s |\n", cs, cd,
                  m(cd, "min") / m("separate", "min"), m(cd, "se1") / m("separate", "se1"),
                  m(cd, "min") / m("best", "min"), m(cd, "se1") / m("best", "se1"),
                  if (any(d$candidate == "true")) sprintf("%.3f / %.3f", m(cd, "min") / m("true", "min"),
                                                           m(cd, "se1") / m("true", "se1")) else "",
                  if (cd %in% names(candidates)) sprintf("%.0f%%", 100 * mean(is.infinite(d$lo[d$candidate == cd]))) else ""))
    }
  }
}
