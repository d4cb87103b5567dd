# The CV's two-stage member (qm_cv_mvreg(two_stage = TRUE), the default)
# against the grid alone (two_stage = FALSE) on bench/value.R's splits and
# folds: error against separate cv.glmnet and, for the simulations, against
# the fit told the true Omega (min / 1se); the share of splits choosing the
# two-stage member and the uncoupled fit; the median time of each CV and of
# the separate fits, timed one after the other on the same split.
#
#   Rscript bench/studies/two_stage_member.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

a <- value_args(c(real_cases(), sim_cases()))
elapsed <- function(expr) {
  t0 <- proc.time()[[3L]]
  value <- force(expr)
  list(value = value, time = proc.time()[[3L]] - t0)
}

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, a$splits, a$cores, function(case, nm, split, seed) {
  st <- split_start(case, nm, split, seed)
  tr <- st$tr
  foldid <- st$s$foldid
  sep <- elapsed(lapply(seq_len(ncol(tr$y)), function(k) cv.glmnet(tr$x, tr$y[, k], foldid = foldid)))
  grid <- elapsed(suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = foldid, two_stage = FALSE)))
  two <- elapsed(suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = foldid)))
  chose <- function(f) if (is.na(f$lambda_omega_min)) "two-stage" else
    if (is.infinite(f$lambda_omega_min)) "uncoupled" else "grid"
  rows <- list(cbind(st$row("grid", as_method(grid$value)), chose = chose(grid$value),
                     time = grid$time, time_separate = sep$time),
               cbind(st$row("two_stage", as_method(two$value)), chose = chose(two$value),
                     time = two$time, time_separate = sep$time))
  ref <- lapply(st$out, cbind, chose = NA_character_, time = NA_real_, time_separate = NA_real_)
  do.call(rbind, c(ref, rows))
})
if (nzchar(Sys.getenv("VALUE_RDS"))) saveRDS(res, Sys.getenv("VALUE_RDS"))
report_ratios(res, a$splits, "method")
cat("\nShare of splits choosing the two-stage member and the uncoupled fit; median time of",
    "the CV over that of separate cv.glmnet, and of two_stage = TRUE over FALSE, split by split:\n\n")
for (cs in unique(res$case)) {
  g <- res[res$case == cs & res$method == "grid", ]
  t <- res[res$case == cs & res$method == "two_stage", ]
  t <- t[match(g$split, t$split), ]
  cat(sprintf(paste0("- %s: two-stage %.2f, uncoupled %.2f (grid alone: uncoupled %.2f); ",
                     "time vs separate %.2f (grid alone %.2f), two-stage over grid %.3f\n"),
              cs, mean(t$chose == "two-stage"), mean(t$chose == "uncoupled"),
              mean(g$chose == "uncoupled"), median(t$time / t$time_separate),
              median(g$time / g$time_separate), median(t$time / g$time)))
}
