# Two more rules for the CV's choice of lambda_omega, measured beside the
# package's own (cv_choose_response(): the largest grid value whose error,
# each response at its own lambda_min, is within cv_omega_se_share of the
# paired standard error of the best) and the plain minimum:
#
#   dev_min, dev_1se, dev_0.5se: the held-out Gaussian deviance of the fold
#     residuals. Each response takes its own lambda_min from its own
#     squared-error curve, as the package does; the fold's held-out residual
#     matrix E_f at those levels is scored by tr(E_f Omega_f E_f') / n_f -
#     log det Omega_f, Omega_f the fold fit's own Omega at the least
#     penalised response's level (for the uncoupled member the diagonal of
#     the fold's training residual variances at each response's level,
#     scaled by c = n / (n - df), df the mean number of non-zero
#     coefficients per response, as the joint fit scales its covariance).
#     The folds' scores are averaged as the CV averages (cv_mean_se());
#     dev_min takes the smallest, dev_1se and dev_0.5se the largest grid
#     value within one or half a paired standard error of it;
#   bic, ebic: an information criterion on the full-data path of each grid
#     value, each response at its own lambda_min: n log det(S_E) + log(n)
#     (df of B + edges of Omega), and the extended criterion with gamma =
#     1/2 that adds 2 gamma log choose(p K, df of B) + 4 gamma edges log K;
#     the smallest over the grid.
#
# Every grid value is fitted here once per fold on the default CV's own
# sequence and folds (each fold's Omega is not in the CV object), and the
# package's rule is emulated on these fits (`today`; the report gives the
# share of splits on which it chose what qm_cv_mvreg() chose, and the RDS
# file holds the default CV's own rows as method `default`). Each
# rule's member is then scored at its responses' own lambda_min and
# lambda_1se on the full-data fit: model error for the simulations (against
# the best grid value and the fit told the true Omega), held-out error for
# the real data, both against K separate cv.glmnet fits.
#
#   [OMEGA_RULE_RDS=file] Rscript bench/studies/omega_rule.R [splits] [cores] [cases]
#
# Run from the package root after `make install`; needs glmnet and caret.

study_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(study_dir, "value_study.R"))

default_cases <- c("sim_r0", "sim_r0.3", "sim_r0.6", "sim_r0.9", "sim_r0.6_shared",
                   "sim_60x200x5", "NIR", "state.x77", "mtcars", "Cars93")
a <- value_args(c(real_cases(), sim_cases())[default_cases])
ebic_gamma <- 0.5

# One grid value lo (Inf: the uncoupled fit, told omega_un as the CV tells
# its folds) fitted on the training rows tr with levels lam.
fit_member <- function(x, y, lo, lam, omega_un) {
  suppressWarnings(if (is.infinite(lo)) qm_mvreg(x, y, omega = omega_un, lambda = lam)
                   else qm_mvreg(x, y, lambda_omega = lo, lambda = lam))
}

# Each response's column at its own level lv (K levels) of predictions P
# (n x K x L).
own_columns <- function(P, lv) matrix(vapply(seq_along(lv), function(k) P[, k, lv[k]],
                                             double(dim(P)[1L])), dim(P)[1L])

# Each response's number of non-zero coefficients at every level, K x L.
response_df <- function(f) t(vapply(f$beta, function(b) Matrix::colSums(b != 0), double(length(f$lambda))))

# A grid value's fold fits: each response's fold averages of its weighted
# squared error (K x L x folds, as the CV keeps them), and per fold what the
# deviance needs: the held-out predictions, the training residuals' mean
# squares and df (K x L), the fit's Omega.
member_folds <- function(tr, foldid, lo, lam, omega_un, wk) {
  folds <- sort(unique(foldid))
  K <- ncol(tr$y)
  err <- array(0, c(K, length(lam), length(folds)))
  parts <- lapply(seq_along(folds), function(i) {
    r <- foldid == folds[i]
    f <- fit_member(tr$x[!r, , drop = FALSE], tr$y[!r, , drop = FALSE], lo, lam, omega_un)
    pred <- predict(f, tr$x[r, , drop = FALSE])
    fitted <- predict(f, tr$x[!r, , drop = FALSE])
    for (l in seq_along(lam)) err[, l, i] <<- colMeans((tr$y[r, , drop = FALSE] - pred[, , l])^2) * wk
    list(pred = pred, n = sum(!r), omega = if (is.infinite(lo)) NULL else f$omega,
         ms = apply(fitted, 3L, function(p) colMeans((tr$y[!r, , drop = FALSE] - p)^2)),
         df = response_df(f))
  })
  list(err = err, parts = parts)
}

# The fold's Gaussian deviance of its held-out residuals, each response at
# its own level imin, under the fold's own Omega.
fold_deviance <- function(part, y_test, imin) {
  E <- y_test - own_columns(part$pred, imin)
  om <- if (!is.null(part$omega)) part$omega[, , max(imin)] else {
    at <- cbind(seq_along(imin), imin)
    c_df <- part$n / max(1, part$n - mean(part$df[at]))
    diag(1 / (c_df * part$ms[at]), length(imin))
  }
  sum((E %*% om) * E) / nrow(E) - as.numeric(determinant(om)$modulus)
}

# The largest grid value whose fold scores F (folds x members) are within
# t paired standard errors of the best's.
pair_pick <- function(F, size, grid, t) {
  err <- colSums(F * size) / sum(size)
  best <- which.min(err)
  gap_se <- vapply(seq_along(grid), function(g) {
    Quillmere:::cv_mean_se(F[, g] - F[, best], size)$cvsd
  }, 0)
  ok <- which(err - err[best] <= t * gap_se)
  ok[which.max(grid[ok])]
}

# The information criteria of the full-data fit f at levels imin.
criteria <- function(f, tr, imin, lo) {
  n <- nrow(tr$y)
  K <- ncol(tr$y)
  E <- tr$y - own_columns(predict(f, tr$x), imin)
  df_b <- sum(response_df(f)[cbind(seq_len(K), imin)])
  edges <- if (is.infinite(lo)) 0 else {
    om <- f$omega[, , max(imin)]
    sum(om[upper.tri(om)] != 0)
  }
  fit <- n * as.numeric(determinant(crossprod(E) / n)$modulus)
  bic <- fit + log(n) * (df_b + edges)
  c(bic = bic, ebic = bic + 2 * ebic_gamma * lchoose(ncol(tr$x) * K, df_b) +
      4 * ebic_gamma * edges * log(K))
}

# A full-data fit f at each response's levels lv$min and lv$1se, as
# value_study.R's error_of() reads a method.
at_levels <- function(f, lv) {
  list(predict = function(newx, s) own_columns(predict(f, newx), lv[[s]]),
       coef = function(s) {
         cf <- coef(f)
         vapply(seq_along(cf), function(k) as.vector(cf[[k]][, lv[[s]][k]]), double(nrow(cf[[1L]])))
       })
}

rules <- c("today", "min", "dev_min", "dev_1se", "dev_0.5se", "bic", "ebic")

run_rules <- function(case, nm, split, seed) {
  st <- split_start(case, nm, split, seed)
  tr <- st$tr
  foldid <- st$s$foldid
  fd <- suppressWarnings(qm_cv_mvreg(tr$x, tr$y, foldid = foldid))
  lam <- fd$lambda
  grid <- fd$lambda_omega
  K <- ncol(tr$y)
  wk <- 1 / Quillmere:::response_variances(tr$y)
  omega_un <- Quillmere:::cv_uncoupled_omega(tr$y)
  folds <- sort(unique(foldid))
  size <- as.vector(table(factor(foldid, levels = folds)))
  members <- lapply(grid, function(lo) member_folds(tr, foldid, lo, lam, omega_un, wk))
  per <- lapply(members, `[[`, "err")
  # each grid value's own levels, from its own curves
  lv <- lapply(seq_along(grid), function(g) {
    ch <- Quillmere:::cv_choose_response(per[g], size, grid[g])
    list(min = ch$imin, "1se" = ch$i1se)
  })
  full <- lapply(grid, function(lo) fit_member(tr$x, tr$y, lo, lam, omega_un))
  mse <- vapply(seq_along(grid), function(g) {
    rowSums(vapply(seq_len(K), function(k) per[[g]][k, lv[[g]]$min[k], ], double(length(folds))))
  }, double(length(folds)))
  dev <- vapply(seq_along(grid), function(g) {
    vapply(seq_along(folds), function(i) {
      fold_deviance(members[[g]]$parts[[i]], tr$y[foldid == folds[i], , drop = FALSE], lv[[g]]$min)
    }, 0)
  }, double(length(folds)))
  ic <- vapply(seq_along(grid), function(g) criteria(full[[g]], tr, lv[[g]]$min, grid[g]), c(0, 0))
  # the smallest criterion, the largest lambda_omega on ties
  ic_pick <- function(v) which(v == min(v))[which.max(grid[v == min(v)])]
  pick <- c(today = Quillmere:::cv_choose_response(per, size, grid)$g,
            min = pair_pick(mse, size, grid, 0),
            dev_min = pair_pick(dev, size, grid, 0), dev_1se = pair_pick(dev, size, grid, 1),
            dev_0.5se = pair_pick(dev, size, grid, 0.5),
            bic = ic_pick(ic["bic", ]), ebic = ic_pick(ic["ebic", ]))
  # the emulated rule reproduces the package's when it chose the same member
  agrees <- grid[pick[["today"]]] == fd$lambda_omega_min
  # and the fold fits here give the CV's own errors
  cv_gap <- max(abs(colSums(mse * size) / sum(size) / fd$cvm_omega - 1))
  each <- lapply(seq_along(grid), function(g) st$row(paste0("member", g), at_levels(full[[g]], lv[[g]])))
  rows <- lapply(rules, function(r) transform(each[[pick[[r]]]], method = r))
  best <- data.frame(case = nm, split = split, method = "best",
                     min = min(vapply(each, `[[`, 0, "min")), se1 = min(vapply(each, `[[`, 0, "se1")))
  out <- do.call(rbind, c(st$out, list(st$row("default", as_method(fd))), rows, list(best)))
  out$lo <- NA_real_
  out$lo[match(rules, out$method)] <- grid[pick[rules]]
  out$agrees <- agrees
  out$cv_gap <- cv_gap
  out
}

RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(a$cases, a$splits, a$cores, run_rules)
if (nzchar(Sys.getenv("OMEGA_RULE_RDS"))) saveRDS(res, Sys.getenv("OMEGA_RULE_RDS"))

cat(sprintf("| case | rule | vs separate (min / 1se) | vs best grid value | vs true Omega | uncoupled | (%d splits) |\n",
            a$splits))
cat("|---|---|---|---|---|---|---|\n")
for (cs in unique(res$case)) {
  d <- res[res$case == cs, ]
  m <- function(me, col) mean(d[d$method == me, col])
  ratio <- function(me, ref) sprintf("%.3f / %.3f", m(me, "min") / m(ref, "min"), m(me, "se1") / m(ref, "se1"))
  for (me in c(rules, "best")) {
    un <- if (me %in% rules) sprintf("%.0f%%", 100 * mean(is.infinite(d$lo[d$method == me]))) else ""
    cat(sprintf("| %s | %s | %s | %s | %s | %s | |\n", cs, me, ratio(me, "separate"), ratio(me, "best"),
                if (any(d$method == "true")) ratio(me, "true") else "", un))
  }
}
# The paired differences: each rule's error minus today's, split by split,
# over the separate fits' mean error, with its standard error over the splits.
cat("\nEach rule's error minus today's rule's, split by split, over the separate fits' mean error",
    "(mean and its standard error over the splits, min / 1se):\n\n")
cat(sprintf("| case | %s |\n|---|%s\n", paste(rules[-1L], collapse = " | "),
            strrep("---|", length(rules) - 1L)))
for (cs in unique(res$case)) {
  d <- res[res$case == cs, ]
  gap <- function(me, col) {
    x <- (d[d$method == me, col] - d[d$method == "today", col]) / mean(d[d$method == "separate", col])
    sprintf("%+.3f ± %.3f", mean(x), stats::sd(x) / sqrt(length(x)))
  }
  cat(sprintf("| %s | %s |\n", cs, paste(vapply(rules[-1L], function(me) {
    paste(gap(me, "min"), "/", gap(me, "se1"))
  }, ""), collapse = " | ")))
}
cat(sprintf("\nShare of splits on which the emulated rule chose what qm_cv_mvreg() chose: %s\n",
            paste(sprintf("%s %.2f", unique(res$case),
                          tapply(res$agrees, res$case, mean)[unique(res$case)]), collapse = ", ")))
cat(sprintf("Largest relative gap between the grid values' errors here and the CV's own: %.2g\n",
            max(res$cv_gap)))
