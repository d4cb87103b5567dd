# A two-stage Omega as one more member of the CV's lambda_omega grid, chosen
# by the grid's own rule (cv_choose_response(): the largest grid value whose
# error at its responses' own lambda_min is within cv_omega_se_share of the
# paired standard error of the best). Each member is cross-validated on its
# own on one shared sequence and the same folds (the default CV's), every
# fold's held-out predictions kept, and the rule applied to the members'
# per-response fold errors. The two-stage member's Omega: the uncoupled
# member's training residuals at each response's lambda_min, each response
# scaled by n / (n - df) of its own, a graphical lasso with penalty rho on
# the scale of the residual correlation; the folds are told the full-data
# Omega (the held-out rows are in it). Its place in the grid's order:
# `after_uncoupled` (the most conservative after the uncoupled fit) or
# `last` (below the smallest lambda_omega).
#
# With HONEST=1 set, each fold is told a two-stage Omega of its own
# training rows instead (an uncoupled CV of those rows alone, 5 folds).
#
#   RHO=0.1 [HONEST=1] Rscript bench/studies/plugin_member.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet and glasso.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

a <- value_args(c(real_cases(), sim_cases()))
splits <- a$splits
rho <- as.numeric(Sys.getenv("RHO", "0.1"))
places <- c(after_uncoupled = 1e300, last = 0)

# Each response's fold averages of its weighted squared error, K x L x folds,
# from a CV fit f kept with its held-out predictions.
fold_errors <- function(f, y, foldid) {
  wk <- 1 / colMeans(sweep(y, 2L, colMeans(y))^2)
  folds <- sort(unique(foldid))
  L <- length(f$lambda)
  K <- ncol(y)
  out <- array(0, c(K, L, length(folds)))
  for (i in seq_along(folds)) {
    r <- foldid == folds[i]
    for (l in seq_len(L)) {
      e <- y[r, , drop = FALSE] - f$fit_preval[r, , l]
      out[, l, i] <- colMeans(e^2) * wk
    }
  }
  out
}

# The two-stage member's fold errors as fold_errors() gives them, each fold
# fitted with the two-stage Omega of its own training rows.
honest_errors <- function(tr, foldid, lam, rho) {
  wk <- 1 / colMeans(sweep(tr$y, 2L, colMeans(tr$y))^2)
  folds <- sort(unique(foldid))
  out <- array(0, c(ncol(tr$y), length(lam), length(folds)))
  for (i in seq_along(folds)) {
    r <- foldid == folds[i]
    inner <- list(x = tr$x[!r, , drop = FALSE], y = tr$y[!r, , drop = FALSE])
    un <- suppressWarnings(qm_cv_mvreg(inner$x, inner$y, lambda_omega = Inf, lambda = lam,
                                       nfolds = 5L))
    om <- two_stage_omega(inner, as_method(un)$coef("min"), rho)
    f <- qm_mvreg(inner$x, inner$y, omega = om, lambda = lam)
    pred <- predict(f, tr$x[r, , drop = FALSE])
    for (l in seq_along(lam)) {
      out[, l, i] <- colMeans((tr$y[r, , drop = FALSE] - pred[, , l])^2) * wk
    }
  }
  out
}

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, splits, a$cores, function(case, nm, split, seed) {
  st <- split_start(case, nm, split, seed)
  tr <- st$tr
  foldid <- st$s$foldid
  # the default CV's own sequence and grid, shared by every member
  fd <- suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = foldid))
  out <- c(st$out, list(st$row("default", as_method(fd))))
  lam <- fd$lambda
  grid <- fd$lambda_omega
  members <- lapply(grid, function(lo) {
    suppressWarnings(qm_cv_mvreg(tr$x, tr$y, lambda_omega = lo, lambda = lam,
                                 foldid = foldid, keep = TRUE))
  })
  un <- members[[which(is.infinite(grid))]]
  om <- two_stage_omega(tr, as_method(un)$coef("min"), rho)
  fp <- suppressWarnings(qm_cv_mvreg(tr$x, tr$y, omega = om, lambda = lam,
                                     foldid = foldid, keep = TRUE))
  out <- c(out, list(st$row("plugin_alone", as_method(fp))))
  per <- lapply(c(members, list(fp)), fold_errors, y = tr$y, foldid = foldid)
  # HONEST=1: each fold's errors from its own two-stage Omega, read from an
  # uncoupled CV of the fold's training rows alone
  if (nzchar(Sys.getenv("HONEST"))) per[[length(per)]] <- honest_errors(tr, foldid, lam, rho)
  size <- as.vector(table(foldid))
  # the grid alone, emulated on the shared sequence: the check that the
  # emulation reproduces the default
  g0 <- Quillmere:::cv_choose_response(per[seq_along(grid)], size, grid)$g
  out <- c(out, list(cbind(st$row("grid_emulated", as_method(members[[g0]])), chose = g0)))
  for (pl in names(places)) {
    ch <- Quillmere:::cv_choose_response(per, size, c(grid, places[[pl]]))$g
    f <- if (ch > length(grid)) fp else members[[ch]]
    out <- c(out, list(cbind(st$row(paste0("member_", pl), as_method(f)),
                             chose = if (ch > length(grid)) 0L else ch)))
  }
  out <- lapply(out, function(r) if (is.null(r$chose)) cbind(r, chose = NA_integer_) else r)
  do.call(rbind, out)
})
report_ratios(res, splits, "method")
cat("\nShare of splits choosing the two-stage member (chose 0) and the uncoupled fit (chose 1):\n\n")
for (cs in unique(res$case)) for (me in c("member_after_uncoupled", "member_last")) {
  d <- res[res$case == cs & res$method == me, ]
  cat(sprintf("- %s %s: two-stage %.2f, uncoupled %.2f\n", cs, me, mean(d$chose == 0L),
              mean(d$chose == 1L)))
}
