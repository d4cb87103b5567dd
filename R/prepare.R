# The engine's problem from the data: weights, the design, units, response
# scaling, penalty and ridge weights (prepare()); and the way back.

# The engine's problem from data x (n x p) and y (n x K, double) with the
# settings of mvreg_settings(): the engine's data (engine_data(): the
# design, the responses centred, weighted and in their units), the known
# omega, the levels and the engine's settings, all in the fit's units; and
# `back`, what takes the engine's path back to the data's units
# (to_data_units()) and into the fit object: the design's centres, scales,
# units and kept columns, the responses' centres, units and scales, the
# penalty factors. What depends on the data alone (constant columns, sizes
# beyond double's range) is judged here, from what the preparation computes
# anyway. `dense` asks for the levels' coefficients dense, as a fold of a
# cross-validation takes them (mvreg_object()). The part that the omega,
# its estimation and the levels leave alone is `prepared` (prepare_data(),
# made here when NULL), which fits of the same rows with other omegas share.
prepare <- function(x, y, s, dense = FALSE, prepared = NULL) {
  if (is.null(prepared)) prepared <- prepare_data(x, y, s, dense)
  call <- s$call
  estimate <- s$estimate
  lambda <- s[["lambda"]]
  y_unit <- prepared$y_unit
  if (estimate && any(abs(log2(prepared$y_size_unit)) > 500)) {
    far <- which.max(abs(log2(prepared$y_size_unit)))
    stop_call(call, paste0(
      "'y' must lie within about 1e-150 and 1e150 in size for Omega to be estimated (Omega goes ",
      "as 1 / y^2, beyond the range of numbers); the centred values of its column %d reach %.3g: ",
      "rescale 'y', or give 'omega'"),
              far, prepared$y_size[far])
  }
  y_scale <- prepared$y_scale
  units <- prepared$units
  fit_omega <- if (!estimate) s$omega * outer(y_scale * units$relative, y_scale * units$relative)
  if (!estimate && s$engine == "exact" && !omega_moderate(diag(fit_omega))) {
    stop_call(call, paste0(
      "'engine' = \"exact\" needs the responses' weights in the loss (the diagonal of 'omega' ",
      "times the squares of their sizes) within double's range of each other, and these are not: ",
      "use engine = \"fast\""))
  }
  omega_unit <- if (estimate) 1 else power_of_two_unit(omega_size(diag(fit_omega)))
  if (omega_unit != 1) fit_omega <- fit_omega / omega_unit
  # the engine's levels are lambda / lambda_unit (from_fit_units())
  lambda_unit <- if (estimate) 1 / units$common else units$common * omega_unit
  if (!is.null(lambda)) lambda <- lambda / lambda_unit
  if (!any(prepared$settings$penalty > 0)) {
    stop_call(call, "'penalty_factor' must be positive for a column of 'x' that is not constant")
  }
  list(data = engine_data_own(prepared$data), omega = fit_omega, settings = prepared$settings,
       levels = list(lambda = lambda, nlambda = s$nlambda, ratio = s$lambda_min_ratio),
       back = list(design = prepared$design, y_center = prepared$y_center, y_unit = y_unit,
                   y_scale = y_scale, standardize_response = prepared$standardize_response,
                   pf = prepared$pf,
                   loss_unit = if (estimate) 1 else units$common^2 * omega_unit,
                   lambda_unit = lambda_unit))
}

# The part of prepare() that the omega, its estimation and the levels leave
# alone: the weights, the design, the responses centred, weighted, in their
# units and scaled, the engine's data and settings.
prepare_data <- function(x, y, s, dense = FALSE) {
  call <- s$call
  n <- nrow(x)
  K <- ncol(y)
  # observation weights summing to n (glmnet's), or NULL for equal ones
  w <- s$weights
  if (!is.null(w)) w <- w * (n / sum(w))
  design <- prepare_design(x, s$intercept, s$standardize, call, w, s$exclude)
  y_center <- if (!s$intercept) rep(0, K)
              else if (is.null(w)) colMeans(y)
              else drop(crossprod(w, y)) / n
  yc <- if (s$intercept) y - rep(y_center, each = n) else y
  # the weighted problem is the unweighted one on the rows times sqrt(w)
  if (!is.null(w)) yc <- yc * sqrt(w)
  # responses of extreme size are fitted in units of their own, one per
  # response (power_of_two_unit()): a unit shared by responses of far apart sizes
  # would leave the smaller ones underflowing
  y_size <- vapply(seq_len(K), function(k) max(abs(yc[, k])), 0)
  y_unit <- power_of_two_unit(y_size)
  # (the units before standardising, which an estimated Omega must keep in range)
  y_size_unit <- y_unit
  # the responses in units of their standard deviations (about the mean, as
  # for x), a known omega with them; the fit returns to the original units
  y_scale <- rep(1, K)
  standardize_response <- s$standardize_response && K > 1L
  if (standardize_response) {
    yu <- y / rep(y_unit, each = n)
    y_scale <- y_unit * sqrt(response_variances(yu, w))
    yc <- yc / rep(y_scale, each = n)
    y_unit <- rep(1, K)
  } else if (any(y_unit != 1)) {
    yc <- yc / rep(y_unit, each = n)
  }
  # units(): the units' common part, the responses' own relative to it
  units <- response_units(y_unit)
  pf <- s$pf * (length(s$pf) / sum(s$pf))
  penalty <- (pf * (design$scale / design$unit))[design$keep, , drop = FALSE]
  data <- engine_data(design$x, yc, s$mode)
  # a response in a unit of its own has its coefficients in it, and their
  # penalties (both parts) are in the units' common part
  relative <- if (any(units$relative != 1)) rep(units$relative, each = nrow(penalty)) else 1
  # a fit for the user gets its levels' coefficients from the engine in
  # sparse columns, a fold's dense (mvreg_object())
  settings <- list(penalty = penalty * relative, thresh = s$thresh, maxit = s$maxit,
                   engine = s$engine, sparse_beta = !dense,
                   omega_maxit = s$omega_maxit, alpha = s$alpha,
                   ridge = if (s$alpha < 1) ridge_weights(pf, design, data) * relative,
                   limits = engine_limits(s$limits, design,
                                          if (standardize_response) y_scale else y_unit))
  list(data = data, settings = settings, design = design, y_center = y_center,
       y_size = y_size, y_size_unit = y_size_unit, y_unit = y_unit, y_scale = y_scale,
       standardize_response = standardize_response, units = units, pf = pf)
}

# The design as the engine gets it (engine_design()): the columns that are
# not constant, centred when there is an intercept, with their means and
# scales (the 1/n standard deviation when standardising, else 1; the
# weighted ones with observation weights w, which sum to n). Scaling is left
# to the penalty. The moments and the constant columns (all values equal, as
# glmnet judges them, whatever the intercept; a sparse x's implicit zeros
# included) come natively, in one pass over x, dense or sparse, with no
# matrix of squares. Non-finite values are found from the column means.
# Columns of extreme size are handed over in units of their own,
# x[, j] / unit[j] (power_of_two_unit()), their penalties divided by unit[j]
# and their coefficients divided by it on the way back; unit is 1 for the
# rest. The finiteness and the units are judged on the plain moments, not
# the weighted ones: a row of small weight holds values the engine reads all
# the same, and the units must keep each of them in range.
prepare_design <- function(x, intercept, standardize, call, w = NULL, exclude = NULL) {
  p <- ncol(x)
  # checked: a base matrix or a "dgCMatrix"
  moments <- .Call(C_R_column_moments, if (isS4(x)) csc_design(x) else x, w)
  mu <- moments$mean
  bad <- which(!is.finite(mu))
  if (length(bad) > 0L) {
    stop_call(call, "'x' must hold finite numbers only: column %d does not", bad[1L])
  }
  keep <- !moments$constant
  keep[exclude] <- FALSE
  if (!any(keep)) stop_call(call, "'x' must have a column whose values are not all equal")
  unit <- rep(1, p)
  size <- if (intercept) moments$sd else pmax(abs(mu), moments$sd)
  unit[keep] <- power_of_two_unit(size[keep])
  # the centres and scales: the weighted moments, which come with weights
  center <- if (intercept) moments$weighted_mean %or% mu else rep(0, p)
  # the scales are standard deviations about the mean even without an
  # intercept (as glmnet's)
  scale <- rep(1, p)
  if (standardize) scale[keep] <- (moments$weighted_sd %or% moments$sd)[keep]
  list(x = engine_design(x, keep, unit, if (intercept) center[keep] / unit[keep], w),
       center = center, scale = scale, keep = keep, unit = unit)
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

# The engine's path (on the problem of prepare()) in the data's units, with
# the settings s it was fitted with: the responses' units and scales and
# the design's units undone; a known omega and a given path are returned as
# they were given (their round trip through the units may overflow or
# underflow).
to_data_units <- function(res, back, s) {
  res <- from_fit_units(res, back$y_unit, back$loss_unit, back$lambda_unit, s$estimate)
  if (!s$estimate) res$omega <- s$omega
  if (!is.null(s[["lambda"]])) res$lambda <- s[["lambda"]]
  design <- back$design
  if (any(design$unit != 1)) res$beta <- beta_scaled(res$beta, rows = 1 / design$unit[design$keep])
  if (back$standardize_response) res <- unstandardize_response(res, back$y_scale, s$omega)
  res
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
