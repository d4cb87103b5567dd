# One fit on checked data: preparation, the path, the way back to the data's
# units, the fit object, in order.

# A fit on data x (n x p) and y (n x K, double) with the settings of
# mvreg_settings(), which checked them (or, for a fold of a
# cross-validation, checked the data the fold's rows come from): the
# engine's problem (prepare()), its path, the path in the data's units, the
# fit object, without its call; with `dense`, the internal fit of a
# cross-validation's fold (mvreg_object()). `prepared`, prepare_data() of
# the same x, y and settings but for the omega and the levels (or NULL), is
# shared by fits of the same rows.
mvreg_fit <- function(x, y, s, dense = FALSE, prepared = NULL) {
  problem <- prepare(x, y, s, dense, prepared)
  back <- problem$back
  nlevels <- if (is.null(s[["lambda"]])) s$nlambda else length(s[["lambda"]])
  reporter <- level_reporter(s$trace, nlevels, unit = back$lambda_unit)
  res <- if (s$estimate) {
    path_estimated_omega(problem$data, problem$levels, problem$settings, s$lambda_omega,
                         reporter$on_level, s$call)
  } else {
    path_known_omega(problem$data, problem$omega, problem$levels, problem$settings, reporter)
  }
  reporter$finish()
  # the path in the data's units goes straight into the fit object, held
  # by no one else, so that the arrays to_data_units() made afresh (the
  # levels' Omega and a fold's dense coefficients, in the units of
  # standardised responses) are named and shaped in place rather than copied
  fit <- mvreg_object(to_data_units(res, back, s), back$design, back$y_center, x, y, back$pf,
                      s$keep_data, dense)
  fit$y_scale <- stats::setNames(back$y_scale, names(fit$y_center))
  applied <- c("intercept", "standardize", "standardize_response", "thresh", "maxit", "engine",
               "alpha")
  fit[applied] <- list(s$intercept, s$standardize, back$standardize_response, s$thresh, s$maxit,
                       s$engine, s$alpha)
  if (s$estimate) fit$omega_maxit <- s$omega_maxit
  fit$mode <- if (s$engine == "exact") "exact" else problem$data$mode
  # glmnet's nulldev: the null loss times the sum of the weights as given
  fit$null_deviance <- fit$null_loss * (if (is.null(s$weights)) nrow(x) else sum(s$weights))
  fit$offset <- !is.null(s$offset)
  if (!is.null(s$exclude)) fit$exclude <- s$exclude
  if (!is.null(s$dfmax) || !is.null(s$pmax)) fit <- cut_path(fit, s$dfmax, s$pmax, s$call)
  warn_unconverged(fit, s$call)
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
      paste0("%d of %d levels did not converge within maxit = %d passes (the first at lambda = ",
             "%.4g, level %d); increase 'maxit'"),
      length(bad), length(fit$converged), fit$maxit, fit$lambda[bad[1L]], bad[1L]), call))
  }
  bad <- if (is.null(fit$round_limit)) integer(0) else which(fit$round_limit)
  if (length(bad) > 0L) {
    warning(simpleWarning(sprintf(
      paste0("%d of %d levels did not converge within omega_maxit = %d rounds of the B and Omega ",
             "steps (the first at lambda = %.4g, level %d); increase 'omega_maxit'"),
      length(bad), length(fit$converged), fit$omega_maxit, fit$lambda[bad[1L]], bad[1L]), call))
  }
  invisible()
}
