# A two-stage Omega beside the default estimated-Omega CV: the uncoupled CV
# fit, its training residuals at each response's lambda_min (or lambda_1se),
# a graphical lasso on their covariance (glasso, penalty rho on the scale of
# the residual correlation), then qm_cv_mvreg() told that Omega. Model error
# against the fit told the true Omega and against separate cv.glmnet, on
# bench/value.R's simulations, splits and folds.
#
#   RHOS=0.1,0.01 Rscript bench/studies/plugin_omega.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet and glasso.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))
library(glasso)

a <- value_args(sim_cases())
splits <- a$splits
rhos <- as.numeric(strsplit(Sys.getenv("RHOS", "0.1,0.01"), ",")[[1L]])

coefs <- function(f, s) do.call(cbind, lapply(coef(f, s = qm_s[[s]]), as.vector))

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, splits, a$cores, function(case, nm, split, seed) {
  s <- split_data(case, seed)
  tr <- s$train
  row <- function(method, coef_of) {
    data.frame(case = nm, split = split, method = method,
               min = model_error(coef_of("min"), s$d), se1 = model_error(coef_of("1se"), s$d))
  }
  sep <- method_separate(tr$x, tr$y, s$foldid)
  out <- list(row("separate", sep$coef))
  ft <- qm_cv_mvreg(tr$x, tr$y, omega = solve(s$d$sigma_e), foldid = s$foldid)
  out <- c(out, list(row("true", function(l) coefs(ft, l))))
  fd <- suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = s$foldid))
  out <- c(out, list(row("default", function(l) coefs(fd, l))))
  w <- diag(1 / colMeans(sweep(tr$y, 2L, colMeans(tr$y))^2), ncol(tr$y))
  fu <- qm_cv_mvreg(tr$x, tr$y, omega = w, foldid = s$foldid)
  for (at in names(qm_s)) {
    b <- coefs(fu, at)
    e <- tr$y - cbind(1, tr$x) %*% b
    df <- colSums(b[-1L, , drop = FALSE] != 0)
    S <- crossprod(e) / nrow(e)
    cdf <- nrow(e) / pmax(1, nrow(e) - df)
    S <- S * sqrt(outer(cdf, cdf))
    for (rho in rhos) {
      om <- glasso(S, rho = rho * sqrt(outer(diag(S), diag(S))), penalize.diagonal = FALSE)$wi
      om <- (om + t(om)) / 2
      fp <- qm_cv_mvreg(tr$x, tr$y, omega = om, foldid = s$foldid)
      out <- c(out, list(row(sprintf("plugin_%s_%g", at, rho), function(l) coefs(fp, l))))
    }
  }
  do.call(rbind, out)
})
report_ratios(res, splits, "method")
