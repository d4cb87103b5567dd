# Cost of one changed coordinate in blasso against the floor of its update
# loop, a bare serial multiply-add chain of the same length.
#
#   Rscript bench/solver.R           two independent runs, each in a fresh R
#                                    process; prints both and how far they
#                                    differ, and writes the solver section of
#                                    bench/results.md
#   Rscript bench/solver.R run OUT   one run, saved to OUT (an .rds file)
#
# Run from the package root after `make install`.
#
# Each problem starts cold (beta = 0, amat = rmat, objective = 0). A chosen
# set of coordinates has weight zero and moves in every sweep; the others have
# a weight so large that they stay at zero and cost a few comparisons each.
# One timed call runs `sweeps` sweeps (tol < 0, so exactly that many); the
# number of changed coordinates is counted beforehand by replaying the same
# sweeps one call at a time, which continues bit for bit where the previous
# call stopped. Problems are sized so that one call does a few million
# entry updates.
#
# .C copies every argument, qmat and smat included, on each call. That fixed
# cost is timed in the same run as a call with maxit = 0 (no sweep, same
# copies) and taken off; problems run enough sweeps that it stays small.
#
# The floor is compiled C built here with the solver's floating-point flags:
# for each changed coordinate, one serial chain s = s + x[i] * y[i] of
# p*K - 1 terms, the number of entries the update loop visits.
#
# The routine, the floor and the copying call are timed interleaved: one
# bench::mark over `rounds` rounds of the three, each round a short run of
# each, and the times of each kind pooled over the rounds. A change in the
# machine's clock or load during the run (the machine is shared) then falls
# on all three alike instead of on whichever was being timed at the moment.

suppressPackageStartupMessages({
  library(bench)
})

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
args <- commandArgs(trailingOnly = TRUE)
source(file.path(root, "bench", "sections.R"))

shapes <- data.frame(
  p = c(10, 20, 1, 2, 10, 50, 1000, 60, 30, 3, 100, 10),
  K = c(10, 15, 1000, 500, 100, 20, 1, 50, 100, 1000, 100, 1000)
)
rounds <- 15L

build_floor <- function() {
  dir <- tempfile("qm-bench-")
  dir.create(dir)
  file.copy(file.path(root, "bench", "serial_chain.c"), dir)
  old <- setwd(dir)
  on.exit(setwd(old))
  env <- c(PKG_CFLAGS = "-fno-fast-math -ffp-contract=off")
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "serial_chain.c"),
                 env = paste0(names(env), "='", env, "'"),
                 stdout = TRUE, stderr = TRUE)
  so <- file.path(dir, paste0("serial_chain", .Platform$dynlib.ext))
  if (!file.exists(so)) stop("building the floor failed:\n", paste(out, collapse = "\n"))
  dyn.load(so)
  grep("serial_chain.c", out, value = TRUE, fixed = TRUE)
}

spd <- function(n) {
  x <- matrix(rnorm(n * n), n)
  crossprod(x) / n + diag(n)
}

# `moving` coordinates, spread at random, have weight zero; the rest are held.
problem <- function(p, K, moving) {
  q <- spd(p)
  s <- spd(K)
  r <- rnorm(p * K)
  lambda <- rep(1e300, p * K)
  lambda[sample.int(p * K, moving)] <- 0
  list(beta = numeric(p * K), qmat = as.vector(q), rmat = r, smat = as.vector(s),
       amat = r, nvar = as.integer(p), nblock = as.integer(K), nscale = 1L,
       lambda = lambda, tol = -1, maxit = 1L, niter = 0L, objective = 0)
}

call_blasso <- function(pr) do.call(.C, c("blasso", pr, PACKAGE = "Quillmere"))

# Changed coordinates in `sweeps` sweeps from the starting point of `pr`.
count_changes <- function(pr, sweeps) {
  changes <- 0
  for (i in seq_len(sweeps)) {
    out <- call_blasso(pr)
    changes <- changes + sum(out$beta != pr$beta)
    pr[c("beta", "amat", "objective")] <- out[c("beta", "amat", "objective")]
  }
  changes
}

# One call to be timed, with the arguments spelt out so that nothing but .C
# itself runs inside the timing.
timed_call <- function(pr, maxit, env) {
  env$pr <- modifyList(pr, list(maxit = as.integer(maxit)))
  quote(.C("blasso", pr$beta, pr$qmat, pr$rmat, pr$smat, pr$amat, pr$nvar,
           pr$nblock, pr$nscale, pr$lambda, pr$tol, pr$maxit, niter = 0L,
           pr$objective, PACKAGE = "Quillmere")$niter)
}

measure_shape <- function(p, K) {
  pk <- p * K
  copied <- p^2 + K^2 + 5 * pk
  # About four million entry updates per call, and at least 100 times the
  # copied doubles; fewer moving coordinates than p*K when one sweep is enough.
  work <- max(4e6, 100 * copied)
  moving <- min(pk, ceiling(work / pk))
  sweeps <- max(1L, as.integer(ceiling(work / (moving * pk))))
  pr <- problem(p, K, moving)
  changes <- count_changes(pr, sweeps)

  env <- new.env()
  blasso_expr <- timed_call(pr, sweeps, env)
  env$idle <- modifyList(pr, list(maxit = 0L))
  call_expr <- quote(.C("blasso", idle$beta, idle$qmat, idle$rmat, idle$smat,
                        idle$amat, idle$nvar, idle$nblock, idle$nscale,
                        idle$lambda, idle$tol, idle$maxit, niter = 0L,
                        idle$objective, PACKAGE = "Quillmere")$niter)
  env$x <- rnorm(pk - 1)
  env$y <- rnorm(pk - 1)
  env$n <- as.integer(pk - 1)
  env$reps <- as.integer(changes)
  floor_expr <- quote(.C("serial_chain", x, y, n, reps, out = 0)$out)

  kinds <- c("blasso", "floor", "call")
  exprs <- rep(list(blasso_expr, floor_expr, call_expr), rounds)
  names(exprs) <- paste0(rep(kinds, rounds), "_", rep(seq_len(rounds), each = 3))
  m <- bench::mark(exprs = exprs, env = env, check = FALSE, memory = FALSE,
                   min_iterations = 2, min_time = 0.015, filter_gc = TRUE)
  pooled <- function(kind) {
    rows <- seq(match(kind, kinds), nrow(m), by = 3)
    times <- unlist(lapply(rows, function(i) {
      t <- as.numeric(m$time[[i]])
      keep <- m$gc[[i]]$level0 == 0 & m$gc[[i]]$level1 == 0 & m$gc[[i]]$level2 == 0
      if (any(keep)) t[keep] else t
    }))
    c(median = median(times), n = length(times))
  }
  tb <- pooled("blasso")
  tf <- pooled("floor")
  tc <- pooled("call")
  per_call <- tc[["median"]] / changes * 1e9
  per_blasso <- tb[["median"]] / changes * 1e9 - per_call
  per_floor <- tf[["median"]] / changes * 1e9
  data.frame(p = p, K = K, pK = pk, sweeps = sweeps, moving = moving,
             changed = changes, call_ns = per_call, blasso_ns = per_blasso,
             floor_ns = per_floor, ns_per_entry = per_blasso / (pk - 1),
             ratio = per_blasso / per_floor,
             iterations = sprintf("%d / %d", tb[["n"]], tf[["n"]]))
}

one_run <- function(out) {
  library(Quillmere, lib.loc = file.path(root, ".Rlib"))
  floor_build <- build_floor()
  set.seed(20261222)
  res <- do.call(rbind, lapply(seq_len(nrow(shapes)), function(i) {
    measure_shape(shapes$p[i], shapes$K[i])
  }))
  saveRDS(list(results = res, floor_build = floor_build), out)
}

if (length(args) >= 2 && args[[1]] == "run") {
  one_run(args[[2]])
  quit(save = "no")
}

# Two runs, each in its own R process: their heaps, and so where .C puts the
# copies, differ from run to run, as they would between two sessions.
started <- Sys.time()
runs <- lapply(1:2, function(i) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(file.path(root, "bench", "solver.R")), "run", shQuote(out)))
  if (status != 0 || !file.exists(out)) stop("run ", i, " of bench/solver.R failed")
  readRDS(out)
})
r1 <- runs[[1]]$results
r2 <- runs[[2]]$results
spread <- abs(r2$ratio / r1$ratio - 1)
big <- r1$pK >= 1000

f1 <- function(x) formatC(x, format = "f", digits = 1)
f3 <- function(x) formatC(x, format = "f", digits = 3)
tab <- data.frame(p = r1$p, K = r1$K, pK = r1$pK, sweeps = r1$sweeps,
                  changed = r1$changed, call = f1(r1$call_ns), blasso = f1(r1$blasso_ns),
                  floor = f1(r1$floor_ns), entry = f3(r1$ns_per_entry),
                  ratio1 = f3(r1$ratio), ratio2 = f3(r2$ratio),
                  differ = sprintf("%.1f%%", 100 * spread), iterations = r1$iterations)
names(tab) <- c("p", "K", "p*K", "sweeps", "changed", ".C copy/coord", "blasso/coord",
                "floor/coord", "blasso/entry", "ratio, run 1", "ratio, run 2",
                "runs differ", "iterations (blasso / floor)")
options(width = 220)
cat("blasso: median time per changed coordinate, less the .C copying, against a",
    "serial multiply-add chain of p*K - 1 terms (bench::mark medians, ns; run 1)\n\n")
print(tab, row.names = FALSE, right = TRUE)
cat("\nfloor compiled as:", runs[[1]]$floor_build, sep = "\n")
summary_line <- sprintf(
  "largest ratio at p*K >= 1000: %.3f in run 1, %.3f in run 2 (goal: at most 1.5); the runs' ratios differ by at most %.1f%% (goal: 10%%)",
  max(r1$ratio[big]), max(r2$ratio[big]), 100 * max(spread))
cat("\n", summary_line, "\n", sep = "")

md <- c("## The solver's update loop against its floor",
        "",
        written_by("solver.R", started, "bench"),
        "",
        "Per changed coordinate: blasso's median time, less the cost of the `.C` copies (a call with",
        "maxit = 0, timed beside it), against the floor, a serial chain s = s + x[i] * y[i] of p*K - 1",
        "terms compiled with the solver's floating-point flags. The routine, the floor and the copying",
        sprintf("call are timed interleaved in one bench::mark (%d rounds of the three, times pooled); the", rounds),
        "whole measurement runs twice, each time in a fresh R process. Times in ns, from run 1.",
        "",
        "The update loop (src/solver.c) forms the couplings, the updates of A and the products with B",
        "two entries at a time in vector operations and keeps only the additions to the running sum",
        "scalar and in order; the chain of those additions is the floor.",
        "",
        paste0("| ", paste(names(tab), collapse = " | "), " |"),
        paste0("|", paste(rep("---:", ncol(tab)), collapse = "|"), "|"),
        apply(tab, 1, function(r) paste0("| ", paste(trimws(r), collapse = " | "), " |")),
        "",
        paste0(toupper(substr(summary_line, 1, 1)), substring(summary_line, 2), "."),
        "",
        "Floor compiled as:",
        "",
        paste0("    ", runs[[1]]$floor_build))
write_section(file.path(root, "bench", "results.md"), "solver", md)
cat("wrote the solver section of", file.path(root, "bench", "results.md"), "\n")
