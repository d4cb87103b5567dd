# The precision step alone (src/precision.h, through its entry point
# R_precision_fit) against glasso::glasso, each at matched accuracy, timed
# side by side in one R process.
#
#   Rscript bench/precision.R       every case; writes the "precision step"
#                                   section of bench/results.md
#   Rscript bench/precision.R large K = 200 and 500 (n = 300); writes the
#                                   section of the build that ran ("precision
#                                   step, many responses, BUILD"); run it
#                                   with QUILLMERE_KERNELS=base beside the
#                                   default for the builds' ratio
#
# Run from the package root after `make install`.
#
# The problems: residual covariances S = t(E) E / n of least-squares fits,
# n = 200 observations of K = 5, 20, 50, 100 responses on 10 predictors,
# the errors' precision AR(0.6) (Omega[j, k] = 0.6^|j - k|, dense) or
# tridiagonal (0.4 off the diagonal); penalties rho = 0.01, 0.1 and 0.5 times
# the largest off-diagonal |S[j, k]|, the diagonal unpenalised
# (penalize.diagonal = FALSE for glasso), both from a cold start.
#
# Matched accuracy. The objective f(Omega) = tr(S Omega) - log det Omega +
# rho sum_{j != k} |Omega[j, k]| is computed here in base R from the
# estimate each returns (glasso's wi symmetrised). The reference is the
# smaller of the two objectives at the tightest tolerance (1e-12: our `tol`,
# glasso's `thr`); each then runs at the loosest tolerance of 1e-2, 10^-2.25,
# ..., 1e-12 whose objective is within 1e-10 K of it (f is K - log det Omega
# at the optimum: K is its scale). Both are timed at those tolerances, with
# our warm start from the optimum at 1.2 rho (how the joint fit calls it,
# from the previous step's estimate) at our matched tolerance, interleaved:
# one bench::mark over rounds of the three, times pooled, medians compared.

suppressPackageStartupMessages({
  library(bench)
  library(glasso)
})

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
source(file.path(root, "bench", "sections.R"))
source(file.path(root, "bench", "matching.R"))

started <- Sys.time()
tolerances <- 10^-seq(2, 12, by = 0.25)
goal_error <- 1e-10
rounds <- 5

residual_covariance <- function(K, truth, n = 200, p = 10) {
  omega <- if (truth == "AR(0.6)") 0.6^abs(outer(1:K, 1:K, "-")) else {
    m <- diag(K)
    m[abs(row(m) - col(m)) == 1] <- 0.4
    m
  }
  e <- matrix(rnorm(n * K), n, K) %*% backsolve(chol(omega), diag(K))
  x <- matrix(rnorm(n * p), n, p)
  y <- x %*% matrix(rnorm(p * K), p, K) + e
  r <- y - x %*% qr.solve(x, y)
  crossprod(r) / n
}

# The connected components of the graph |S[j, k]| > rho, into which the
# problem splits.
blocks_of <- function(s, rho) {
  adjacent <- abs(s) > rho
  component <- rep(0L, nrow(s))
  for (j in seq_len(nrow(s))) {
    if (component[j] > 0L) next
    component[j] <- j
    todo <- j
    while (length(todo)) {
      k <- todo[1L]
      todo <- todo[-1L]
      new <- which(adjacent[, k] & component == 0L)
      component[new] <- j
      todo <- c(todo, new)
    }
  }
  length(unique(component))
}

objective <- function(omega, s, rho) {
  omega <- (omega + t(omega)) / 2
  sum(s * omega) - as.numeric(determinant(omega)$modulus) + rho * (sum(abs(omega)) - sum(abs(diag(omega))))
}

ours <- function(s, rho, start, tol) {
  .Call("R_precision_fit", s, rho, start, tol, 100000L, PACKAGE = "Quillmere")
}
theirs <- function(s, rho, thr) glasso(s, rho, penalize.diagonal = FALSE, thr = thr, maxit = 100000L)

# The objective at each tolerance tried, computed once.
objective_at <- function(fit, estimate, s, rho) {
  seen <- list()
  function(t) {
    key <- format(t)
    if (is.null(seen[[key]])) seen[[key]] <<- list(objective = objective(estimate(fit(t)), s, rho),
                                                   warnings = character(0))
    seen[[key]]
  }
}

large <- "large" %in% commandArgs(trailingOnly = TRUE)
isa <- .Call("R_kernel_isa", PACKAGE = "Quillmere")
cases <- if (large) {
  expand.grid(fraction = c(0.1, 0.5), truth = c("AR(0.6)", "tridiagonal"), K = c(200, 500),
              stringsAsFactors = FALSE)
} else {
  expand.grid(fraction = c(0.01, 0.1, 0.5), truth = c("AR(0.6)", "tridiagonal"),
              K = c(5, 20, 50, 100), stringsAsFactors = FALSE)
}
sample_size <- if (large) 300 else 200
if (large) rounds <- 3
set.seed(2026)
rows <- list()
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  s <- residual_covariance(cs$K, cs$truth, n = sample_size)
  rho_s <- cs$fraction * max(abs(s[row(s) != col(s)]))
  rho <- matrix(rho_s, cs$K, cs$K)
  warm <- ours(s, 1.2 * rho, NULL, 1e-12)$omega
  at_q <- objective_at(function(t) ours(s, rho, NULL, t), function(f) f$omega, s, rho_s)
  at_g <- objective_at(function(t) theirs(s, rho_s, t), function(f) f$wi, s, rho_s)
  reference <- min(at_q(min(tolerances))$objective, at_g(min(tolerances))$objective)
  m_q <- match_tolerance(at_q, reference, tolerances, goal_error, scale = cs$K)
  m_g <- match_tolerance(at_g, reference, tolerances, goal_error, scale = cs$K)
  tq <- m_q$thresh
  tg <- m_g$thresh
  fit_warm <- ours(s, rho, warm, tq)
  error_warm <- (objective(fit_warm$omega, s, rho_s) - reference) / cs$K
  exprs <- rep(list(quote(ours(s, rho, NULL, tq)), quote(theirs(s, rho_s, tg)),
                    quote(ours(s, rho, warm, tq))), rounds)
  m <- suppressWarnings(bench::mark(exprs = exprs, check = FALSE, memory = FALSE,
                                    min_iterations = 3, min_time = 0.1, filter_gc = FALSE))
  times <- pooled_times(m, c("cold", "glasso", "warm"))
  row <- data.frame(K = cs$K, blocks = blocks_of(s, rho_s), truth = cs$truth, fraction = cs$fraction,
                    tol = tq, thr = tg, missed = m_q$missed || m_g$missed,
                    error_q = m_q$error, error_g = m_g$error, error_warm = error_warm,
                    cold = median(times$cold), glasso = median(times$glasso), warm = median(times$warm),
                    iter_cold = ours(s, rho, NULL, tq)$iterations, iter_warm = fit_warm$iterations,
                    stringsAsFactors = FALSE)
  row$ratio <- row$cold / row$glasso
  row$warm_ratio <- row$warm / row$glasso
  cat(sprintf("K = %3d %-11s rho = %.2f max|S|: tol %g / thr %g, %s / %s (ratio %.2f), warm %s (%d / %d iterations)\n",
              row$K, row$truth, row$fraction, tq, tg, format(as_bench_time(row$cold)),
              format(as_bench_time(row$glasso)), row$ratio, format(as_bench_time(row$warm)),
              row$iter_cold, row$iter_warm))
  rows[[i]] <- row
}
table <- do.call(rbind, rows)

# ---- Report -----------------------------------------------------------------------------

fmt_time <- function(t) format(as_bench_time(t))
md <- c(if (large) sprintf("## The precision step against glasso, many responses (build %s)", isa) else
          "## The precision step against glasso",
        "",
        written_by(if (large) "precision.R large" else "precision.R", started, c("glasso", "bench")),
        "",
        sprintf("Quillmere's build: **%s** (`.Call(\"R_kernel_isa\")`); n = %d; blocks: the connected components of |S| > rho, into which the problem splits.",
                isa, sample_size),
        "",
        "The step alone (`R_precision_fit`, block descent on the columns) against `glasso::glasso`",
        sprintf("(penalize.diagonal = FALSE), both cold, on residual covariances of least-squares fits (n = %d, 10",
                sample_size),
        "predictors; the errors' precision AR(0.6) or tridiagonal), rho a fraction of the largest",
        "off-diagonal |S|. Each runs at the loosest tolerance (ours `tol`, glasso's `thr`, 1e-2 ... 1e-12,",
        "quarter decades) whose objective, computed in base R from the estimate, is within 1e-10 K of the",
        "reference (the smaller of the two objectives at 1e-12). Warm: ours from the optimum at 1.2 rho,",
        "at the same tolerance. Times are bench::mark medians of the three timed interleaved in rounds, in",
        "one process; ratio = ours / glasso.",
        "",
        "| K | precision | rho / max\\|S\\| | blocks | tol / thr | ours, cold | glasso | ratio | ours, warm | warm / glasso | iterations cold / warm |",
        "|---:|---|---:|---:|---|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(table))) {
  r <- table[i, ]
  md <- c(md, sprintf("| %d | %s | %.2f | %d | %g / %g%s | %s | %s | %.2f | %s | %.2f | %d / %d |",
                      r$K, r$truth, r$fraction, r$blocks, r$tol, r$thr, if (r$missed) " (goal not reached)" else "",
                      fmt_time(r$cold), fmt_time(r$glasso), r$ratio, fmt_time(r$warm), r$warm_ratio,
                      r$iter_cold, r$iter_warm))
}
sums <- aggregate(cbind(cold, glasso, warm) ~ K, table, sum)
md <- c(md, "",
        "Summed over the six problems of each size:",
        "",
        "| K | ours, cold | glasso | ratio | ours, warm | warm / cold |",
        "|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(sums))) {
  r <- sums[i, ]
  md <- c(md, sprintf("| %d | %s | %s | %.2f | %s | %.2f |", r$K, fmt_time(r$cold), fmt_time(r$glasso),
                      r$cold / r$glasso, fmt_time(r$warm), r$warm / r$cold))
}
md <- c(md, "",
        sprintf("Largest objective error at the matched tolerances, over K: ours %.1e, glasso %.1e, ours warm %.1e.",
                max(table$error_q), max(table$error_g), max(table$error_warm)),
        "",
        sprintf("Run time: %.1f minutes.", as.numeric(difftime(Sys.time(), started, units = "mins"))))
writeLines(md)
write_section(file.path(root, "bench", "results.md"),
              if (large) paste("precision many", isa) else "precision", md)
