# A constant of the estimated-Omega fit (one of R/constants.R), measured on
# cases of bench/value.R with its splits and folds: per value, the default
# qm_cv_mvreg()'s error at lambda_min / lambda_1se against K separate
# cv.glmnet fits, and for the simulations against the fit told the true
# Omega (model error), on the same data and folds.
#
#   [SUPPORT=m] CONSTANT=omega_hold_share VALUES=0.2,0.4 Rscript bench/studies/joint_constant.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

# SUPPORT=m: the simulations with m non-zero coefficients per response (of
# the first max(20, 2 m) predictors) in place of 5
support_size <- as.integer(Sys.getenv("SUPPORT", "5"))
if (support_size != 5L) {
  body(simulate) <- parse(text = gsub("20L", "max(20L, 2L * support_size)",
                                      gsub("5L", "support_size", deparse(body(simulate)))))[[1L]]
}
a <- value_args(c(real_cases(), sim_cases()))
splits <- a$splits
constant <- Sys.getenv("CONSTANT", "omega_hold_share")
values <- as.numeric(strsplit(Sys.getenv("VALUES", "0.2"), ",")[[1L]])

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, splits, a$cores, function(case, nm, split, seed) {
  s <- split_data(case, seed)
  tr <- s$train
  row <- error_row(s, nm, split)
  out <- reference_rows(s, row)
  old <- get(constant, asNamespace("Quillmere"))
  for (h in values) {
    assignInNamespace(constant, h, "Quillmere")
    out <- c(out, list(row(sprintf("value%g", h), suppressWarnings(method_qm(FALSE)(tr$x, tr$y, s$foldid)))))
  }
  assignInNamespace(constant, old, "Quillmere")
  do.call(rbind, out)
})
if (nzchar(Sys.getenv("CONSTANT_RDS"))) saveRDS(res, Sys.getenv("CONSTANT_RDS"))
report_ratios(res, splits, constant, prefix = "value")
