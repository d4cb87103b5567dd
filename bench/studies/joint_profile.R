# One default estimated-Omega path on bench/joint.R's data at (n, p, K), to
# be profiled from outside:
#
#   perf record -F 1000 Rscript bench/studies/joint_profile.R 300 100 300
#   perf report --no-children --sort symbol
#
# Run from the package root after `make install`. Prints the fit's time and
# the native joint fit's share of it, its levels, its rounds of the
# alternation (one Omega step each) and its B steps' passes over their
# working sets.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
size <- as.numeric(commandArgs(trailingOnly = TRUE))
if (length(size) != 3L) size <- c(300, 100, 200)
n <- size[1]; p <- size[2]; K <- size[3]
d <- joint_data(n, p, K)
native <- 0
trace("engine_joint", where = asNamespace("Quillmere"), print = FALSE,
      tracer = quote(started <- proc.time()[["elapsed"]]),
      exit = quote(assign("native", get("native", globalenv()) + proc.time()[["elapsed"]] - started,
                          globalenv())))
time <- system.time(fit <- qm_mvreg(d$x, d$y))[["elapsed"]]
cat(sprintf("(%d, %d, %d): %.2f s (native %.2f s), %d levels, %d rounds, %d passes\n", n, p, K, time,
            native, length(fit$lambda), sum(fit$alternations), sum(fit$niter)))
