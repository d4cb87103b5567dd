# The settings of a fit: qm_mvreg()'s arguments, each checked once.

# qm_mvreg()'s arguments, each checked once, with every message naming the
# user's argument and raised from `.call`: the settings of a fit, as
# mvreg_fit() takes them (x and y checked, y a double matrix). Its arguments
# and defaults are qm_mvreg.default()'s, and a change to one is made to both;
# qm_cv_mvreg() checks its arguments for all its fits through it too, and
# relies on these defaults for the arguments its caller leaves out.
mvreg_settings <- function(x, y, omega = NULL, ..., lambda = NULL, nlambda = 100,
                           lambda_min_ratio = if (n < p) 0.01 else 1e-4,
                           penalty_factor = 1, alpha = 1, weights = NULL, intercept = TRUE,
                           standardize = TRUE, standardize_response = TRUE,
                           lambda_omega = NULL, omega_maxit = 1000L, thresh = 1e-7,
                           maxit = 100000L, engine = c("fast", "exact"),
                           mode = c("auto", "covariance", "residual"),
                           trace = FALSE, keep_data = FALSE, offset = NULL, exclude = NULL,
                           dfmax = NULL, pmax = NULL, lower_limits = -Inf, upper_limits = Inf,
                           .call) {
  call <- .call
  check_no_dots(call, ...)
  x <- check_design(x, call)
  n <- nrow(x)
  p <- ncol(x)
  intercept <- check_flag(intercept, "intercept", call)
  standardize <- check_flag(standardize, "standardize", call)
  standardize_response <- check_flag(standardize_response, "standardize_response", call)
  trace <- check_flag(trace, "trace", call)
  keep_data <- check_flag(keep_data, "keep_data", call)
  y <- check_response(y, n, intercept, call)
  K <- ncol(y)
  estimate <- is.null(omega) && K > 1L
  if (!estimate) omega <- check_omega(if (is.null(omega)) 1 else omega, K, call)
  pf <- check_penalty_factor(penalty_factor, p, K, call)
  alpha <- check_number(alpha, "alpha", call, 0, 1)
  weights <- check_observation_weights(weights, n, call)
  if (!is.null(weights)) check_weighted_rows(weights, x, y, intercept, call)
  levels <- check_path_levels(lambda, nlambda, lambda_min_ratio, call)
  if (is.null(lambda)) lambda_min_ratio <- levels$lambda_min_ratio else lambda <- levels$lambda
  offset <- check_offset(offset, "offset", n, K, call)
  if (!is.null(offset)) y <- y - offset
  lambda_omega <- check_lambda_omega(lambda_omega, estimate, call)
  if (isTRUE(is.infinite(lambda_omega))) {
    # the uncoupled fit, as the CV's member of that name
    omega <- cv_uncoupled_omega(y, weights)
    estimate <- FALSE
    lambda_omega <- NULL
  }
  exclude <- check_exclude(exclude, p, call)
  # an excluded column's factor is 1, as glmnet sets it, so that it does
  # not move the others' in their rescaling
  if (!is.null(exclude)) pf[exclude, ] <- 1
  dfmax <- check_model_limit(dfmax, "dfmax", call)
  pmax <- check_model_limit(pmax, "pmax", call)
  thresh <- check_number(thresh, "thresh", call, open = TRUE)
  if (!is_count(maxit)) stop_call(call, "'maxit' must be a positive whole number")
  if (!is_count(omega_maxit)) stop_call(call, "'omega_maxit' must be a positive whole number")
  engine <- check_choice(engine, c("fast", "exact"), "engine", call)
  mode <- check_choice(mode, c("auto", "covariance", "residual"), "mode", call)
  if (estimate && engine == "exact") {
    stop_call(call, paste0("'engine' = \"exact\" needs a known 'omega': the estimate of Omega ",
                           "runs on the fast engine"))
  }
  if (alpha < 1 && engine == "exact") {
    stop_call(call, paste0("'alpha' < 1 needs 'engine' = \"fast\": the exact routine fits the ",
                           "lasso (alpha = 1) only"))
  }
  limits <- check_limits(lower_limits, upper_limits, p, K, call)
  if (!is.null(limits) && engine == "exact") {
    stop_call(call, paste0(
      "'lower_limits' and 'upper_limits' need 'engine' = \"fast\": the exact routine fits ",
      "unbounded coefficients"))
  }
  if (!is.null(limits) && any(pf == 0 & (is.finite(limits$lower) | is.finite(limits$upper)))) {
    stop_call(call, paste0(
      "'lower_limits' and 'upper_limits' must be infinite for the unpenalised coefficients ",
      "(penalty_factor 0)"))
  }
  list(x = x, y = y, omega = if (!estimate) omega, estimate = estimate, pf = pf, weights = weights,
       lambda = lambda, nlambda = nlambda, lambda_min_ratio = lambda_min_ratio,
       lambda_omega = lambda_omega, alpha = alpha, thresh = thresh, maxit = as.integer(maxit),
       omega_maxit = as.integer(omega_maxit), engine = engine, mode = mode,
       intercept = intercept, standardize = standardize,
       standardize_response = standardize_response, trace = trace, keep_data = keep_data,
       offset = offset, exclude = exclude, dfmax = dfmax, pmax = pmax, limits = limits,
       call = call)
}
