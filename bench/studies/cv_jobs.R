# What the estimated-Omega CV's jobs cost, and what starting them costs:
# the measurements behind the way qm_cv_mvreg() deals its jobs to the
# workers (deal_jobs(), cv_claim_and_run(), cv_cost() and the cv_cost_* constants
# of R/constants.R).
#
#   Rscript bench/studies/cv_jobs.R
#
# Run from the package root after `make install`; writes the "cv jobs"
# section of bench/results.md. For each size, under plan(sequential):
# - each job's time (bench::mark medians over rounds of all the kinds in
#   turn; a fold's job is its fit and its held-out errors, the mean over the
#   folds), relative to the uncoupled full-data fit, beside cv_cost();
# - the serial part in the calling process: the one-level probes of the
#   grid values and the top value's full-data fit, which sets the levels;
# - the folds fitted on the whole default sequence (nlambda levels, as they
#   could be without waiting for the top fit, its early end cut
#   afterwards) against the top fit's levels.
# Under plan(multisession), the workers started before:
# - when each of 2 and 4 workers starts its chunk after the call of
#   future_lapply(), for chunks that carry their jobs and for chunks of the
#   jobs' positions with the jobs sent once beside the data;
# - 64 tasks of 50 ms each on 4 workers in 4, 8 and 16 futures
#   (future.scheduling 1, 2 and 4): what each further future costs;
# - the whole CV under plan(sequential) run at once in 1, 2 and 4 worker
#   processes: how far the cores of a shared machine differ.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(Quillmere)
  library(future)
})
source(file.path(root, "bench", "sections.R"))
ns <- asNamespace("Quillmere")
started <- Sys.time()

problem <- function(n, p, K, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[1:10, ] <- rnorm(10 * K)
  omega <- 0.7^abs(outer(seq_len(K), seq_len(K), "-"))
  y <- 1 + x %*% B + 2 * matrix(rnorm(n * K), n, K) %*% chol(solve(omega))
  list(x = x, y = y, foldid = sample(rep_len(seq_len(10), n)))
}

# Medians of the named expressions, timed in `rounds` rounds of all in turn.
medians <- function(exprs, env, rounds = 3) {
  m <- bench::mark(exprs = rep(exprs, rounds), env = env, min_iterations = 2, min_time = 0.05,
                   check = FALSE, memory = FALSE, filter_gc = FALSE)
  times <- split(unlist(lapply(m$time, as.numeric)),
                 rep(rep(names(exprs), rounds), lengths(m$time)))
  vapply(times, median, 0)[names(exprs)]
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
  first <- vapply(grid, function(g) suppressWarnings(ns$cv_member_fit(x, y, one, g))$lambda[1L], 0)
  top <- which.max(first)
  levels <- suppressWarnings(ns$cv_member_fit(x, y, settings, grid[top]))$lambda
  # the default sequence from the top value's first level, every level of it
  whole <- settings
  whole$lambda <- levels[1L] * exp(seq(0, log(settings$lambda_min_ratio),
                                       length.out = settings$nlambda))
  cut <- settings
  cut$lambda <- levels
  weights <- ns$cv_response_weights(y, "mse")
  running <- list(pid = Sys.getpid())
  job <- function(g, fold) {
    ns$cv_job(list(g = g, fold = fold), x = x, y = y, settings = cut, weights = weights,
                  grid = grid, foldid = d$foldid, measure = "mse", progress = function(...) NULL,
                  running = running)
  }
  train <- d$foldid != 1L
  exprs <- c(
    list(probes = quote(for (g in grid) suppressWarnings(ns$cv_member_fit(x, y, one, g))),
         top = quote(suppressWarnings(ns$cv_member_fit(x, y, settings, grid[top]))),
         fold_cut = quote(suppressWarnings(ns$cv_member_fit(x[train, ], y[train, ], cut, grid[top]))),
         fold_whole = quote(suppressWarnings(ns$cv_member_fit(x[train, ], y[train, ], whole, grid[top])))),
    stats::setNames(lapply(seq_along(grid), function(g) bquote(job(.(g), 0L))),
                    paste0("full", seq_along(grid))),
    stats::setNames(lapply(seq_along(grid), function(g) bquote(for (f in 1:10) job(.(g), f))),
                    paste0("folds", seq_along(grid))))
  t <- medians(exprs, environment())
  full <- t[paste0("full", seq_along(grid))]
  fold <- t[paste0("folds", seq_along(grid))] / 10
  unit <- full[[1L]]
  whole_levels <- length(suppressWarnings(ns$cv_member_fit(x[train, ], y[train, ], whole,
                                                           grid[top]))$lambda)
  c(sprintf("(n, p, K) = (%d, %d, %d), %d levels. The serial part: the probes %.1f ms, the top full-data fit (lambda_omega = %g) %.1f ms. A fold fit at the top value on the whole default sequence (%d levels) took %.2f times as long as on the top fit's levels.",
            n, p, K, length(levels), 1000 * t[["probes"]], grid[top], 1000 * t[["top"]],
            whole_levels, t[["fold_whole"]] / t[["fold_cut"]]),
    "",
    "| lambda_omega | full-data fit | its cost | cv_cost() | fold job | its cost | cv_cost() |",
    "|---|---|---|---|---|---|---|",
    vapply(seq_along(grid), function(g) {
      sprintf("| %.3g | %.1f ms | %.2f | %.2f | %.1f ms | %.2f | %.2f |", grid[g], 1000 * full[[g]],
              full[[g]] / unit, ns$cv_cost(grid[g], FALSE), 1000 * fold[[g]], fold[[g]] / unit,
              ns$cv_cost(grid[g], TRUE))
    }, ""),
    "")
}

workers_up <- function(workers) {
  plan(multisession, workers = workers)
  invisible(future.apply::future_lapply(seq_len(workers), function(i) loadNamespace("Quillmere")))
}

# When each worker starts its chunk (seconds after the call), medians of 5
# calls; 76 jobs, each with 77 penalties as the CV's jobs carried them.
launch <- function(workers) {
  workers_up(workers)
  x <- matrix(rnorm(500 * 200), 500)
  lambda <- 0.9^(0:76)
  jobs <- lapply(1:76, function(i) list(g = i %% 7, fold = i %/% 7, lambda = lambda, cost = 1))
  positions <- split(seq_along(jobs), rep_len(seq_len(workers), length(jobs)))
  carried <- lapply(positions, function(i) jobs[i])
  begun <- function(chunk, ...) as.numeric(Sys.time())
  at <- function(chunks, ...) {
    t <- replicate(5, {
      t0 <- as.numeric(Sys.time())
      unlist(future.apply::future_lapply(chunks, begun, ..., future.seed = TRUE,
                                         future.globals = FALSE, future.packages = "Quillmere")) - t0
    })
    paste(sprintf("%.3f", apply(t, 1, median)), collapse = ", ")
  }
  c(sprintf("| %d | carrying their jobs (%.0f KB each) | %s |", workers,
            length(serialize(carried[[1L]], NULL)) / 1024, at(carried, x = x)),
    sprintf("| %d | the jobs' positions, the jobs beside the data | %s |", workers,
            at(positions, jobs = jobs, x = x)))
}

# 64 tasks of 50 ms on 4 workers: 0.8 s of work each.
scheduling <- function() {
  workers_up(4L)
  x <- matrix(rnorm(500 * 200), 500)
  task <- function(i, x) {
    t0 <- Sys.time()
    while (as.numeric(Sys.time() - t0, units = "secs") < 0.05) NULL
    i
  }
  vapply(c(1, 2, 4), function(s) {
    t <- replicate(3, system.time(future.apply::future_lapply(1:64, task, x = x, future.scheduling = s,
                                                             future.seed = TRUE, future.globals = FALSE,
                                                             future.packages = "Quillmere"))[["elapsed"]])
    sprintf("| %d | %d | %.3f s |", s, 4L * s, median(t))
  }, "")
}

# The machine itself: the whole CV under plan(sequential), run at once in
# 1, 2 and 4 worker processes, each its own time (medians of 2 runs each):
# what the cores give when they share the machine, whatever the dealing.
concurrent <- function() {
  d <- problem(500, 200, 10, 61)
  one <- function(i, d) {
    median(replicate(2, system.time(Quillmere::qm_cv_mvreg(d$x, d$y, foldid = d$foldid))[["elapsed"]]))
  }
  vapply(c(1L, 2L, 4L), function(w) {
    workers_up(w)
    t <- unlist(future.apply::future_lapply(seq_len(w), one, d = d, future.seed = TRUE))
    sprintf("| %d | %s s |", w, paste(sprintf("%.2f", t), collapse = ", "))
  }, "")
}

md <- c("## The cross-validation's jobs", "",
        sprintf("Written by `Rscript bench/studies/cv_jobs.R` on %s, R %s, future %s, future.apply %s (shared machine, run under `taskset -c 0-4`). The estimated-Omega CV's jobs under plan(sequential), each relative to the uncoupled full-data fit, beside the model that deals them (cv_cost()); medians over rounds of all the kinds in turn.",
                format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                paste(R.version$major, R.version$minor, sep = "."), packageVersion("future"),
                packageVersion("future.apply")), "",
        job_costs(500, 200, 10, 61), job_costs(300, 100, 5, 63),
        "When each multisession worker starts its chunk, seconds after the call of future_lapply() (medians of 5 calls; a 500 x 200 x sent beside the chunks):", "",
        "| workers | chunks | starts |", "|---|---|---|", launch(2L), launch(4L), "",
        "64 tasks of 50 ms on 4 workers (0.8 s of work each), in more futures than workers:", "",
        "| future.scheduling | futures | time (median of 3) |", "|---|---|---|", scheduling(), "",
        "The whole CV at (500, 200, 10) under plan(sequential), run at once in 1, 2 and 4 worker processes (each process's median of 2 runs): the same work at the same time, the spread between the processes is the machine's.", "",
        "| processes | each one's time |", "|---|---|", concurrent())
plan(sequential)
cat(md, sep = "\n")
write_section(file.path(root, "bench", "results.md"), "cv jobs", md)
cat("\nwrote the cv jobs section of", file.path(root, "bench", "results.md"), "\n")
