# What the studies that compare fits against separate cv.glmnet and the
# true-Omega fit share: bench/value.R's cases and runner on the project's
# library, and the report. Sourced with study_dir set to bench/studies.

value_main <- FALSE
study_root <- normalizePath(file.path(study_dir, "..", ".."))
.libPaths(c(file.path(study_root, ".Rlib"), .libPaths()))
source(file.path(study_root, "bench", "value.R"))

# The model error of a p + 1 x K coefficient matrix (intercepts first)
# against a simulated data set d: the intercepts (truth 0) and
# t(D) Sigma_x D traced.
model_error <- function(b, d) {
  D <- b[-1L, , drop = FALSE] - d$B0
  sum(b[1L, ]^2) + sum(D * (d$sigma_x %*% D))
}

# A fit's errors at min and 1se on one split s (split_data()): held-out
# error for real data, model error for the simulations; f as bench/value.R's
# methods return it (predict(newx, s), coef(s)).
error_of <- function(f, s) {
  vapply(names(qm_s), function(at) {
    if (is.null(s$d)) sum(colMeans((s$test$y - f$predict(s$test$x, at))^2) / s$v)
    else model_error(f$coef(at), s$d)
  }, 0)
}

# A qm_cv_mvreg() fit as bench/value.R's methods return it.
as_method <- function(f) {
  list(predict = function(newx, s) matrix(predict(f, newx, s = qm_s[[s]]), nrow(newx)),
       coef = function(s) do.call(cbind, lapply(coef(f, s = qm_s[[s]]), as.vector)))
}

# The rows of one split: row(method, f) of a fit f (as_method()), and the
# reference rows, K separate cv.glmnet fits and, for the simulations, the
# fit told the true Omega.
error_row <- function(s, case, split) {
  function(method, f) {
    e <- error_of(f, s)
    data.frame(case = case, split = split, method = method, min = e[[1L]], se1 = e[[2L]])
  }
}
reference_rows <- function(s, row) {
  tr <- s$train
  out <- list(row("separate", method_separate(tr$x, tr$y, s$foldid)))
  if (!is.null(s$d)) {
    ft <- qm_cv_mvreg(tr$x, tr$y, omega = solve(s$d$sigma_e), foldid = s$foldid)
    out <- c(out, list(row("true", as_method(ft))))
  }
  out
}

# The markdown table: per case and method, its mean error over the splits
# against that of the separate fits and (where the rows have it) of the
# true-Omega fit, at min / 1se; label names the method column, and the
# method names are shown without their prefix.
report_ratios <- function(res, splits, label, prefix = "") {
  cat(sprintf("| case | %s | vs separate (min / 1se) | vs true Omega (min / 1se) | (%d splits) |\n",
              label, splits))
  cat("|---|---|---|---|---|\n")
  for (cs in unique(res$case)) {
    d <- res[res$case == cs, ]
    m <- function(me, col) mean(d[d$method == me, col])
    for (me in setdiff(unique(d$method), c("separate", "true"))) {
      vs_true <- if (any(d$method == "true")) {
        sprintf("%.3f / %.3f", m(me, "min") / m("true", "min"), m(me, "se1") / m("true", "se1"))
      } else ""
      cat(sprintf("| %s | %s | %.3f / %.3f | %s | |\n", cs, sub(prefix, "", me),
                  m(me, "min") / m("separate", "min"), m(me, "se1") / m("separate", "se1"), vs_true))
    }
  }
}

# The start of one split's rows: the split s (split_data()), its row()
# (error_row()) and the reference rows in out.
split_start <- function(case, nm, split, seed) {
  s <- split_data(case, seed)
  row <- error_row(s, nm, split)
  list(s = s, tr = s$train, row = row, out = reference_rows(s, row))
}

# A two-stage Omega from coefficients b (p + 1 x K, intercepts first) fitted
# to the training rows tr: the residuals' covariance, each response's
# scaled by n / (n - df) of its own, then a graphical lasso with penalty rho
# on the scale of the residual correlation, symmetrised.
two_stage_omega <- function(tr, b, rho) {
  e <- tr$y - cbind(1, tr$x) %*% b
  df <- colSums(b[-1L, , drop = FALSE] != 0)
  S <- crossprod(e) / nrow(e)
  cdf <- nrow(e) / pmax(1, nrow(e) - df)
  S <- S * sqrt(outer(cdf, cdf))
  om <- glasso::glasso(S, rho = rho * sqrt(outer(diag(S), diag(S))),
                       penalize.diagonal = FALSE)$wi
  (om + t(om)) / 2
}
