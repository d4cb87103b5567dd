# The cross-validation's time with Omega estimated beside K separate
# cv.glmnet fits on the same folds, interleaved in one bench::mark: NIR
# spectra (caret's tecator, 75% training rows of three splits) and the
# data of bench/joint.R at (300, 100, K). Medians and their ratios; run it
# once per build (QM_LIB, the library holding the build, .Rlib by default).
#
#   QM_LIB=dir Rscript bench/studies/cv_time.R [iterations] [value]
#
# With `value`: the first split (seed 1001) of five of bench/value.R's cases
# instead.
args <- commandArgs(trailingOnly = TRUE)
iterations <- if (length(args)) as.integer(args[1L]) else 5L
.libPaths(c(Sys.getenv("QM_LIB", file.path(getwd(), ".Rlib")), .libPaths()))
suppressPackageStartupMessages({
  library(Quillmere)
  library(glmnet)
})
root <- getwd()
source(file.path(root, "bench", "studies", "common.R"))
nir <- new.env()
utils::data("tecator", package = "caret", envir = nir)
cases <- c(lapply(1:3, function(seed) {
  set.seed(seed)
  train <- sample(nrow(nir$absorp), round(0.75 * nrow(nir$absorp)))
  list(name = sprintf("NIR split %d", seed), x = nir$absorp[train, ], y = nir$endpoints[train, ],
       foldid = sample(rep_len(1:10, length(train))))
}), lapply(c(5L, 10L, 20L), function(K) {
  d <- joint_data(300, 100, K)
  list(name = sprintf("(300, 100, %d)", K), x = d$x, y = d$y, foldid = rep_len(1:10, 300))
}))
if ("value" %in% args) {
  value_main <- FALSE
  source(file.path(root, "bench", "value.R"))
  cases <- lapply(c("state.x77", "mtcars", "Cars93", "sim_r0.9", "sim_60x200x5"), function(nm) {
    s <- split_data(c(real_cases(), sim_cases())[[nm]], 1001)
    list(name = nm, x = s$train$x, y = s$train$y, foldid = s$foldid)
  })
}
for (case in cases) {
  m <- bench::mark(
    separate = lapply(seq_len(ncol(case$y)), function(k) cv.glmnet(case$x, case$y[, k], foldid = case$foldid)),
    joint = qm_cv_mvreg(case$x, case$y, foldid = case$foldid),
    iterations = iterations, check = FALSE, memory = FALSE, filter_gc = FALSE)
  t <- as.numeric(m$median)
  cat(sprintf("| %s | %.3f | %.3f | %.2f |\n", case$name, t[2L], t[1L], t[2L] / t[1L]))
}
