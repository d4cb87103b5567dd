# The joint estimate of B and Omega against the fit told Omega and against
# K separate cv.glmnet fits, timed side by side in one R process.
#
#   Rscript bench/joint.R            every size; writes the "joint fit"
#                                    section of bench/results.md
#   Rscript bench/joint.R quick      the two small sizes, three rounds
#   Rscript bench/joint.R grid       the cost of the uncoupled member of the
#                                    CV's lambda_omega grid; writes the
#                                    "grid member" section
#   Rscript bench/joint.R responses [CVMAX]
#                                    the growth in K at (300, 100, K), K = 5
#                                    ... 500: the estimated path against K
#                                    separate glmnet paths, and the 10-fold
#                                    CV against K cv.glmnet fits up to K =
#                                    CVMAX (50); writes the "responses"
#                                    section, naming the build that ran
#
# Run from the package root after `make install` (bench/setup-glmnet.sh
# installs glmnet).
#
# The data: n x p standard normal predictors, 3 K non-zero coefficients,
# errors with correlation 0.9^|j - k| (the fit told Omega gets its inverse,
# tridiagonal). For each size:
#   path: qm_mvreg() with Omega estimated (default path, lambda_omega 0.1)
#     against qm_mvreg() told Omega at the same penalties;
#   cv: 10-fold qm_cv_mvreg() with Omega estimated over its default grid
#     (the uncoupled fit and six lambda_omega), against qm_cv_mvreg() told
#     Omega and K separate cv.glmnet() fits, all with the same foldid, at
#     default settings;
#   grid: the same CV with its default grid against the grid without the
#     uncoupled member (lambda_omega = Inf), K separate cv.glmnet() fits
#     beside.
# One bench::mark per size and kind, the rivals interleaved; medians and
# their ratios.

suppressPackageStartupMessages({
  library(bench)
  library(glmnet)
})

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
source(file.path(root, "bench", "sections.R"))

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
started <- Sys.time()
sizes <- list(c(100, 40, 6), c(200, 60, 5), c(500, 200, 10), c(300, 100, 50))
if (quick) sizes <- sizes[1:2]

simulate <- function(n, p, K, r = 0.9, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[sample(p * K, 3 * K)] <- rnorm(3 * K)
  sigma <- r^abs(outer(1:K, 1:K, "-"))
  y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma)
  list(x = x, y = y, omega = solve(sigma))
}

seconds <- function(t) as.numeric(t)

# The title and the written-by line of a mode's section (make bench runs
# joint.R without a mode).
mode_heading <- function(title, mode) {
  c(paste("##", title), "",
    sub(" (also run by `make bench`)", "", written_by(paste("joint.R", mode), started,
                                                      c("Quillmere", "glmnet", "bench")),
        fixed = TRUE),
    "")
}

if ("grid" %in% commandArgs(trailingOnly = TRUE)) {
  coupled <- 10^seq(0, -2, length.out = 6L)
  rows <- character()
  for (size in sizes[-2L]) {
    n <- size[1]; p <- size[2]; K <- size[3]
    d <- simulate(n, p, K)
    foldid <- rep_len(1:10, n)
    cv <- bench::mark(
      default = qm_cv_mvreg(d$x, d$y, foldid = foldid),
      without_inf = qm_cv_mvreg(d$x, d$y, foldid = foldid, lambda_omega = coupled),
      glmnet = lapply(seq_len(K), function(k) cv.glmnet(d$x, d$y[, k], foldid = foldid)),
      iterations = 5, check = FALSE, filter_gc = FALSE)
    m <- seconds(cv$median)
    rows <- c(rows, sprintf("| (%d, %d, %d) | %d | %.3f | %.3f | %+.1f%% | %.3f | %.2f |", n, p, K,
                            as.integer(cv$n_itr[1]), m[1], m[2], 100 * (m[1] / m[2] - 1), m[3],
                            m[1] / m[3]))
    cat(rows[length(rows)], "\n")
  }
  lines <- c(
    mode_heading("The uncoupled member of the CV's lambda_omega grid", "grid"),
    "Medians in seconds of the 10-fold estimated-Omega CV on the data of the joint fit's section, one bench::mark per size: the default grid (the uncoupled fit, lambda_omega = Inf, and six values from 1 to 0.01) against the six values alone, and K separate cv.glmnet fits with the same folds. The machine was shared with other jobs.",
    "",
    "| (n, p, K) | iterations | default grid | without Inf | extra | K x cv.glmnet | default / glmnet |",
    "|---|---|---|---|---|---|---|",
    rows)
  write_section(file.path(root, "bench", "results.md"), "grid member", lines)
  writeLines(lines)
  quit(save = "no")
}

if ("responses" %in% commandArgs(trailingOnly = TRUE)) {
  extra <- suppressWarnings(as.numeric(commandArgs(trailingOnly = TRUE)))
  cv_max <- if (any(!is.na(extra))) max(extra, na.rm = TRUE) else 50
  isa <- .Call("R_kernel_isa", PACKAGE = "Quillmere")
  Ks <- c(5, 10, 20, 50, 100, 200, 500)
  tab <- NULL
  for (K in Ks) {
    d <- simulate(300, 100, K)
    foldid <- rep_len(1:10, 300)
    iterations <- if (K >= 200) 2 else 5
    path <- bench::mark(
      estimated = qm_mvreg(d$x, d$y),
      glmnet = lapply(seq_len(K), function(k) glmnet(d$x, d$y[, k])),
      iterations = iterations, check = FALSE, filter_gc = FALSE)
    m <- seconds(path$median)
    cv <- c(NA, NA)
    if (K <= cv_max) {
      cvm <- bench::mark(
        estimated = qm_cv_mvreg(d$x, d$y, foldid = foldid),
        glmnet = lapply(seq_len(K), function(k) cv.glmnet(d$x, d$y[, k], foldid = foldid)),
        iterations = if (K >= 50) 1 else 3, check = FALSE, filter_gc = FALSE)
      cv <- seconds(cvm$median)
    }
    tab <- rbind(tab, data.frame(K = K, path = m[1], path_glmnet = m[2], cv = cv[1], cv_glmnet = cv[2]))
    cat(sprintf("K = %d: path %.4f s, glmnet %.4f s (%.2f); cv %.3f s, cv.glmnet %.3f s (%.2f)\n", K, m[1], m[2],
                m[1] / m[2], cv[1], cv[2], cv[1] / cv[2]))
  }
  # the growth exponent between neighbouring sizes and over the whole range
  slope <- function(t, k) {
    ok <- !is.na(t)
    if (sum(ok) < 2) return(NA)
    unname(coef(lm(log(t[ok]) ~ log(k[ok])))[2])
  }
  step <- function(t) c(NA, diff(log(t)) / diff(log(tab$K)))
  fmt <- function(x, d = 3) ifelse(is.na(x), "", formatC(x, digits = d, format = "f"))
  lines <- c(
    sprintf("## Joint fit: the growth in the number of responses (build %s)", isa),
    "",
    sub(" (also run by `make bench`)", "", written_by("joint.R responses", started,
                                                      c("Quillmere", "glmnet", "bench")), fixed = TRUE),
    "",
    sprintf(paste("Medians in seconds at (n, p) = (300, 100), the data of the joint fit's section, Quillmere's build **%s**.",
                  "path: the default estimated-Omega path against K separate default glmnet paths; CV: 10-fold,",
                  "the estimated-Omega CV over its default grid against K cv.glmnet fits with the same folds",
                  "(up to K = %d). Exponents: the slope of log time on log K from the previous size."), isa, cv_max),
    "",
    "| K | path est. | K x glmnet | ratio | exponent | CV est. | K x cv.glmnet | ratio | exponent |",
    "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %d | %s | %s | %s | %s | %s | %s | %s | %s |", tab$K, fmt(tab$path, 4), fmt(tab$path_glmnet, 4),
            fmt(tab$path / tab$path_glmnet, 2), fmt(step(tab$path), 2), fmt(tab$cv), fmt(tab$cv_glmnet),
            fmt(tab$cv / tab$cv_glmnet, 2), fmt(step(tab$cv), 2)),
    "",
    sprintf("Growth over all K (least-squares slope of log time on log K): path %.2f, K x glmnet %.2f; CV %.2f, K x cv.glmnet %.2f.",
            slope(tab$path, tab$K), slope(tab$path_glmnet, tab$K), slope(tab$cv, tab$K), slope(tab$cv_glmnet, tab$K)))
  write_section(file.path(root, "bench", "results.md"), paste("responses", isa), lines)
  writeLines(lines)
  quit(save = "no")
}

rows <- list()
for (size in sizes) {
  n <- size[1]; p <- size[2]; K <- size[3]
  d <- simulate(n, p, K)
  foldid <- rep_len(1:10, n)
  est <- qm_mvreg(d$x, d$y)
  lam <- est$lambda
  iterations <- if (quick) 3 else if (n * p * K > 5e5) 3 else 10
  path <- bench::mark(
    estimated = qm_mvreg(d$x, d$y),
    known = qm_mvreg(d$x, d$y, omega = d$omega, lambda = lam),
    iterations = iterations, check = FALSE, filter_gc = FALSE)
  cv_iter <- if (quick) 1 else 3
  cv <- bench::mark(
    estimated = qm_cv_mvreg(d$x, d$y, foldid = foldid),
    known = qm_cv_mvreg(d$x, d$y, omega = d$omega, foldid = foldid),
    glmnet = lapply(seq_len(K), function(k) cv.glmnet(d$x, d$y[, k], foldid = foldid)),
    iterations = cv_iter, check = FALSE, filter_gc = FALSE)
  m <- seconds(path$median)
  c3 <- seconds(cv$median)
  rows[[length(rows) + 1L]] <- data.frame(
    size = sprintf("(%d, %d, %d)", n, p, K), levels = length(lam),
    rounds = sum(est$alternations), path_est = m[1], path_known = m[2], path_ratio = m[1] / m[2],
    cv_est = c3[1], cv_known = c3[2], cv_glmnet = c3[3], cv_ratio = c3[1] / c3[3])
  cat(sprintf("%s: path %.4f s / %.4f s = %.2f; cv %.3f s, known %.3f s, glmnet %.3f s: %.2f\n",
              rows[[length(rows)]]$size, m[1], m[2], m[1] / m[2], c3[1], c3[2], c3[3], c3[1] / c3[3]))
}
tab <- do.call(rbind, rows)

fmt <- function(x, d = 3) formatC(x, digits = d, format = "f")
lines <- c(
  "## Joint fit: Omega estimated, against Omega known and separate cv.glmnet fits",
  "",
  written_by("joint.R", started, c("Quillmere", "glmnet", "bench")),
  "",
  "Medians in seconds. path: the default estimated-Omega path against the fit told the true Omega at the same penalties. cv: 10-fold, the estimated-Omega CV over its default lambda_omega grid (the uncoupled fit and six values) against the known-Omega CV and K separate cv.glmnet fits with the same folds, default settings.",
  "",
  "| (n, p, K) | levels | rounds | path est. | path known | ratio | CV est. | CV known | K x cv.glmnet | ratio to glmnet |",
  "|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d | %d | %s | %s | %s | %s | %s | %s | %s |", tab$size, tab$levels, tab$rounds,
          fmt(tab$path_est, 4), fmt(tab$path_known, 4), fmt(tab$path_ratio, 2), fmt(tab$cv_est),
          fmt(tab$cv_known), fmt(tab$cv_glmnet), fmt(tab$cv_ratio, 2)))
if (!quick) write_section(file.path(root, "bench", "results.md"), "joint fit", lines)
writeLines(lines)
