# Each response's own penalty in the cross-validation of several responses,
# and the uncoupled fit as a member of the lambda_omega grid.
#
# The lasso penalty on B is entrywise, so nothing in the model ties the
# responses to one lambda: one shared level would force a response whose
# signal is weak (or strong) to the penalty that suits the others. Each
# response's level comes from its own curve; the coupling through Omega
# stays, as each column of B comes from the joint path (bench/results.md,
# "Value", has the held-out errors).
#
# The grid member is then chosen by the per-response choice's own error,
# the largest lambda_omega (the uncoupled fit the largest of all) whose
# error is within cv_omega_se_share of a standard error of the best, the
# standard error of the paired difference over the folds: the folds' noise
# is common to all members and cancels in it, so an estimated Omega is kept
# whenever it helps beyond part of that noise, and the uncoupled fit taken
# otherwise (an Omega from few observations costs more than it gives).

# The uncoupled member's omega, in settings$uncoupled_omega for the
# full-data fit and every fold alike: diagonal, the inverse variances of
# all the responses given to the CV (weighted by the observation weights
# w when given). The folds fit the model the full-data fit does, as with a
# known omega, so that a level means the same penalty for each response in
# every fold.
cv_uncoupled_omega <- function(y, w = NULL) diag(1 / response_variances(y, w), ncol(y))

# The fit of one grid member lo (NA: omega as the settings have it; Inf,
# cv_uncoupled: settings$uncoupled_omega), or told a known `omega` (the
# two-stage member's).
# With `dense`, a fold's fit, only predicted from (mvreg_object()); with
# `prepared`, the fold's prepare_data(), shared by its members.
cv_member_fit <- function(x, y, settings, lo, dense = FALSE, omega = NULL, prepared = NULL) {
  if (is.infinite(lo)) omega <- settings$uncoupled_omega
  if (!is.null(omega)) {
    settings$omega <- omega
    settings$estimate <- FALSE
  } else if (!is.na(lo)) {
    settings$lambda_omega <- lo
  }
  mvreg_fit(x, y, settings, dense, prepared)
}

# The weighted mean over the folds of fold averages m (folds in rows) and
# its standard error, as glmnet's cvm and cvsd. The averages are summed,
# and their deviations from the mean squared, in units of their own
# (power_of_two_unit()): the errors of responses of extreme size are themselves
# squares, and their sums and squares would overflow or underflow.
cv_mean_se <- function(m, size) {
  n <- sum(size)
  nf <- length(size)
  m <- as.matrix(m)
  mu <- power_of_two_unit(col_abs_max(m))
  cvm <- colSums(m / rep(mu, each = nf) * size) / n * mu
  dev <- m - rep(cvm, each = nf)
  unit <- power_of_two_unit(col_abs_max(dev))
  dev <- dev / rep(unit, each = nf)
  cvsd <- unit * sqrt(colSums(size * dev^2) / n / (nf - 1L))
  # an error beyond double's range (cv_warn_overflow()) has no bounded spread
  cvsd[is.infinite(cvm)] <- Inf
  list(cvm = cvm, cvsd = cvsd)
}

# The largest absolute value in each column of m (NA where the column
# holds NA or NaN): the entry max.col() finds, the first of ties, without a
# call of max() per column.
col_abs_max <- function(m) {
  a <- abs(m)
  a[cbind(max.col(t(a), ties.method = "first"), seq_len(ncol(a)))]
}

# The choice from per: per grid member, the fold averages of each response's
# error, K x L x folds. Returns the member g, each response's min and 1se
# levels (the 1se by cv_joint_1se()), its curves at g (L x K), and each member's error at its
# responses' own lambda_min with the paired standard error of its gap to
# the best.
cv_choose_response <- function(per, size, grid) {
  K <- dim(per[[1L]])[1L]
  L <- dim(per[[1L]])[2L]
  nf <- length(size)
  members <- lapply(per, function(a) {
    # every response's curve from one call, the statistics being column by
    # column: column (l - 1) K + k is response k at level l
    all <- cv_mean_se(t(matrix(a, K * L, nf)), size)
    curves <- lapply(seq_len(K), function(k) {
      at <- seq(k, by = K, length.out = L)
      list(cvm = all$cvm[at], cvsd = all$cvsd[at])
    })
    # the largest penalty on ties, as for one response
    imin <- vapply(curves, function(cu) which.min(cu$cvm), 1L)
    fold <- rowSums(vapply(seq_len(K), function(k) a[k, imin[k], ], double(nf)))
    list(curves = curves, imin = imin, fold = fold)
  })
  err <- vapply(members, function(m) sum(m$fold * size) / sum(size), 0)
  best <- which.min(err)
  gap_se <- vapply(members, function(m) cv_mean_se(m$fold - members[[best]]$fold, size)$cvsd, 0)
  within <- err - err[best] <= cv_omega_se_share * gap_se
  g <- if (length(grid) == 1L) 1L else which(within)[which.max(grid[within])]
  m <- members[[g]]
  # L x K, a path of one level included
  by_response <- function(what) matrix(vapply(m$curves, `[[`, double(L), what), L, K)
  list(g = g, imin = m$imin, i1se = cv_joint_1se(m$curves, m$imin, cv_mean_se(m$fold, size)$cvsd),
       cvm = by_response("cvm"), cvsd = by_response("cvsd"), err = err, gap_se = gap_se)
}

# The responses' lambda_1se: the one-standard-error rule for the model as a
# whole, along the responses' own curves. At a share t of its own standard
# error, response k takes the largest penalty whose error is within t
# cvsd_k of its minimum; t is the largest in [0, 1] whose summed error is
# within se (the standard error over the folds of the summed fold errors at
# the responses' own lambda_min) of the summed minimum. t = 1 is each
# response's own one-SE rule, as K separate cv.glmnet() fits choose; the
# summed errors' standard error is smaller than the sum of the responses'
# (their noise partly cancels), so the rule takes a shorter step from the
# minimum where the responses' own steps would add up to more than the
# model's noise: it keeps a shared level's gains at lambda_1se without its
# losses where one response needs a penalty of its own.
cv_joint_1se <- function(curves, imin, se) {
  K <- length(curves)
  L <- length(curves[[1L]]$cvm)
  # d[l, k]: how many of its own standard errors response k's error at
  # level l is above its minimum (0 at and below it); L x K for one level too
  d <- matrix(vapply(seq_len(K), function(k) {
    cu <- curves[[k]]
    # (a minimum beyond double's range, Inf, is no distance above itself)
    above <- ifelse(cu$cvm == cu$cvm[imin[k]], 0, cu$cvm - cu$cvm[imin[k]])
    ifelse(above <= 0, 0, above / cu$cvsd[imin[k]])
  }, double(L)), L, K)
  # each response's first level within a share u of its standard error (its
  # minimum always is): the first largest of the column's 0s and 1s
  levels_at <- function(u) max.col(t(d <= u) + 0, ties.method = "first")
  summed <- function(l) sum(vapply(seq_len(K), function(k) curves[[k]]$cvm[l[k]], 0))
  bound <- summed(imin) + se
  # the levels change only where t passes a value of d
  for (t in sort(unique(c(1, d[d > 0 & d < 1])), decreasing = TRUE)) {
    l <- levels_at(t)
    if (summed(l) <= bound) return(l)
  }
  imin
}

# Coefficients or predictions a, evaluated with s the K responses' own
# penalties, back to one penalty: response k's at s[k]. a is, as the fit's
# methods shape it for several responses and K penalties, a list over the
# responses of (p + 1) x K coefficients or of lists of K sets of indices
# (type = "nonzero"), or the n x K x K predictions; the result has the same
# shape with one penalty, named "1".
cv_own_levels <- function(a, K) {
  if (is.list(a)) {
    return(stats::setNames(lapply(seq_len(K), function(k) {
      if (is.list(a[[k]])) return(list(`1` = a[[k]][[k]]))
      b <- a[[k]][, k, drop = FALSE]
      colnames(b) <- "1"
      b
    }), names(a)))
  }
  out <- vapply(seq_len(K), function(k) a[, k, k], a[, 1L, 1L])
  dim(out) <- c(dim(a)[1L], K, 1L)
  dimnames(out) <- c(dimnames(a)[1:2], list("1"))
  out
}
