# One default estimated-Omega path on bench/joint.R's data at (n, p, K), to
# be profiled from outside:
#
#   perf record -F 1000 Rscript bench/studies/joint_profile.R 300 100 300
#   perf report --no-children --sort symbol
#
# Run from the package root after `make install`. Prints the fit's time,
# its levels and its rounds of the alternation.

args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
size <- as.numeric(commandArgs(trailingOnly = TRUE))
if (length(size) != 3L) size <- c(300, 100, 200)
n <- size[1]; p <- size[2]; K <- size[3]
set.seed(1)
x <- matrix(rnorm(n * p), n, p)
B <- matrix(0, p, K)
B[sample(p * K, 3 * K)] <- rnorm(3 * K)
sigma <- 0.9^abs(outer(1:K, 1:K, "-"))
y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(sigma)
time <- system.time(fit <- qm_mvreg(x, y))[["elapsed"]]
cat(sprintf("(%d, %d, %d): %.2f s, %d levels, %d rounds\n", n, p, K, time, length(fit$lambda),
            sum(fit$alternations)))
