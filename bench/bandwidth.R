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
# which reports the counter). The streaming read: the same engine at one
# level above the largest (nothing enters), which reads x twice (the
# diagonal of t(x) x and one refresh of the gradient), 16 n p bytes, with
# the kernels that the fit's refreshes use. x (8 n p bytes) is far larger
# than the caches, so the fit's memory traffic is x once for the diagonal
# and once per refresh; the columns its sweeps read again are the few in
# use, read from cache. The bound is that traffic at the stream's speed;
# the share of the bandwidth is the bound over the fit's time.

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
fit <- function() Quillmere:::run_engine(d, diag(1), lambda, penalty, early = TRUE)
top <- max(abs(d$xty)) / n
stream <- function() Quillmere:::run_engine(d, diag(1), 2 * top, penalty)
reads <- fit()$reads
stream_reads <- stream()$reads
m <- bench::mark(fit = fit(), stream = stream(), iterations = 5, check = FALSE, filter_gc = FALSE,
                 memory = FALSE)
t_fit <- as.numeric(m$median[1])
t_stream <- as.numeric(m$median[2])
bandwidth <- stream_reads[3] / t_stream
traffic <- 8 * n * p * (1 + reads[1])
bound <- traffic / bandwidth
cat(sprintf("fit %.3f s: %d refreshes, %.0f columns, %.2f GB read (%.2f GB of x from memory); stream %.4f s, %.1f GB/s; bound %.3f s, share %.0f%%\n",
            t_fit, as.integer(reads[1]), reads[2], reads[3] / 1e9, traffic / 1e9, t_stream, bandwidth / 1e9,
            bound, 100 * bound / t_fit))

lines <- c(
  sprintf("## The residual-mode fit against the memory bandwidth (build %s)", isa),
  "",
  sub(" (also run by `make bench`)", "", written_by("bandwidth.R", started, c("bench")), fixed = TRUE),
  "",
  sprintf(paste("One response at (n, p) = (%d, %d), the engine's default path in residual mode (early end",
                "on), Quillmere's build **%s**. The engine's work counter gives what the fit read: all its",
                "column reads, and the traffic from memory, x once for the diagonal and once per gradient",
                "refresh (x, %.2f GB, is far beyond the caches; the sweeps' columns are the few in use, in",
                "cache). The stream is the engine at one level above the largest, which reads x twice with",
                "the refreshes' kernels. bench::mark medians of the two, interleaved; the bound is the traffic",
                "at the stream's speed."), n, p, isa, 8 * n * p / 1e9),
  "",
  "| fit | gradient refreshes | columns read | bytes read | from memory | stream (2 reads of x) | bandwidth | bound | share of bandwidth |",
  "|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %.3f s | %d | %.0f | %.2f GB | %.2f GB | %.4f s | %.1f GB/s | %.3f s | %.0f%% |", t_fit,
          as.integer(reads[1]), reads[2], reads[3] / 1e9, traffic / 1e9, t_stream, bandwidth / 1e9, bound,
          100 * bound / t_fit))
write_section(file.path(root, "bench", "results.md"), paste("bandwidth", isa), lines)
writeLines(lines)
