# The share of the observations at which a response's non-zero coefficients
# hold Omega, measured on the p >= n cases of bench/value.R (and one p < n
# case that reaches it): the model error of the default qm_cv_mvreg() at
# lambda_min / lambda_1se with each share, against K separate cv.glmnet fits
# and against the fit told the true Omega, on the same data and folds.
#
#   HOLD_SHARES=0.2,0.4 Rscript bench/studies/hold_share.R [splits] [cores] [cases]

choice_main <- FALSE
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))),
                 "lambda_omega_choice.R"))

a <- value_args(c(sim_cases()[c("sim_60x200x5", "sim_100x300", "sim_50x500x10")],
                  list(sim_150x30x5 = list(n = 150, p = 30, K = 5, r = 0.8))))
splits <- a$splits
shares <- as.numeric(strsplit(Sys.getenv("HOLD_SHARES", "0.2,0.4,0.6,0.8"), ",")[[1L]])

model_error <- function(b, d) {
  D <- b[-1L, , drop = FALSE] - d$B0
  sum(b[1L, ]^2) + sum(D * (d$sigma_x %*% D))
}

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, splits, a$cores, function(case, nm, split, seed) {
  s <- split_data(case, seed)
  tr <- s$train
  row <- function(method, f) {
    data.frame(case = nm, split = split, method = method,
               min = model_error(f$coef("min"), s$d), se1 = model_error(f$coef("1se"), s$d))
  }
  out <- list(row("separate", method_separate(tr$x, tr$y, s$foldid)))
  true_omega <- solve(s$d$sigma_e)
  ft <- qm_cv_mvreg(tr$x, tr$y, omega = true_omega, foldid = s$foldid)
  out <- c(out, list(row("true", list(coef = function(s) do.call(cbind, lapply(coef(ft, s = qm_s[[s]]), as.vector))))))
  ns <- asNamespace("Quillmere")
  old <- get("omega_hold_share", ns)
  for (h in shares) {
    assignInNamespace("omega_hold_share", h, "Quillmere")
    out <- c(out, list(row(sprintf("hold%.2g", h),
                           suppressWarnings(method_qm(FALSE)(tr$x, tr$y, s$foldid)))))
  }
  assignInNamespace("omega_hold_share", old, "Quillmere")
  do.call(rbind, out)
})
cat(sprintf("| case | share | vs separate (min / 1se) | vs true Omega (min / 1se) | (%d splits) |\n", splits))
cat("|---|---|---|---|---|\n")
for (cs in unique(res$case)) {
  d <- res[res$case == cs, ]
  m <- function(me, col) mean(d[d$method == me, col])
  for (me in setdiff(unique(d$method), "separate")) {
    cat(sprintf("| %s | %s | %.3f / %.3f | %.3f / %.3f | |\n", cs, me,
                m(me, "min") / m("separate", "min"), m(me, "se1") / m("separate", "se1"),
                m(me, "min") / m("true", "min"), m(me, "se1") / m("true", "se1")))
  }
}
