# The cost of the uncoupled member in the default lambda_omega grid: one
# bench::mark per data set of qm_cv_mvreg() with the default grid (Inf and
# six values), with the six estimated values alone (the grid before it), and
# K separate cv.glmnet() fits, all with the same folds. Medians and ratios.
#
#   Rscript bench/studies/value2-time.R [iterations]

value_main <- FALSE
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
  assign("bench_root", root, globalenv())
})
source(file.path(bench_root, "bench", "value.R"))

argv <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(argv) >= 1L) as.integer(argv[[1L]]) else 10L
estimated_grid <- 10^seq(0, -2, length.out = 6L)
cases <- c(real_cases()[c("Cars93", "swiss")], sim_cases()[c("sim_r0.9", "sim_100x300")])
rows <- list()
for (nm in names(cases)) {
  s <- split_data(cases[[nm]], seed = 1000L + sum(utf8ToInt(nm)))
  x <- s$train$x; y <- s$train$y; foldid <- s$foldid
  m <- bench::mark(
    default = qm_cv_mvreg(x, y, foldid = foldid),
    estimated_only = qm_cv_mvreg(x, y, foldid = foldid, lambda_omega = estimated_grid),
    separate = lapply(seq_len(ncol(y)), function(k) glmnet::cv.glmnet(x, y[, k], foldid = foldid)),
    iterations = iterations, check = FALSE, filter_gc = FALSE)
  med <- as.numeric(m$median)
  rows[[nm]] <- sprintf("| %s | %.3f | %.3f | %.3f | %.2f | %.2f |", nm, med[1], med[2], med[3],
                        med[1] / med[2], med[1] / med[3])
}
cat("| case | default grid (s) | estimated grid only (s) | separate cv.glmnet (s) | default / estimated only | default / separate |\n")
cat("|---|---|---|---|---|---|\n")
cat(unlist(rows), sep = "\n")
cat("\n")
