# The residual-mode fit against the memory bandwidth of this machine: what
# the engine reads (its work counter: gradient refreshes, columns and bytes
# of x read) beside a streaming read of x, timed side by side in one R
# process.
#
#   Rscript bench/bandwidth.R [n p]   writes the "bandwidth" section of
#                                     bench/results.md (default n = 2000,
#                                     p = 20000)
#
# Run from the package root after `make install`.
#
# The fit: one response, standard normal x with 10 non-zero coefficients,
# the default path of the engine in residual mode (x read in place, no
# Gram columns), through the engine's own entry (R/engine.R's engine_path,
# which reports the counter). The streaming read: t(x) e for one column e
# (qm_txy), which reads x once, 8 n p bytes, at the speed of memory. The
# bound of the fit is its bytes read at that speed; its share of the
# bandwidth is that bound over its time.

suppressPackageStartupMessages(library(bench))

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
source(file.path(root, "bench", "sections.R"))
use_build(root)

started <- Sys.time()
given <- suppressWarnings(as.numeric(commandArgs(trailingOnly = TRUE)))
n <- if (length(given) >= 2 && !anyNA(given[1:2])) given[1] else 2000
p <- if (length(given) >= 2 && !anyNA(given[1:2])) given[2] else 20000
isa <- .Call("R_kernel_isa", PACKAGE = "Quillmere")

set.seed(3)
x <- matrix(rnorm(n * p), n, p)
y <- x[, 1:10] %*% rnorm(10) + rnorm(n)
y <- matrix(y - mean(y), n, 1)
x <- sweep(x, 2, colMeans(x))
d <- Quillmere:::engine_data(x, y, "residual")
penalty <- matrix(1, p, 1)
lambda <- max(abs(d$xty)) / n * exp(seq(0, log(0.01), length.out = 100))
fit <- function() Quillmere:::engine_path(d, diag(1), lambda, penalty, early = TRUE)
e <- matrix(rnorm(n), n, 1)
reads <- fit()$reads
m <- bench::mark(fit = fit(), stream = qm_txy(x, e), iterations = 5, check = FALSE, filter_gc = FALSE,
                 memory = FALSE)
t_fit <- as.numeric(m$median[1])
t_stream <- as.numeric(m$median[2])
bandwidth <- 8 * n * p / t_stream
bound <- reads[3] / bandwidth
cat(sprintf("fit %.3f s: %d refreshes, %.0f columns, %.2f GB read; stream %.4f s, %.1f GB/s; bound %.3f s, share %.0f%%\n",
            t_fit, as.integer(reads[1]), reads[2], reads[3] / 1e9, t_stream, bandwidth / 1e9, bound,
            100 * bound / t_fit))

lines <- c(
  sprintf("## The residual-mode fit against the memory bandwidth (build %s)", isa),
  "",
  sub(" (also run by `make bench`)", "", written_by("bandwidth.R", started, c("bench")), fixed = TRUE),
  "",
  sprintf(paste("One response at (n, p) = (%d, %d), the engine's default path in residual mode (early end",
                "on), Quillmere's build **%s**. The engine's work counter gives what the fit read; the",
                "streaming read is t(x) e (`qm_txy`, one column e), which reads x once. bench::mark",
                "medians of the two, interleaved; the bound is the fit's bytes at the stream's speed."), n, p, isa),
  "",
  "| fit | gradient refreshes | columns read | bytes read | stream of x | bandwidth | bound | share of bandwidth |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %.3f s | %d | %.0f | %.2f GB | %.4f s | %.1f GB/s | %.3f s | %.0f%% |", t_fit, as.integer(reads[1]),
          reads[2], reads[3] / 1e9, t_stream, bandwidth / 1e9, bound, 100 * bound / t_fit))
write_section(file.path(root, "bench", "results.md"), paste("bandwidth", isa), lines)
writeLines(lines)
