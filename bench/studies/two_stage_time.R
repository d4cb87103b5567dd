# The cost of the CV's two-stage member: qm_cv_mvreg() with it (the
# default) and without (two_stage = FALSE) beside K separate cv.glmnet fits,
# interleaved by bench::mark on the same training rows and folds as
# bench/value.R's splits: median times and their ratios.
#
#   Rscript bench/studies/two_stage_time.R [splits] [iterations] [cases]
#
# Run from the package root after `make install`; needs glmnet and bench.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

argv <- commandArgs(trailingOnly = TRUE)
splits <- if (length(argv) >= 1L) as.integer(argv[[1L]]) else 3L
iterations <- if (length(argv) >= 2L) as.integer(argv[[2L]]) else 3L
cases <- c(real_cases(), sim_cases())
cases <- cases[if (length(argv) >= 3L) strsplit(argv[[3L]], ",")[[1L]] else c("NIR", "sim_60x200x5")]
RNGkind("L'Ecuyer-CMRG")
rows <- list()
for (nm in names(cases)) for (split in seq_len(splits)) {
  s <- split_data(cases[[nm]], 1000L * split + sum(utf8ToInt(nm)))
  x <- s$train$x
  y <- s$train$y
  foldid <- s$foldid
  m <- suppressWarnings(bench::mark(
    separate = lapply(seq_len(ncol(y)), function(k) cv.glmnet(x, y[, k], foldid = foldid)),
    grid = qm_cv_mvreg(x, y, foldid = foldid, two_stage = FALSE),
    two_stage = qm_cv_mvreg(x, y, foldid = foldid),
    iterations = iterations, check = FALSE, memory = FALSE, filter_gc = FALSE))
  t <- as.numeric(m$median)
  rows[[length(rows) + 1L]] <- data.frame(case = nm, split = split, separate = t[1L], grid = t[2L],
                                          two_stage = t[3L])
}
out <- do.call(rbind, rows)
print(out, digits = 3)
for (nm in unique(out$case)) {
  d <- out[out$case == nm, ]
  cat(sprintf(paste0("%s: median two_stage %.2f s, grid %.2f s, separate %.2f s; two_stage / grid %.3f, ",
                     "two_stage / separate %.2f, grid / separate %.2f\n"), nm, median(d$two_stage),
              median(d$grid), median(d$separate), median(d$two_stage / d$grid),
              median(d$two_stage / d$separate), median(d$grid / d$separate)))
}
