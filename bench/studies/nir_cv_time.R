# The NIR spectra's cross-validated joint fit beside K separate cv.glmnet
# fits on the same training rows and folds: median times, their ratio, the
# path's length and whether the CV refitted a longer path.
#
#   Rscript bench/studies/nir_cv_time.R [splits] [iterations]
args <- commandArgs(trailingOnly = TRUE)
splits <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
iterations <- if (length(args) >= 2L) as.integer(args[2L]) else 3L
.libPaths(c(file.path(getwd(), ".Rlib"), .libPaths()))
suppressPackageStartupMessages({
  library(Quillmere)
  library(glmnet)
})
nir <- new.env()
utils::data("tecator", package = "caret", envir = nir)
x <- nir$absorp
y <- nir$endpoints
reruns <- 0L
trace("cv_path_end", where = asNamespace("Quillmere"), print = FALSE,
      exit = quote(if (!identical(returnValue(), cv)) reruns <<- reruns + 1L))
rows <- lapply(seq_len(splits), function(seed) {
  set.seed(seed)
  train <- sample(nrow(x), round(0.75 * nrow(x)))
  foldid <- sample(rep_len(1:10, length(train)))
  xt <- x[train, ]
  yt <- y[train, ]
  before <- reruns
  fit <- qm_cv_mvreg(xt, yt, foldid = foldid)
  rerun <- reruns > before
  m <- bench::mark(
    separate = lapply(1:3, function(k) cv.glmnet(xt, yt[, k], foldid = foldid)),
    joint = qm_cv_mvreg(xt, yt, foldid = foldid),
    iterations = iterations, check = FALSE, memory = FALSE)
  t <- as.numeric(m$median)
  data.frame(seed = seed, separate = t[1L], joint = t[2L], ratio = t[2L] / t[1L],
             levels = length(fit$lambda), rerun = rerun,
             at_end = sum(fit$index["min", ] == length(fit$lambda)),
             lambda_omega = fit$lambda_omega_min)
})
out <- do.call(rbind, rows)
print(out, digits = 3)
cat(sprintf("median ratio %.2f (joint %.2f s, separate %.2f s)\n", median(out$ratio),
            median(out$joint), median(out$separate)))
