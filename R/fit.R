# One fit on checked data: preparation, the path, the fit object, in order.

# A fit on data x (n x p) and y (n x K, double) with the settings of
# mvreg_settings(), which checked them (or, for a fold of a
# cross-validation, checked the data the fold's rows come from). What
# depends on the data alone (constant columns, sizes beyond double's range)
# is judged here, from what the fit computes anyway. The fit object, without
# its call; with `dense`, the internal fit of a cross-validation's fold
# (mvreg_object()).
mvreg_fit <- function(x, y, s, dense = FALSE) {
  call <- s$call
  n <- nrow(x)
  K <- ncol(y)
  estimate <- s$estimate
  omega <- s$omega
  lambda <- s[["lambda"]]
  # observation weights summing to n (glmnet's), or NULL for equal ones
  w <- s$weights
  if (!is.null(w)) w <- w * (n / sum(w))
  design <- prepare_design(x, s$intercept, s$standardize, call, w, s$exclude)
  y_center <- if (!s$intercept) rep(0, K) else if (is.null(w)) colMeans(y) else drop(crossprod(w, y)) / n
  yc <- if (s$intercept) y - rep(y_center, each = n) else y
  # the weighted problem is the unweighted one on the rows times sqrt(w)
  if (!is.null(w)) yc <- yc * sqrt(w)
  # responses of extreme size are fitted in units of their own, one per
  # response (power_of_two_unit()): a unit shared by responses of far apart sizes
  # would leave the smaller ones underflowing
  y_size <- vapply(seq_len(K), function(k) max(abs(yc[, k])), 0)
  y_unit <- power_of_two_unit(y_size)
  if (estimate && any(abs(log2(y_unit)) > 500)) {
    far <- which.max(abs(log2(y_unit)))
    stop_call(call, "'y' must lie within about 1e-150 and 1e150 in size for Omega to be estimated (Omega goes as 1 / y^2, beyond the range of numbers); the centred values of its column %d reach %.3g: rescale 'y', or give 'omega'",
              far, y_size[far])
  }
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
  fit_omega <- if (!estimate) omega * outer(y_scale * units$relative, y_scale * units$relative)
  if (!estimate && s$engine == "exact" && !omega_moderate(diag(fit_omega))) {
    stop_call(call, "'engine' = \"exact\" needs the responses' weights in the loss (the diagonal of 'omega' times the squares of their sizes) within double's range of each other, and these are not: use engine = \"fast\"")
  }
  omega_unit <- if (estimate) 1 else power_of_two_unit(omega_size(diag(fit_omega)))
  if (omega_unit != 1) fit_omega <- fit_omega / omega_unit
  # the engine's levels are lambda / lambda_unit (from_fit_units())
  lambda_unit <- if (estimate) 1 / units$common else units$common * omega_unit
  if (!is.null(lambda)) lambda <- lambda / lambda_unit
  pf <- s$pf * (length(s$pf) / sum(s$pf))
  penalty <- (pf * (design$scale / design$unit))[design$keep, , drop = FALSE]
  if (!any(penalty > 0)) {
    stop_call(call, "'penalty_factor' must be positive for a column of 'x' that is not constant")
  }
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
  levels <- list(lambda = lambda, nlambda = s$nlambda, ratio = s$lambda_min_ratio)
  reporter <- level_reporter(s$trace, if (is.null(lambda)) s$nlambda else length(lambda),
                             unit = lambda_unit)

  # the engine's result goes straight into the fit object, unshared, so
  # that its coefficient array is named in place rather than copied
  res <- if (estimate) path_estimated_omega(data, levels, settings, s$lambda_omega, reporter$on_level, call)
         else path_known_omega(data, fit_omega, levels, settings, reporter)
  reporter$finish()
  res <- from_fit_units(res, y_unit, if (estimate) 1 else units$common^2 * omega_unit,
                        lambda_unit, estimate)
  if (!estimate) res$omega <- omega
  # a given path is fitted at every level and returned as given: its round
  # trip through the units may overflow or underflow
  if (!is.null(lambda)) res$lambda <- s[["lambda"]]
  if (any(design$unit != 1)) res$beta <- beta_scaled(res$beta, rows = 1 / design$unit[design$keep])
  if (standardize_response) res <- unstandardize_response(res, y_scale, omega)
  fit <- mvreg_object(res, design, y_center, x, y, pf, s$keep_data, dense)
  fit$y_scale <- stats::setNames(y_scale, names(fit$y_center))
  fit[c("intercept", "standardize", "standardize_response", "thresh", "maxit", "engine", "alpha")] <-
    list(s$intercept, s$standardize, standardize_response, s$thresh, s$maxit, s$engine, s$alpha)
  if (estimate) fit$omega_maxit <- s$omega_maxit
  fit$mode <- if (s$engine == "exact") "exact" else data$mode
  # glmnet's nulldev: the null loss times the sum of the weights as given
  fit$null_deviance <- fit$null_loss * (if (is.null(s$weights)) n else sum(s$weights))
  fit$offset <- !is.null(s$offset)
  if (!is.null(s$exclude)) fit$exclude <- s$exclude
  if (!is.null(s$dfmax) || !is.null(s$pmax)) fit <- cut_path(fit, s$dfmax, s$pmax, call)
  warn_unconverged(fit, call)
  fit
}

# One warning per user call and reason: levels whose fit stopped at maxit
# passes, and, with an estimated Omega, levels whose alternation ran out of
# rounds.
warn_unconverged <- function(fit, call) {
  engine_ok <- if (is.null(fit$engine_converged)) fit$converged else fit$engine_converged
  bad <- which(!engine_ok)
  if (length(bad) > 0L) {
    warning(simpleWarning(sprintf(
      "%d of %d levels did not converge within maxit = %d passes (the first at lambda = %.4g, level %d); increase 'maxit'",
      length(bad), length(fit$converged), fit$maxit, fit$lambda[bad[1L]], bad[1L]), call))
  }
  bad <- if (is.null(fit$round_limit)) integer(0) else which(fit$round_limit)
  if (length(bad) > 0L) {
    warning(simpleWarning(sprintf(
      "%d of %d levels did not converge within omega_maxit = %d rounds of the B and Omega steps (the first at lambda = %.4g, level %d); increase 'omega_maxit'",
      length(bad), length(fit$converged), fit$omega_maxit, fit$lambda[bad[1L]], bad[1L]), call))
  }
  invisible()
}
