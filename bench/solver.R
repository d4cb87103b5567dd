# Cost of one changed coordinate in blasso against the floor of its update
# loop, a bare serial multiply-add chain of the same length.
#
# Run from the package root after `make install`:  Rscript bench/solver.R
#
# Each problem starts cold (beta = 0, amat = rmat, objective = 0) with zero
# weights, so every coordinate the first sweep visits moves. One timed call
# runs `sweeps` sweeps (tol < 0, so exactly that many); the number of changed
# coordinates is counted beforehand by replaying the same sweeps one call at
# a time, which continues bit for bit where the previous call stopped.
#
# .C copies every argument, qmat and smat included, on each call. That fixed
# cost is timed in the same run as a call with maxit = 0 (no sweep, same
# copies) and taken off; problems run enough sweeps that it stays small.
#
# The floor is compiled C built here with the solver's floating-point flags:
# for each changed coordinate, one serial chain s = s + x[i] * y[i] of
# p*K - 1 terms, the number of entries the update loop visits.

suppressPackageStartupMessages({
  library(bench)
})

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
library(Quillmere, lib.loc = file.path(root, ".Rlib"))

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

problem <- function(p, K) {
  q <- spd(p)
  s <- spd(K)
  r <- rnorm(p * K)
  list(beta = numeric(p * K), qmat = as.vector(q), rmat = r, smat = as.vector(s),
       amat = r, nvar = as.integer(p), nblock = as.integer(K), nscale = 1L,
       lambda = numeric(p * K), tol = -1, maxit = 1L, niter = 0L, objective = 0)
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

shapes <- data.frame(
  p = c(10, 20, 1, 2, 10, 50, 1000, 60, 30, 3, 100, 10),
  K = c(10, 15, 1000, 500, 100, 20, 1, 50, 100, 1000, 100, 1000)
)

floor_build <- build_floor()
set.seed(20261222)
rows <- list()
for (i in seq_len(nrow(shapes))) {
  p <- shapes$p[i]
  K <- shapes$K[i]
  pk <- p * K
  copied <- p^2 + K^2 + 5 * pk
  sweeps <- max(1L, as.integer(ceiling(max(2e6, 30 * copied) / pk^2)))
  pr <- problem(p, K)
  changes <- count_changes(pr, sweeps)
  timed <- pr
  timed$maxit <- as.integer(sweeps)
  idle <- pr
  idle$maxit <- 0L
  x <- rnorm(pk - 1)
  y <- rnorm(pk - 1)
  reps <- as.integer(changes)
  m <- bench::mark(
    blasso = .C("blasso", timed$beta, timed$qmat, timed$rmat, timed$smat, timed$amat,
                timed$nvar, timed$nblock, timed$nscale, timed$lambda, timed$tol,
                timed$maxit, niter = 0L, timed$objective, PACKAGE = "Quillmere")$niter,
    call = .C("blasso", idle$beta, idle$qmat, idle$rmat, idle$smat, idle$amat,
              idle$nvar, idle$nblock, idle$nscale, idle$lambda, idle$tol,
              idle$maxit, niter = 0L, idle$objective, PACKAGE = "Quillmere")$niter,
    floor = .C("serial_chain", x, y, as.integer(pk - 1), reps, out = 0)$out,
    check = FALSE, memory = FALSE, min_iterations = 5, min_time = 0.3
  )
  med <- as.numeric(m$median)
  per_call <- med[2] / changes * 1e9
  per_blasso <- med[1] / changes * 1e9 - per_call
  per_floor <- med[3] / changes * 1e9
  rows[[i]] <- data.frame(
    p = p, K = K, pK = pk, sweeps = sweeps, changed = changes,
    call_ns = per_call, blasso_ns = per_blasso, floor_ns = per_floor,
    ns_per_entry = per_blasso / (pk - 1), ratio = per_blasso / per_floor
  )
}

res <- do.call(rbind, rows)
options(width = 200)
cat("blasso: median time per changed coordinate, less the .C copying, against a",
    "serial multiply-add chain of p*K - 1 terms (bench::mark medians, ns)\n\n")
fmt <- res
for (col in c("call_ns", "blasso_ns", "floor_ns")) {
  fmt[[col]] <- formatC(res[[col]], format = "f", digits = 1)
}
fmt$ns_per_entry <- formatC(res$ns_per_entry, format = "f", digits = 3)
fmt$ratio <- formatC(res$ratio, format = "f", digits = 3)
names(fmt) <- c("p", "K", "p*K", "sweeps", "changed", ".C copy/coord",
                "blasso/coord", "floor/coord", "blasso/entry", "ratio")
print(fmt, row.names = FALSE, right = TRUE)
cat("\nfloor compiled as:", floor_build, sep = "\n")
big <- res$pK >= 1000
cat(sprintf("\nlargest ratio at p*K >= 1000: %.3f (goal: at most 1.5)\n",
            max(res$ratio[big])))
