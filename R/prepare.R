# The engine's problem from the data: weights, the dense and sparse design,
# units, response scaling, penalty and ridge weights; and the way back.

# The design as the engine gets it: the columns that are not constant,
# centred when there is an intercept, with their means and scales (the 1/n
# standard deviation when standardising, else 1). Scaling is left to the
# penalty. With an intercept and no weights x is read in place, its centring
# folded into the engine's products (dense_design()); columns left out,
# columns of extreme size or weights make one copy of it. The means and
# standard deviations are taken natively, in one pass over x, with no
# matrix of squares. Non-finite values are found from the column means.
# Columns of extreme size are handed over in units of their own,
# x[, j] / unit[j] (power_of_two_unit()), their penalties divided by unit[j] and
# their coefficients divided by it on the way back; unit is 1 for the rest.
#
# A sparse x ("dgCMatrix", check_design()) is never densified nor centred:
# the engine gets it as a sparse design (csc_design()), its centres folded
# into the products; its moments and constant columns come from its
# non-zeros. The constant columns are left out by pointing the engine at the
# others (csc_design()'s cols), in place; only columns of extreme size
# (scaled, sparse) or weights (its rows scaled, sparse) make a copy of it.
prepare_design <- function(x, intercept, standardize, call, w = NULL, exclude = NULL) {
  n <- nrow(x)
  p <- ncol(x)
  # checked: a base matrix or a "dgCMatrix"
  sparse <- isS4(x)
  moments <- .Call(C_R_column_moments, if (sparse) csc_design(x) else x)
  mu <- moments$mean
  bad <- which(!is.finite(mu))
  if (length(bad) > 0L) {
    stop_call(call, "'x' must hold finite numbers only: column %d does not", bad[1L])
  }
  if (sparse) {
    # excluded columns are left out of the engine's design as constant ones are
    moments$constant[exclude] <- TRUE
    return(prepare_sparse_design(x, moments, intercept, standardize, call, w))
  }
  # all values equal, as glmnet judges it (whatever the intercept); only
  # the columns whose first value is about their mean are read in full
  first <- x[1L, ]
  near <- which(abs(first - mu) <= constant_column_tol * abs(mu))
  keep <- rep(TRUE, p)
  keep[near] <- !vapply(near, function(j) all(x[, j] == first[j]), NA)
  keep[exclude] <- FALSE
  if (!any(keep)) stop_call(call, "'x' must have a column whose values are not all equal")
  unit <- rep(1, p)
  unit[keep] <- power_of_two_unit(if (intercept) moments$sd[keep] else pmax(abs(mu), moments$sd)[keep])
  xk <- if (all(keep)) x else x[, keep, drop = FALSE]
  if (!is.null(w)) {
    # the weighted means and standard deviations (the unweighted moments
    # above judge finiteness, constancy and the units), in the units
    xu <- if (any(unit != 1)) xk / rep(unit[keep], each = n) else xk
    mu[keep] <- drop(crossprod(w, xu)) / n
    d <- xu - rep(mu[keep], each = n)
    moments$sd[keep] <- sqrt(drop(crossprod(w, d^2)) / n) * unit[keep]
    mu[keep] <- mu[keep] * unit[keep]
  }
  center <- if (intercept) mu else rep(0, p)
  if (any(unit != 1)) {
    # dividing by a power of two is exact, and before centring no value
    # can overflow
    u <- rep(unit[keep], each = n)
    xk <- xk / u - rep(center[keep], each = n) / u
    dimnames(xk) <- NULL
  } else if (intercept && is.null(w)) {
    # read in place, centred by the engine (dense_design()): no copy
    if (!is.double(xk)) storage.mode(xk) <- "double"
    xk <- dense_design(xk, center[keep])
  } else if (intercept) {
    # R reuses the temporary from rep() for the result: one allocation
    xk <- xk - rep(center[keep], each = n)
    dimnames(xk) <- NULL
  } else if (!is.double(xk)) {
    storage.mode(xk) <- "double"
  }
  # with weights, the unweighted problem on the rows times sqrt(w)
  if (!is.null(w)) {
    xk <- xk * sqrt(w)
    dimnames(xk) <- NULL
  }
  # the scales are standard deviations about the mean even without an
  # intercept (as glmnet's)
  scale <- rep(1, p)
  if (standardize) scale[keep] <- moments$sd[keep]
  list(x = xk, center = center, scale = scale, keep = keep, unit = unit)
}

# prepare_design() for a sparse x, from its moments (with the columns found
# constant natively, implicit zeros included). With observation weights w
# the engine's A is x's rows times sqrt(w) and u = sqrt(w), the centres and
# scales the weighted ones, so that x~ = A - u t(m) is the dense design's
# sqrt(w) (x - 1 t(m)).
prepare_sparse_design <- function(x, moments, intercept, standardize, call, w = NULL) {
  n <- nrow(x)
  p <- ncol(x)
  mu <- moments$mean
  keep <- !moments$constant
  if (!any(keep)) stop_call(call, "'x' must have a column whose values are not all equal")
  unit <- rep(1, p)
  unit[keep] <- power_of_two_unit(if (intercept) moments$sd[keep] else pmax(abs(mu), moments$sd)[keep])
  if (!is.null(w)) {
    # the weighted moments from the non-zeros, in the units
    xu <- if (any(unit != 1)) x %*% Matrix::Diagonal(x = 1 / unit) else x
    m <- as.vector(Matrix::crossprod(xu, w)) / n
    v <- pmax(as.vector(Matrix::crossprod(xu^2, w)) / n - m^2, 0)
    mu <- m * unit
    moments$sd <- sqrt(v) * unit
  }
  center <- if (intercept) mu else rep(0, p)
  cols <- if (!all(keep)) which(keep)
  # the engine's centres: those of the kept columns, in their units
  engine_center <- if (intercept) { if (is.null(cols)) center else center[cols] }
  if (any(unit != 1)) {
    # dividing by a power of two is exact
    x <- x[, keep, drop = FALSE] %*% Matrix::Diagonal(x = 1 / unit[keep])
    if (intercept) engine_center <- center[keep] / unit[keep]
    cols <- NULL
  }
  u <- NULL
  if (!is.null(w)) {
    u <- sqrt(w)
    x <- Matrix::Diagonal(x = u) %*% x
  }
  scale <- if (standardize) replace(moments$sd, !keep, 1) else rep(1, p)
  list(x = csc_design(x, engine_center, u = u, cols = cols), center = center, scale = scale,
       keep = keep, unit = unit)
}

# The weights of the elastic net's ridge part, as the engine takes them: the
# penalty factors times the squares of the predictors' scales (the ridge
# part is on the coefficients of the standardised predictors, as the lasso
# part is), divided by the standard deviation of each response as fitted
# (about its mean with an intercept, 1/n), as glmnet's gaussian family does
# in fitting the response in units of its standard deviation. The
# coefficients are then in the units of the responses, and the ridge part
# scales with them as the rest of the objective does.
ridge_weights <- function(pf, design, data) {
  s <- design$scale / design$unit
  w <- (pf * s^2)[design$keep, , drop = FALSE]
  w / rep(sqrt(diag(data$yty) / data$n), each = nrow(w))
}

# The unit in which data of the given sizes (positive magnitudes, one per
# column or one for all) are fitted: 1 for sizes between 2^-128 and 2^128,
# else the power of two at or below the size. Beyond that range squares and
# products of the data, and the null loss, overflow or underflow; divided by
# their unit they are moderate, and as the division is exact, the fit in
# those units is the fit of the data, rescaled on the way back.
power_of_two_unit <- function(size) {
  # the far sizes alone get a unit computed (p of them for a design, for
  # which ifelse() would compute every unit); an infinite size has none
  unit <- rep(1, length(size))
  far <- which(size > 0 & size < Inf & abs(log2(size)) > fit_unit_range)
  unit[far] <- 2^floor(log2(size[far]))
  unit
}

# The units of responses fitted in units y_unit of their own (power_of_two_unit()):
# their common part, a power of two in the middle of their range (the unit
# itself when all are alike), and each response's unit relative to it.
# Lambda and the penalties are in the common part, each response's
# coefficients and its rows of a known omega in its relative unit.
response_units <- function(y_unit) {
  common <- 2^floor(mean(range(log2(y_unit))))
  list(common = common, relative = y_unit / common)
}

# The size of a known omega with diagonal d in the fit's units, by which it
# is divided (power_of_two_unit()): its largest diagonal entry, which keeps the
# losses moderate, as the exact routine's absolute tolerance needs; unless
# the smallest entry would then fall below double's normal range (responses
# in units far apart; the exact routine refuses them), when the middle of
# their range on the log scale keeps every entry a number on both sides.
omega_size <- function(d) {
  if (omega_moderate(d)) max(d) else 2^mean(range(log2(d)))
}

omega_moderate <- function(d) min(d) / max(d) >= .Machine$double.xmin

# The variance of each column of y about its mean, divisor n (as for x's
# scales), weighted by the observation weights w when given: the responses'
# scale, and the CV's weights and uncoupled omega.
response_variances <- function(y, w = NULL) {
  if (is.null(w)) return(colMeans(sweep(y, 2L, colMeans(y))^2))
  drop(crossprod(w, sweep(y, 2L, drop(crossprod(w, y)) / sum(w))^2)) / sum(w)
}

# A path fitted in the units of power_of_two_unit() returned to the data's own: y was
# divided by y_unit (one per response), the losses and objectives of a known
# omega are loss_unit times smaller, and the fit's levels are lambda /
# lambda_unit (the penalty's units, response_units()). With Omega estimated
# (in y_unit[j] y_unit[k] times the units of its entry j, k) the losses are
# unit-free, and the objective's log-determinant term moves by
# sum(log(y_unit)) / c at each level (c the covariance scale). A known
# omega is given back by the caller as it was given.
from_fit_units <- function(res, y_unit, loss_unit, lambda_unit, estimate) {
  if (all(y_unit == 1) && loss_unit == 1 && lambda_unit == 1) return(res)
  # unit-free, and its losses may lie beyond double's range in the data's units
  res$dev_ratio <- 1 - res$loss / res$null_loss
  res$beta <- beta_scaled(res$beta, responses = y_unit)
  res$lambda <- res$lambda * lambda_unit
  if (estimate) {
    res$omega <- res$omega / as.vector(outer(y_unit, y_unit))
    res$objective <- res$objective + sum(log(y_unit)) / res$covariance_scale
  } else {
    losses <- c("loss", "null_loss", "objective")
    res[losses] <- lapply(res[losses], `*`, loss_unit)
  }
  res
}
