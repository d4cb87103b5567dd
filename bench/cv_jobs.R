# What the estimated-Omega CV's jobs cost, and what starting them costs:
# the measurements behind its dealing of the jobs to the workers (dealt(),
# cv_cost() and the cv_cost_* constants of R/constants.R).
#
#   Rscript bench/cv_jobs.R
#
# Run from the package root after `make install`. Prints, for each size:
# - each job's time under plan(sequential) (bench::mark medians; a fold's
#   job is its fit and its held-out errors, the median over the folds),
#   relative to the uncoupled full-data fit, beside cv_cost()'s model;
# - the serial part of the CV in the calling process: the one-level probes
#   of the grid values and the top value's full-data fit;
# - when each of 2 and 4 multisession workers starts its chunk, after the
#   call of future_lapply(), for chunks that carry their jobs (as the CV's
#   did) and for chunks of the jobs' positions with the jobs sent once
#   beside the data (as now).

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(Quillmere)
  library(future)
})
ns <- asNamespace("Quillmere")

problem <- function(n, p, K, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[1:10, ] <- rnorm(10 * K)
  omega <- 0.7^abs(outer(seq_len(K), seq_len(K), "-"))
  y <- 1 + x %*% B + 2 * matrix(rnorm(n * K), n, K) %*% chol(solve(omega))
  list(x = x, y = y, foldid = sample(rep_len(seq_len(10), n)))
}

median_time <- function(expr, env) {
  m <- bench::mark(exprs = list(expr), env = env, min_iterations = 3, min_time = 0.2,
                   check = FALSE, memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}

job_costs <- function(n, p, K, seed) {
  d <- problem(n, p, K, seed)
  settings <- ns$mvreg_settings(x = d$x, y = d$y, omega = NULL, .call = quote(qm_cv_mvreg()))
  x <- settings$x
  y <- settings$y
  settings$x <- settings$y <- NULL
  grid <- ns$cv_check_lambda_omega(ns$cv_lambda_omega(), NULL)
  one <- settings
  one$nlambda <- 1L
  env <- environment()
  probe <- median_time(quote(for (g in grid) suppressWarnings(ns$cv_member_fit(x, y, one, g))), env)
  first <- vapply(grid, function(g) suppressWarnings(ns$cv_member_fit(x, y, one, g))$lambda[1L], 0)
  top <- which.max(first)
  top_time <- median_time(quote(suppressWarnings(ns$cv_member_fit(x, y, settings, grid[top]))), env)
  settings$lambda <- suppressWarnings(ns$cv_member_fit(x, y, settings, grid[top]))$lambda
  weights <- ns$cv_response_weights(y, "mse")
  running <- list(pid = Sys.getpid())
  job <- function(g, fold) {
    ns$cv_run_job(list(g = g, fold = fold), x = x, y = y, settings = settings, weights = weights,
                  grid = grid, foldid = d$foldid, measure = "mse", progress = function(...) NULL,
                  running = running)
  }
  full <- vapply(seq_along(grid), function(g) median_time(quote(job(g, 0L)), environment()), 0)
  fold <- vapply(seq_along(grid), function(g) {
    median(vapply(1:10, function(f) median_time(quote(job(g, f)), environment()), 0))
  }, 0)
  unit <- full[[1L]]
  cat(sprintf("\n(n, p, K) = (%d, %d, %d), %d levels; serial part: probes %.1f ms, top full-data fit (lambda_omega = %g) %.1f ms\n",
              n, p, K, length(settings$lambda), 1000 * probe, grid[top], 1000 * top_time))
  cat("| lambda_omega | full-data fit | its cost | model | fold job | its cost | model |\n")
  cat("|---|---|---|---|---|---|---|\n")
  for (g in seq_along(grid)) {
    cat(sprintf("| %.3g | %.1f ms | %.2f | %.2f | %.1f ms | %.2f | %.2f |\n", grid[g], 1000 * full[g],
                full[g] / unit, ns$cv_cost(grid[g], FALSE), 1000 * fold[g], fold[g] / unit,
                ns$cv_cost(grid[g], TRUE)))
  }
}

# When each worker starts its chunk (seconds after the call), medians of 5
# calls; chunks of 18 jobs, each with its 77 penalties as the CV's jobs
# carried them.
launch <- function(workers) {
  plan(multisession, workers = workers)
  on.exit(plan(sequential))
  invisible(future.apply::future_lapply(seq_len(workers), function(i) loadNamespace("Quillmere")))
  x <- matrix(rnorm(500 * 200), 500)
  lambda <- 0.9^(0:76)
  jobs <- lapply(1:76, function(i) list(g = i %% 7, fold = i %/% 7, lambda = lambda, cost = 1))
  positions <- split(seq_along(jobs), rep_len(seq_len(workers), length(jobs)))
  carried <- lapply(positions, function(i) jobs[i])
  started <- function(chunk, ...) as.numeric(Sys.time())
  at <- function(chunks, ...) {
    t <- replicate(5, {
      t0 <- as.numeric(Sys.time())
      unlist(future.apply::future_lapply(chunks, started, ..., future.seed = TRUE,
                                         future.globals = FALSE, future.packages = "Quillmere")) - t0
    })
    apply(t, 1, median)
  }
  cat(sprintf("%d workers, chunks carrying their jobs (%.0f KB each): %s s\n", workers,
              length(serialize(carried[[1L]], NULL)) / 1024,
              paste(sprintf("%.3f", at(carried, x = x)), collapse = " ")))
  cat(sprintf("%d workers, chunks of positions, the jobs beside the data: %s s\n", workers,
              paste(sprintf("%.3f", at(positions, jobs = jobs, x = x)), collapse = " ")))
}

cat(sprintf("Written by `Rscript bench/cv_jobs.R` on %s UTC, R %s, future %s.\n",
            format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), getRversion(),
            packageVersion("future")))
job_costs(500, 200, 10, 61)
job_costs(300, 100, 5, 63)
cat("\n")
for (w in c(2L, 4L)) launch(w)
