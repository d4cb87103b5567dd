# The two-stage member of the CV's lambda_omega grid: a known-Omega path
# whose Omega is estimated once, from the uncoupled member's residuals at
# each response's lambda_min. Where p >> n the joint path's alternation
# fits Omega to residuals that B has nearly interpolated, and the grid keeps
# little of an Omega's gain; residuals of a cross-validated uncoupled fit
# say more of the errors' covariance (bench/studies/value-notes.md).
#
# The member is cross-validated as honestly as the grid: each fold is told
# the two-stage Omega of its own training rows, from that fold's uncoupled
# path (the uncoupled member's fold fit, kept for it) at the levels of the
# uncoupled curve's lambda_min, never the full-data Omega, which has seen
# the fold's held-out rows. Its fold fits run once the uncoupled member's
# folds, which give the levels, are done.

# Whether the CV has the member: asked for, Omega estimated, several
# responses each choosing its own level (the measure per response), and the
# uncoupled fit in the grid (its residuals are the member's data).
cv_has_two_stage <- function(two_stage, estimated, K, measure, grid) {
  two_stage && estimated && K > 1L && measure != "deviance" && any(is.infinite(grid))
}

# The two-stage Omega of the rows (x, y, observation weights w or NULL)
# from coefficients a0 (K) and beta (p x K), or NULL when there is none
# (a response fitted exactly, or a precision step without a solution): the
# residuals' covariance, each response's residuals scaled by
# sqrt(n / (n - df_k)) (df_k its non-zero coefficients, so that residuals
# fitted by many coefficients do not make Omega too large), then the
# precision step with penalty two_stage_rho on the scale of the residual
# correlation.
two_stage_omega <- function(x, y, a0, beta, w = NULL) {
  n <- nrow(y)
  e <- as.matrix(y - x %*% beta) - rep(a0, each = n)
  if (!is.null(w)) e <- e * sqrt(w / mean(w))
  scale <- sqrt(n / pmax(1, n - colSums(beta != 0)))
  s <- crossprod(e * rep(scale, each = n)) / n
  sd <- sqrt(diag(s))
  if (!all(is.finite(s)) || any(sd <= 0)) return(NULL)
  # (s made exactly symmetric, finite as judged above, rho symmetric as an
  # outer product)
  fit <- precision_step((s + t(s)) / 2, two_stage_rho * outer(sd, sd))
  if (!identical(fit$stop, "converged")) return(NULL)
  (fit$omega + t(fit$omega)) / 2
}

# A fold fit's coefficients as the uncoupled round keeps them for the
# second: its intercepts (K x L) and the non-zero entries of its dense
# p x K x L coefficients, by position.
two_stage_fold_coef <- function(fit) {
  at <- which(fit$beta != 0)
  list(a0 = fit$a0, shape = dim(fit$beta), at = at, value = fit$beta[at])
}

# Column k of coefficients (a0 K x L, beta p x K x L, or as
# two_stage_fold_coef() keeps them) at level imin[k]: list(a0, beta p x K).
two_stage_levels <- function(coef, imin) {
  d <- if (is.null(coef$shape)) dim(coef$beta) else coef$shape
  K <- d[2L]
  at <- cbind(seq_len(K), imin)
  beta <- matrix(0, d[1L], K)
  if (is.null(coef$shape)) {
    for (k in seq_len(K)) beta[, k] <- coef$beta[, k, imin[k]]
  } else {
    # entry (j, k, l) of the p x K x L array at position j + p (k - 1) + p K (l - 1)
    l <- (coef$at - 1L) %/% (d[1L] * K) + 1L
    k <- (coef$at - 1L) %/% d[1L] %% K + 1L
    use <- l == imin[k]
    beta[cbind((coef$at[use] - 1L) %% d[1L] + 1L, k[use])] <- coef$value[use]
  }
  list(a0 = coef$a0[at], beta = beta)
}

# The member's fold jobs, each fold told the two-stage Omega of its own
# training rows, from the uncoupled member's (grid value u) fold errors
# `uncoupled` (one per fold, in the folds' order, with the coefficients
# its folds kept) and the full-data fits `fits` (the uncoupled one made
# here unless made already). They run beside the other grid values' folds
# where those are still to run (cv_run_folds()). Sets cv$two_stage_omega,
# the full-data Omega, whose path is fitted only if the member is chosen
# (cv_full_fit()); without an Omega for the full data or for a fold the CV
# has no member (cv$two_stage FALSE, no jobs). Returns the fits and the
# jobs.
cv_two_stage_jobs <- function(cv, fits, u, uncoupled, fold_weight) {
  nf <- cv$nf
  per <- cv_fold_errors(uncoupled, 1L, 1L, nf, length(fold_weight))
  imin <- cv_choose_response(list(per), fold_weight, cv_uncoupled)$imin
  w <- cv$settings$weights
  # the uncoupled member's full-data fit (one step of the progress bar,
  # made here or not)
  if (!is.null(fits[[u]])) cv$progress(amount = 1)
  fits <- cv_full_fit(cv, fits, u)
  full <- two_stage_levels(fits[[u]], imin)
  omegas <- list(two_stage_omega(cv$x, cv$y, full$a0, full$beta, w))
  for (f in seq_len(nf)) {
    train <- cv$foldid != cv$folds[f]
    at <- two_stage_levels(attr(uncoupled[[f]], "two_stage"), imin)
    omegas[[f + 1L]] <- two_stage_omega(rows(cv$x, train), rows(cv$y, train), at$a0, at$beta,
                                        if (!is.null(w)) w[train])
  }
  if (any(vapply(omegas, is.null, NA))) {
    # the progress bar counted the member's folds: they are done by not running
    cv$progress(amount = nf)
    cv$two_stage <- FALSE
    return(list(fits = fits, jobs = NULL))
  }
  cv$two_stage_omega <- omegas[[1L]]
  jobs <- lapply(seq_len(nf), function(f) {
    list(g = cv$G + 1L, fold = cv$folds[f], omega = omegas[[f + 1L]],
         cost = cv_cost(cv_uncoupled, TRUE))
  })
  list(fits = fits, jobs = jobs)
}

# The member appended to the folds' errors `errors` (G per fold) from its
# folds' `member` (its errors last in each fold's block), to the fits (its
# full-data fit, made if chosen, last) and to cv (G one more).
cv_two_stage_add <- function(cv, fits, errors, member) {
  G <- cv$G
  errors <- unlist(lapply(seq_len(cv$nf), function(f) {
    c(errors[(f - 1L) * G + seq_len(G)], member[f])
  }), recursive = FALSE)
  cv$G <- G + 1L
  list(fits = c(fits, list(NULL)), errors = errors)
}

# The members' order in the choice (cv_choose_response() keeps the largest
# value within reach of the best): the grid's lambda_omega, the two-stage
# member placed by two_stage_place.
cv_member_order <- function(cv) {
  if (cv$G > length(cv$grid)) c(cv$grid, two_stage_place) else cv$grid
}

# The members' names in the object's columns.
cv_member_names <- function(cv) {
  c(format(cv$grid, digits = 4L), if (cv$G > length(cv$grid)) "two-stage")
}
