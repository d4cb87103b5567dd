# A two-stage Omega beside the default estimated-Omega CV: the uncoupled CV
# fit, its training residuals at each response's lambda_min (or lambda_1se),
# a graphical lasso on their covariance (each response's residuals scaled
# by n / (n - df) of its own, glasso with penalty rho on the scale of the
# residual correlation), then qm_cv_mvreg() told that Omega. Error against
# separate cv.glmnet and, for the simulations, against the fit told the true
# Omega, on bench/value.R's cases, splits and folds.
#
#   RHOS=0.1,0.01 Rscript bench/studies/plugin_omega.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet and glasso.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

a <- value_args(c(real_cases(), sim_cases()))
splits <- a$splits
rhos <- as.numeric(strsplit(Sys.getenv("RHOS", "0.1,0.01"), ",")[[1L]])

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, splits, a$cores, function(case, nm, split, seed) {
  st <- split_start(case, nm, split, seed)
  s <- st$s
  tr <- st$tr
  row <- st$row
  out <- st$out
  fd <- suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = s$foldid))
  out <- c(out, list(row("default", as_method(fd))))
  w <- diag(1 / colMeans(sweep(tr$y, 2L, colMeans(tr$y))^2), ncol(tr$y))
  fu <- qm_cv_mvreg(tr$x, tr$y, omega = w, foldid = s$foldid)
  for (at in names(qm_s)) {
    b <- as_method(fu)$coef(at)
    for (rho in rhos) {
      om <- two_stage_omega(tr, b, rho)
      fp <- qm_cv_mvreg(tr$x, tr$y, omega = om, foldid = s$foldid)
      out <- c(out, list(row(sprintf("plugin_%s_%g", at, rho), as_method(fp))))
    }
  }
  do.call(rbind, out)
})
report_ratios(res, splits, "method")
