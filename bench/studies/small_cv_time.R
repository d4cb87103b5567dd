# The default qm_cv_mvreg() (Omega estimated) beside K separate cv.glmnet()
# fits on the same training rows and folds, on the real data sets of
# bench/value.R: each case's median times over a few of its splits, their
# ratio, and the CV's jobs (fits made, runs of jobs through the scheduler).
#
#   QM_LIB=dir Rscript bench/studies/small_cv_time.R [splits] [iterations] [cases]
#
# splits: the first splits of bench/value.R (its seeds), 3 by default;
# iterations: bench::mark's per split, 20 by default; cases: a
# comma-separated list (the real cases but NIR by default, whose time is its
# B steps'). QM_LIB: the library holding the build to time (.Rlib by
# default). Run from the package's root.
args <- commandArgs(trailingOnly = TRUE)
splits <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
iterations <- if (length(args) >= 2L) as.integer(args[2L]) else 20L
root <- getwd()
.libPaths(c(Sys.getenv("QM_LIB", file.path(root, ".Rlib")), .libPaths()))
value_main <- FALSE
source(file.path(root, "bench", "value.R"))
cases <- real_cases()
names_asked <- if (length(args) >= 3L) strsplit(args[3L], ",")[[1L]] else
  setdiff(names(cases), "NIR")
ns <- asNamespace("Quillmere")
count <- new.env()
trace("cv_member_fit", where = ns, print = FALSE,
      tracer = quote(count$fits <- count$fits + 1L))
trace("cv_run", where = ns, print = FALSE, tracer = quote(count$runs <- count$runs + 1L))
rows <- lapply(names_asked, function(name) {
  do.call(rbind, lapply(seq_len(splits), function(seed) {
    s <- split_data(cases[[name]], seed)
    x <- s$train$x
    y <- s$train$y
    foldid <- s$foldid
    count$fits <- count$runs <- 0L
    fit <- suppressWarnings(qm_cv_mvreg(x, y, foldid = foldid))
    jobs <- c(fits = count$fits, runs = count$runs)
    m <- bench::mark(
      separate = lapply(seq_len(ncol(y)), function(k) cv.glmnet(x, y[, k], foldid = foldid)),
      estimated = suppressWarnings(qm_cv_mvreg(x, y, foldid = foldid)),
      iterations = iterations, check = FALSE, memory = FALSE, filter_gc = FALSE)
    t <- as.numeric(m$median)
    data.frame(case = name, split = seed, separate = t[1L], estimated = t[2L],
               ratio = t[2L] / t[1L], fits = jobs[["fits"]], runs = jobs[["runs"]],
               levels = length(fit$lambda))
  }))
})
out <- do.call(rbind, rows)
print(out, digits = 3, row.names = FALSE)
agg <- do.call(rbind, lapply(split(out, factor(out$case, levels = names_asked)), function(d) {
  data.frame(case = d$case[1L], separate = median(d$separate), estimated = median(d$estimated),
             ratio = median(d$ratio), fits = median(d$fits), runs = median(d$runs))
}))
cat("\nmedians over the splits (s):\n")
print(agg, digits = 3, row.names = FALSE)
