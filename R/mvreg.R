# Sparse multivariate regression along a path of penalties: the user's data
# prepared for the fitting engine (centring, scaling, dropping constant
# columns), the path of levels, and the fit object on the original scale.

#' Sparse multivariate regression along a path of penalties
#'
#' Fits the regression of the n x K responses `y` on the n x p predictors
#' `x`,
#' \deqn{Y = 1 \mu^T + X B + E,}{Y = 1 mu' + X B + E,}
#' whose error rows have the precision matrix (inverse covariance)
#' \eqn{\Omega}{Omega}, at a decreasing sequence of penalties
#' \eqn{\lambda}{lambda}, by minimising
#' \deqn{\frac{1}{2n} \mathrm{tr}((Y - 1\mu^T - XB)\,\Omega\,(Y - 1\mu^T -
#'   XB)^T) + \lambda \sum_{jk} w_{jk} |B_{jk}|.}{(1/(2n)) tr((Y - 1 mu' - X
#'   B) Omega t(Y - 1 mu' - X B)) + lambda * sum(w * |B|).}
#' For one response and `omega = 1` this is the lasso of glmnet's gaussian
#' family, and every argument below means what it means there. With `alpha`
#' < 1 the penalty is glmnet's elastic net,
#' \deqn{\lambda \sum_{jk} w_{jk} \left(\frac{1 - \alpha}{2}
#'   \frac{B_{jk}^2}{\sigma_k} + \alpha |B_{jk}|\right),}{lambda * sum(w * ((1 -
#'   alpha) / 2 * B^2 / sigma + alpha * |B|)),}
#' in every objective below (the lasso penalty is its case `alpha = 1`),
#' with \eqn{\sigma_k}{sigma_k} the 1/n standard deviation of response k as it is
#' fitted (about its mean with an intercept): glmnet's gaussian family fits
#' the response in units of its standard deviation, which leaves this
#' factor in the ridge part, and so the fit scales with the response. With
#' `standardize_response` and several responses they are fitted in those
#' units, where \eqn{\sigma_k = 1}{sigma_k = 1}. As for the lasso part, `w` includes
#' the predictors' standard deviations when standardising (squared in the
#' ridge part, which is on the coefficients of the standardised
#' predictors).
#'
#' With `omega` given the whole path is one call of the fitting engine, each
#' level warm-started from the previous one. With `omega = NULL` and more
#' than one response the error precision is estimated as well, again in one
#' call of the engine: at each level the pair minimises the joint objective
#' \deqn{\frac{1}{2n} \mathrm{tr}(\ldots) + \lambda \sum w_{jk} |B_{jk}| +
#'   \frac{1}{2c} \left(-\log\det\Omega + \sum_{j \ne k} \rho_{jk}
#'   |\Omega_{jk}|\right)}{(1/(2n)) tr(...) + lambda * sum(w * |B|) +
#'   (1/(2c)) (-log det Omega + sum over j != k of rho[j, k] |Omega[j, k]|)}
#' by alternating exact block steps from the previous level's pair: B given
#' Omega (the lasso, continued from the engine's state) and Omega given B (a
#' graphical lasso on \eqn{c S_E}{c S_E}, \eqn{S_E = E^T E / n}{S_E = t(E) E
#' / n} the residual covariance, diagonal unpenalised, started from the
#' current Omega; every iterate positive definite, its iterations bounded).
#' The penalty on Omega is on the scale of the residual correlation,
#' \eqn{\rho_{jk} = \lambda_\Omega s_j s_k}{rho[j, k] = lambda_omega * s_j *
#' s_k} with \eqn{s_j^2}{s_j^2} the residual variances of the level's start,
#' so that the pattern of Omega does not depend on the responses' units; and
#' \eqn{c = n / (n - df)}{c = n / (n - df)}, df the mean number of non-zero
#' coefficients per response at the level's start, corrects the residual
#' covariance for the degrees of freedom the fit has used (without it Omega
#' grows without bound as B comes to fit the data exactly, as it can when
#' p >= n). A level's alternation stops when a round of both steps lowers the
#' objective by less than `thresh` times the null loss, or after `omega_maxit`
#' rounds (the level is then marked as not converged, and the fit warns); it
#' always ends with a B step, so that the reported B meets the lasso's
#' optimality conditions given the reported Omega. The first level starts
#' from the fit in which only the unpenalised coefficients (and Omega) are
#' free.
#'
#' @section Standardisation and penalties:
#' With `standardize = TRUE` the lasso is solved for the predictors scaled to
#' unit variance (the 1/n standard deviation, after centring when
#' `intercept = TRUE`), and the coefficients are returned on the original
#' scale; this is the same as multiplying each predictor's penalty by its
#' standard deviation, which is how it is computed: no scaled copy of `x` is
#' made. The standard deviations are taken about the mean also when
#' `intercept = FALSE` (as glmnet does). The penalty factors are rescaled to average 1 (to sum to p for a
#' vector, as glmnet does). Columns of `x` whose values are all equal get
#' coefficients 0. The intercept is never penalised, and is recovered as
#' `mu = ybar - t(B) xbar`. Responses, columns of `x` or a known `omega` of
#' extreme size (beyond about 1e38 or below 1e-38) are fitted in units of a
#' power of two near their size (each response and each column in a unit of
#' its own), exactly, and the fit is returned in the data's units; an estimated Omega needs responses within about 1e-150 and
#' 1e150 in size, for its entries to be numbers.
#'
#' @section The path:
#' Unless `lambda` is given, the levels run geometrically from the smallest
#' penalty at which every penalised coefficient is zero (computed after the
#' unpenalised coefficients, those with penalty factor 0, are fitted) down to
#' `lambda_min_ratio` times it. The first level therefore has only the
#' unpenalised coefficients non-zero. With `alpha` < 1 that penalty is the
#' lasso's divided by `max(alpha, 0.001)`, as in glmnet; below `alpha =
#' 0.001` no level holds every coefficient at zero, and the first level has
#' the fit of its penalty (glmnet reports zeros there, having fitted that
#' level at an infinite penalty). As in glmnet, such a default path ends
#' early, from its fifth level on, after a level whose deviance ratio
#' exceeds 0.999 or has grown by less than 1e-5 of itself since the previous
#' level (glmnet's `devmax` and `fdev`); the fit then has fewer than
#' `nlambda` levels. With Omega estimated each level's deviance ratio has its
#' own Omega and can fall when Omega moves, so the growth is judged under one
#' Omega: the path ends after a level whose ratio exceeds 0.999, that has
#' less than one residual degree of freedom left, or whose ratio under its
#' own Omega grew by less than 1e-5 of itself from the previous level's
#' residuals; that growth is not read from a level whose coordinate steps
#' stalled (three passes or fewer, or a growth within the tolerance's
#' reach), as on nearly collinear predictors. From the level at which a
#' response has 0.2 n non-zero
#' coefficients on, Omega is held where it is (`omega_held`): its residuals
#' then say too little of the errors' covariance. A path at a given `lambda` is fitted at every level. A level's fit ends when the largest
#' decrease of the objective by one coordinate update within a sweep over
#' all coefficients is below `thresh` times the null model's loss and that
#' sweep finds the optimality conditions met. A level that reaches `maxit`
#' passes first is reported by `converged` and by one warning per call.
#'
#' @param x The n x p numeric matrix of predictors, or a sparse one: a
#'   `Matrix::dgCMatrix`, or any of Matrix's classes that `as(x,
#'   "CsparseMatrix")` takes (such as "dgTMatrix" or "dgeMatrix"), fitted as
#'   the dgCMatrix it becomes and never densified (centring and scaling are
#'   folded into the engine's products); or, for the formula
#'   method, a formula such as `cbind(y1, y2) ~ .`.
#' @param y The responses: a numeric vector of length n (one response) or an
#'   n x K matrix.
#' @param omega The K x K error precision matrix, symmetric and positive
#'   definite; a positive number for one response. `NULL` estimates it when
#'   K > 1, and means 1 when K = 1.
#' @param lambda `NULL` for the default path, or a non-increasing vector of
#'   penalties >= 0.
#' @param nlambda The number of default levels.
#' @param lambda_min_ratio The smallest default level as a fraction of the
#'   largest, in (0, 1]; 0.01 when n < p, else 1e-4.
#' @param penalty_factor Penalty factors w: one number, one per column of
#'   `x` (shared by the responses) or a p x K matrix, finite and >= 0; 0
#'   leaves a coefficient unpenalised.
#' @param alpha The elastic net's mixing of the penalties, in \[0, 1\]: 1 the
#'   lasso, 0 the ridge penalty (glmnet's `alpha`). Values below 1 need
#'   `engine = "fast"`.
#' @param weights Observation weights: `NULL` (all equal), or n finite
#'   numbers >= 0 with a positive sum (glmnet's `weights`). They are rescaled
#'   to sum to n, and observation i's term of the loss is multiplied by its
#'   weight, \eqn{\frac{1}{2n} \sum_i w_i e_i^T \Omega e_i}{(1/(2n)) sum_i w_i
#'   e_i' Omega e_i}; the means, standard deviations and residual covariance
#'   of the fit (centring, standardisation, the estimate of Omega) are the
#'   weighted ones. Equal weights give the unweighted fit.
#' @param intercept Whether to fit the intercepts `mu` (unpenalised).
#' @param standardize Whether to standardise the predictors for the fit.
#' @param standardize_response Whether to fit several responses in units of
#'   their standard deviations (glmnet's `standardize.response`, whose
#'   default is `FALSE`): one `lambda` then shrinks every response alike
#'   whatever its units, and rescaling a response changes only its own
#'   coefficients, intercept and row of Omega. Coefficients, intercepts and
#'   Omega are returned in the responses' own units, a given `omega` is read
#'   in them, and `lambda` is on the standardised scale. On held-out data
#'   (bench/value.R) it predicted as well or better on the real data sets,
#'   hence the default. For one response it does nothing (`lambda` stays in
#'   the response's units, as in glmnet's gaussian family).
#' @param lambda_omega The penalty on the off-diagonal entries of Omega when
#'   it is estimated, on the scale of the residual correlation (see above): a
#'   number >= 0, or `NULL` for 0.1. With `lambda_omega = 0` the residual
#'   covariance must be positive definite at every level (more observations
#'   than responses, none collinear). `Inf` is the uncoupled fit, as in
#'   [qm_cv_mvreg()]: Omega diagonal, each response's inverse (weighted)
#'   variance, given as a known `omega`. Refused when `omega` is given or `y`
#'   has one column, where there is no Omega to estimate.
#' @param omega_maxit The largest number of rounds of the two block steps
#'   (B given Omega, Omega given B) per level when Omega is estimated.
#' @param thresh The convergence threshold, relative to the null model's
#'   loss (glmnet's).
#' @param maxit The largest number of passes over the coefficients per
#'   level (full sweeps and sweeps over the active set).
#' @param engine `"fast"`, the native path engine, or `"exact"` (a known `omega` and
#'   `alpha = 1` only), the package's exact coordinate-descent routine (see
#'   [qm_blasso()]).
#' @param mode How the fast engine holds the data: `"covariance"` works on
#'   `t(x) x` (best for n much larger than p), `"residual"` on `x` and the
#'   residuals (memory linear in n p, for p larger than n), `"auto"` chooses.
#' @param trace Whether to print a line per level as it is fitted. Progress
#'   is also reported through progressr (see [progressr::with_progress()]).
#' @param ... For the default method, glmnet's names of the arguments below
#'   (`penalty.factor`, `lambda.min.ratio`, `standardize.response`,
#'   `type.gaussian` for `mode` with `"naive"` for `"residual"`, `trace.it`
#'   for `trace`), read as ours, and `family = "gaussian"` or `"mgaussian"`,
#'   which changes nothing; any other argument is refused, with the nearest
#'   of ours. For the formula method, the arguments of the default method.
#'   The arguments after `...` are matched by their whole names only.
#' @param keep_data Whether the fit keeps `x` and `y` (as `x` and `y`), which
#'   [fitted()] and [residuals()] without new data need. Without them the
#'   fit holds the sparse coefficients and the settings only, much less than
#'   `x` when p is large; `fitted()` and `residuals()` then take `newx` (and
#'   `newy`).
#' @param offset glmnet's offset: `NULL`, or a known part of the linear
#'   predictor, n numbers for one response or an n x K matrix. The fit is that
#'   of `y - offset`, and [predict()][predict.qm_mvreg()] then needs the new
#'   rows' offset as `newoffset`.
#' @param exclude Columns of `x` (their numbers) left out of the model: their
#'   coefficients are 0 for every response at every level (glmnet's
#'   `exclude`). Their penalty factors count as 1 in the rescaling of the
#'   others, as in glmnet.
#' @param dfmax,pmax glmnet's limits on the size of the models: the path ends
#'   at the first level with more than `dfmax` predictors in the model (that
#'   level included), and before the first level at which more than `pmax`
#'   predictors have been in the model along the path (with a warning);
#'   `NULL` for no limit. A predictor is in the model when its coefficient
#'   for any response is non-zero.
#' @param lower_limits,upper_limits Bounds on the coefficients (glmnet's
#'   `lower.limits` and `upper.limits`, names taken too): numbers <= 0 (`-Inf`
#'   for none) and >= 0 (`Inf`), each one number, one per column of `x`
#'   (shared by the responses) or a p x K matrix, on the coefficients of `x`
#'   in its own units. Each coordinate step moves its coefficient to the
#'   minimiser within its bounds. They need `engine = "fast"` and penalised
#'   coefficients.
#' @return An object of class `qm_mvreg` (for a formula also
#'   `qm_mvreg_formula`), a list with, in glmnet's shapes:
#'   \item{lambda}{the L levels;}
#'   \item{a0}{the K x L intercepts, rows named by the responses, columns
#'     `"s0"`, `"s1"`, ...;}
#'   \item{beta}{the coefficients on the original scale: for one response a
#'     p x L `Matrix::dgCMatrix`, rows named by the columns of `x` and columns
#'     as `a0`'s; for several a list of K of them named by the responses (the
#'     shape of glmnet's family "mgaussian"). [coef()][coef.qm_mvreg()] adds
#'     the intercepts;}
#'   \item{df}{per level, the number of predictors with a non-zero
#'     coefficient for any response (glmnet's `df`);}
#'   \item{dim}{p and L, as glmnet's `dim`;}
#'   \item{dev_ratio}{the fraction of the null loss explained per level,
#'     `1 - loss / null_loss` with `loss = tr(E Omega t(E)) / n`;}
#'   \item{niter}{the passes run per level (summed over the alternations when
#'     Omega is estimated);}
#'   \item{converged}{per level, whether the stopping rule held;}
#'   \item{omega}{the K x K precision given, or the K x K x L estimates;}
#'   \item{null_loss}{the null model's loss, `tr(Yc Omega t(Yc)) / n`, one
#'     number, or one per level when Omega is estimated;}
#'   \item{objective}{per level, the objective minimised (the joint one when
#'     Omega is estimated);}
#'   \item{alternations, covariance_scale, omega_held}{when Omega is
#'     estimated: per level, the rounds of the two steps, the factor c of the
#'     residual covariance, and whether Omega was held;}
#'   \item{round_limit, engine_converged}{when Omega is estimated: per level,
#'     whether the alternation ran out of its `omega_maxit` rounds, and
#'     whether its last B step met the stopping rule within `maxit` passes
#'     (`converged` is the second and not the first);}
#'   \item{x_center, x_scale, y_center, y_scale}{the centres and scales used
#'     (`y_scale` is 1 unless the responses were standardised);}
#'   \item{penalty_factor}{the rescaled p x K penalty factors;}
#'   \item{null_deviance}{glmnet's `nulldev`, the null loss times the sum of
#'     the weights (n without weights); [deviance()][deviance.qm_mvreg()] is
#'     `(1 - dev_ratio) * null_deviance`;}
#'   \item{offset}{whether the fit has an offset (glmnet's `offset`);}
#'   \item{exclude}{with `exclude`, the columns left out;}
#'   \item{lambda_omega}{when Omega is estimated, the penalty on its
#'     off-diagonal entries;}
#'   \item{call, nobs, alpha, intercept, standardize, thresh, maxit, engine, mode,
#'     omega_estimated}{the call and the settings (`mode` is the fast
#'     engine's mode, `"covariance"` or `"residual"`, or `"exact"`);}
#'   \item{x, y}{with `keep_data = TRUE` only, the data, for [fitted()] and
#'     [residuals()];}
#'   \item{terms, xlevels, contrasts}{for a formula, what [predict()] needs
#'     to make the design of new data (the data themselves are not kept).}
#'   Code that read the dense p x K x L array `beta[, , l]` of earlier
#'   versions reads `beta[[k]][, l]` for response k (`beta[, l]` for one
#'   response), or `coef(fit, s = fit$lambda[l])`; `nzero` is gone, `df`
#'   counts predictors.
#' @seealso [coef.qm_mvreg()], [predict.qm_mvreg()], [plot.qm_mvreg()],
#'   [print.qm_mvreg()].
#' @examples
#' set.seed(2)
#' n <- 100; p <- 8; K <- 3
#' x <- matrix(rnorm(n * p), n, p)
#' B <- matrix(0, p, K); B[1, 1] <- 2; B[3, 2] <- -1.5; B[5, ] <- 1
#' Sigma <- 0.5^abs(outer(1:K, 1:K, "-"))
#' y <- 1 + x %*% B + matrix(rnorm(n * K), n, K) %*% chol(Sigma)
#'
#' # known error precision
#' fit <- qm_mvreg(x, y, omega = solve(Sigma), nlambda = 20)
#' fit
#' coef(fit, s = 0.1)
#' predict(fit, x[1:3, ], s = c(0.2, 0.05))
#'
#' # estimated error precision
#' fit2 <- qm_mvreg(x, y, nlambda = 10)
#' round(fit2$omega[, , length(fit2$lambda)], 2)
#' fit2$beta$y2[, length(fit2$lambda)]   # response 2's coefficients, last level
#'
#' # one response, glmnet's lasso
#' fit1 <- qm_mvreg(x, y[, 1])
#' plot(fit1)
#'
#' # a formula and a data frame
#' df <- data.frame(y1 = y[, 1], y2 = y[, 2], x)
#' qm_mvreg(cbind(y1, y2) ~ X1 + X2 + X3, data = df, nlambda = 5)
#' @export
qm_mvreg <- function(x, ...) UseMethod("qm_mvreg")

#' @rdname qm_mvreg
#' @export
qm_mvreg.default <- function(x, y, omega = NULL, ..., lambda = NULL, nlambda = 100,
                             lambda_min_ratio = if (n < p) 0.01 else 1e-4,
                             penalty_factor = 1, alpha = 1, weights = NULL, intercept = TRUE,
                             standardize = TRUE,
                             standardize_response = TRUE,
                             lambda_omega = NULL, omega_maxit = 1000L, thresh = 1e-7,
                             maxit = 100000L,
                             engine = c("fast", "exact"),
                             mode = c("auto", "covariance", "residual"),
                             trace = FALSE, keep_data = FALSE, offset = NULL, exclude = NULL,
                             dfmax = NULL, pmax = NULL, lower_limits = -Inf, upper_limits = Inf) {
  call <- sys.call()
  call[[1L]] <- as.name("qm_mvreg")
  # glmnet's names given for ours (R/aliases.R)
  if (...length() > 0L) {
    list2env(take_glmnet_names(list(...), "qm_mvreg", names(formals(qm_mvreg.default)),
                               names(match.call(expand.dots = FALSE))[-1L], call),
             environment())
  }
  # the sizes that lambda_min_ratio's default reads (x is checked before it
  # is read)
  n <- nrow(x)
  p <- ncol(x)
  settings <- mvreg_settings(x = x, y = y, omega = omega, lambda = lambda, nlambda = nlambda,
                             lambda_min_ratio = lambda_min_ratio, penalty_factor = penalty_factor,
                             alpha = alpha, weights = weights, intercept = intercept,
                             standardize = standardize,
                             standardize_response = standardize_response,
                             lambda_omega = lambda_omega, omega_maxit = omega_maxit,
                             thresh = thresh, maxit = maxit, engine = engine, mode = mode,
                             trace = trace, keep_data = keep_data, offset = offset,
                             exclude = exclude, dfmax = dfmax, pmax = pmax,
                             lower_limits = lower_limits, upper_limits = upper_limits,
                             .call = call)
  fit <- mvreg_fit(settings$x, settings$y, settings)
  # the responses kept as given, the offset not taken off
  if (settings$keep_data && !is.null(settings$offset)) fit$y <- fit$y + settings$offset
  fit$call <- match.call()
  fit$call[[1L]] <- as.name("qm_mvreg")
  fit
}

# qm_mvreg()'s arguments, each checked once, with every message naming the
# user's argument and raised from `.call`: the settings of a fit, as
# mvreg_fit() takes them (x and y checked, y a double matrix). Its formals
# are qm_mvreg.default()'s (set below), so that the defaults have one owner;
# qm_cv_mvreg() checks its arguments for all its fits through it too.
mvreg_settings <- function() {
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
  if (is.null(lambda)) {
    if (!is_count(nlambda)) stop_call(call, "'nlambda' must be a positive whole number")
    lambda_min_ratio <- check_number(lambda_min_ratio, "lambda_min_ratio", call, 0, 1, open = TRUE)
  } else {
    lambda <- check_lambda(lambda, call)
  }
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
    stop_call(call, "'engine' = \"exact\" needs a known 'omega': the estimate of Omega runs on the fast engine")
  }
  if (alpha < 1 && engine == "exact") {
    stop_call(call, "'alpha' < 1 needs 'engine' = \"fast\": the exact routine fits the lasso (alpha = 1) only")
  }
  limits <- check_limits(lower_limits, upper_limits, p, K, call)
  if (!is.null(limits) && engine == "exact") {
    stop_call(call, "'lower_limits' and 'upper_limits' need 'engine' = \"fast\": the exact routine fits unbounded coefficients")
  }
  if (!is.null(limits) && any(pf == 0 & (is.finite(limits$lower) | is.finite(limits$upper)))) {
    stop_call(call, "'lower_limits' and 'upper_limits' must be infinite for the unpenalised coefficients (penalty_factor 0)")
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
formals(mvreg_settings) <- c(formals(qm_mvreg.default), alist(.call = ))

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
  # response (fit_unit()): a unit shared by responses of far apart sizes
  # would leave the smaller ones underflowing
  y_size <- vapply(seq_len(K), function(k) max(abs(yc[, k])), 0)
  y_unit <- fit_unit(y_size)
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
  omega_unit <- if (estimate) 1 else fit_unit(omega_size(diag(fit_omega)))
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
    list(s$intercept, s$standardize, s$standardize_response, s$thresh, s$maxit, s$engine, s$alpha)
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

#' @rdname qm_mvreg
#' @param data A data frame holding the variables of the formula.
#' @param subset,na.action As in [stats::model.frame()]; for the formula
#'   method `weights` is looked for in `data` first, as in [stats::lm()].
#' @export
qm_mvreg.formula <- function(x, data = NULL, weights = NULL, subset, na.action, ...) {
  call <- sys.call()
  call[[1L]] <- as.name("qm_mvreg")
  this_call <- match.call()
  this_call[[1L]] <- as.name("qm_mvreg")
  mf <- match.call(expand.dots = FALSE)
  frame <- formula_frame(mf, parent.frame(), call)
  fit <- formula_conditions(qm_mvreg.default(frame$x, frame$y, weights = frame$weights, ...), call)
  fit$call <- this_call
  formula_fit(fit, frame)
}

# The model frame of a formula method's call mf (unevaluated, its dots
# unexpanded): the design without its intercept column, the response, the
# weights, and what predict() needs of them for new data.
formula_frame <- function(mf, env, call) {
  mf <- mf[c(1L, match(c("x", "data", "subset", "weights", "na.action"), names(mf), 0L))]
  names(mf)[names(mf) == "x"] <- "formula"
  mf[[1L]] <- quote(stats::model.frame)
  mf$drop.unused.levels <- TRUE
  mf <- eval(mf, env)
  terms <- attr(mf, "terms")
  y <- stats::model.response(mf, "numeric")
  if (is.null(y)) stop_call(call, "'x' must be a formula with a response, such as cbind(y1, y2) ~ .")
  design <- stats::model.matrix(terms, mf)
  list(x = design[, colnames(design) != "(Intercept)", drop = FALSE], y = y,
       weights = stats::model.weights(mf), terms = terms,
       xlevels = stats::.getXlevels(terms, mf), contrasts = attr(design, "contrasts"))
}

# A formula method's errors and warnings raised from its own call.
formula_conditions <- function(expr, call) {
  withCallingHandlers(
    tryCatch(expr, error = function(e) stop(simpleError(conditionMessage(e), call))),
    warning = function(w) {
      warning(simpleWarning(conditionMessage(w), call))
      invokeRestart("muffleWarning")
    })
}

# A fit that predicts from new data through the formula's terms.
formula_fit <- function(fit, frame) {
  fit$terms <- frame$terms
  fit$xlevels <- frame$xlevels
  fit$contrasts <- frame$contrasts
  class(fit) <- c("qm_mvreg_formula", class(fit))
  fit
}

# The variance of each column of y about its mean, divisor n (as for x's
# scales), weighted by the observation weights w when given: the responses'
# scale, and the CV's weights and uncoupled omega.
response_variances <- function(y, w = NULL) {
  if (is.null(w)) return(colMeans(sweep(y, 2L, colMeans(y))^2))
  drop(crossprod(w, sweep(y, 2L, drop(crossprod(w, y)) / sum(w))^2)) / sum(w)
}

check_no_dots <- function(call, ...) {
  if (...length() > 0L) {
    nm <- names(list(...))
    nm <- if (is.null(nm)) rep("", ...length()) else nm
    shown <- ifelse(nzchar(nm), nm, "<unnamed>")
    stop_call(call, "unused argument%s: %s", if (length(shown) > 1L) "s" else "",
              paste(shown, collapse = ", "))
  }
}

# The design as the engine gets it: the columns that are not constant,
# centred when there is an intercept, with their means and scales (the 1/n
# standard deviation when standardising, else 1). Scaling is left to the
# penalty. With an intercept and no weights x is read in place, its centring
# folded into the engine's products (dense_design()); columns left out,
# columns of extreme size or weights make one copy of it. The means and
# standard deviations are taken natively, in one pass over x, with no
# matrix of squares. Non-finite values are found from the column means.
# Columns of extreme size are handed over in units of their own,
# x[, j] / unit[j] (fit_unit()), their penalties divided by unit[j] and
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
  unit[keep] <- fit_unit(if (intercept) moments$sd[keep] else pmax(abs(mu), moments$sd)[keep])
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
  unit[keep] <- fit_unit(if (intercept) moments$sd[keep] else pmax(abs(mu), moments$sd)[keep])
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
fit_unit <- function(size) {
  # the far sizes alone get a unit computed (p of them for a design, for
  # which ifelse() would compute every unit); an infinite size has none
  unit <- rep(1, length(size))
  far <- which(size > 0 & size < Inf & abs(log2(size)) > fit_unit_range)
  unit[far] <- 2^floor(log2(size[far]))
  unit
}

# The units of responses fitted in units y_unit of their own (fit_unit()):
# their common part, a power of two in the middle of their range (the unit
# itself when all are alike), and each response's unit relative to it.
# Lambda and the penalties are in the common part, each response's
# coefficients and its rows of a known omega in its relative unit.
response_units <- function(y_unit) {
  common <- 2^floor(mean(range(log2(y_unit))))
  list(common = common, relative = y_unit / common)
}

# The size of a known omega with diagonal d in the fit's units, by which it
# is divided (fit_unit()): its largest diagonal entry, which keeps the
# losses moderate, as the exact routine's absolute tolerance needs; unless
# the smallest entry would then fall below double's normal range (responses
# in units far apart; the exact routine refuses them), when the middle of
# their range on the log scale keeps every entry a number on both sides.
omega_size <- function(d) {
  if (omega_moderate(d)) max(d) else 2^mean(range(log2(d)))
}

omega_moderate <- function(d) min(d) / max(d) >= .Machine$double.xmin

# A path fitted in the units of fit_unit() returned to the data's own: y was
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

# The levels of a path: given, or geometric from the largest useful one.
path_levels <- function(levels, lambda_max) {
  if (!is.null(levels$lambda)) return(levels$lambda)
  geometric_levels(lambda_max, levels$ratio, levels$nlambda)
}

# A default path ends early (engine_path()'s `early`, by glmnet's rule),
# never a given one.
path_known_omega <- function(data, omega, levels, settings, reporter) {
  start <- NULL
  early <- is.null(levels$lambda)
  if (early) {
    top <- engine_lambda_max(data, omega, settings$penalty, settings$thresh, settings$maxit,
                             settings$alpha)
    start <- top$start
    lambda <- path_levels(levels, top$lambda_max)
  } else {
    lambda <- levels$lambda
  }
  res <- engine_path(data, omega, lambda, settings$penalty, settings$thresh,
                     settings$maxit, settings$engine, start = start,
                     on_level = reporter$on_level, early = early, interval = reporter$interval,
                     alpha = settings$alpha, ridge = settings$ridge,
                     sparse_beta = settings$sparse_beta, limits = settings$limits)
  res$lambda <- lambda[seq_len(length(res$niter))]
  res$omega <- omega
  res
}

# The progress of a path: with trace = TRUE a line per level, and steps of
# progressr's progress bar (silent unless the user asked for it). The
# engine calls on_level after a level, every `interval` seconds at most
# (after every level when tracing); finish() completes the bar when the
# path has ended, early or not. The engine's levels are lambda / unit
# (fit_unit()); the lines show lambda.
level_reporter <- function(trace, nlevels, unit = 1) {
  progress <- progressr::progressor(steps = nlevels)
  done <- 0L
  list(
    interval = if (trace) 0 else progress_interval,
    on_level = function(l, info) {
      if (trace) {
        cat(sprintf("level %d: lambda = %.4g, %d non-zero, %d passes%s\n", l, info$lambda * unit,
                    as.integer(info$nonzero), as.integer(info$niter),
                    if (isTRUE(info$converged)) "" else ", not converged"))
      }
      progress(amount = l - done)
      done <<- l
      TRUE
    },
    finish = function() {
      if (done < nlevels) progress(amount = nlevels - done)
      done <<- nlevels
    })
}

# A path fitted to standardised responses in the responses' own units:
# column j of B times y_scale[j], Omega[j, k] divided by y_scale[j] y_scale[k]
# (the known one given back as it was given). The losses are the same in
# either units.
unstandardize_response <- function(res, y_scale, omega) {
  res$beta <- beta_scaled(res$beta, responses = y_scale)
  res$omega <- if (is.null(dim(res$omega)) || length(dim(res$omega)) == 2L) omega
               else res$omega / as.vector(outer(y_scale, y_scale))
  res
}

# The engine's coefficients, dense (p x K x L) or its sparse levels
# (p x (K L), levels_matrix()), with the rows (predictors) times `rows` and
# each response's coefficients times its entry of `responses`.
beta_scaled <- function(beta, rows = NULL, responses = NULL) {
  if (!isS4(beta)) {
    if (!is.null(rows)) beta <- beta * rows
    if (!is.null(responses)) beta <- beta * rep(responses, each = dim(beta)[1L])
    return(beta)
  }
  # the non-zeros scaled in place of their slot: row i's by rows[i], column
  # c's by the c-th entry of the responses recycled over the levels
  x <- beta@x
  if (!is.null(rows)) x <- x * rows[beta@i + 1L]
  if (!is.null(responses)) x <- x * rep(rep_len(responses, ncol(beta)), diff(beta@p))
  dgc_matrix(beta@i, beta@p, x, beta@Dim, beta@Dimnames)
}

# The fit on the original scale: the engine's coefficients are already on
# it (the scales went into the penalty); constant columns get zeros. The
# engine's dense p x K x L array goes into sparse columns, glmnet's shapes
# (sparse_path()), and is not kept; with `dense`, the fit of a fold of a
# cross-validation, it is kept as it is and nothing is made sparse: the
# fold is only predicted from, in one product (cv_run_job()), and such a
# fit is never handed to the user. x and y are kept when asked
# (`keep_data`), for fitted() and residuals() without new data.
mvreg_object <- function(res, design, y_center, x, y, pf, keep_data = FALSE, dense = FALSE) {
  p <- length(design$keep)
  K <- length(y_center)
  L <- length(res$lambda)
  xnames <- colnames(x)
  if (is.null(xnames)) xnames <- paste0("V", seq_len(p))
  ynames <- colnames(y)
  if (is.null(ynames)) ynames <- paste0("y", seq_len(K))
  levels <- paste0("s", seq_len(L) - 1L)
  beta <- res$beta
  res$beta <- NULL
  pk <- sum(design$keep)
  # the intercepts from the levels side by side, without copying beta (the
  # engine's sparse levels are pk x (K L) already)
  sparse <- isS4(beta)
  if (!sparse) dim(beta) <- c(pk, K * L)
  shift <- if (sparse) as.vector(Matrix::crossprod(beta, design$center[design$keep]))
           else crossprod(beta, design$center[design$keep])
  a0 <- matrix(y_center - shift, K, L, dimnames = list(ynames, levels))
  omega <- res$omega
  if (is.matrix(omega)) dimnames(omega) <- list(ynames, ynames)
  else dimnames(omega) <- list(ynames, ynames, levels)
  if (dense) {
    if (!all(design$keep)) {
      full <- matrix(0, p, K * L)
      full[design$keep, ] <- beta
      beta <- full
    }
    dim(beta) <- c(p, K, L)
    df <- NULL
  } else {
    path <- sparse_path(beta, design$keep, K, list(xnames, levels))
    beta <- if (K == 1L) path$beta[[1L]] else stats::setNames(path$beta, ynames)
    df <- path$df
  }
  dimnames(pf) <- list(xnames, ynames)
  fit <- list(lambda = res$lambda, a0 = a0, beta = beta, df = df,
              dev_ratio = if (is.null(res$dev_ratio)) 1 - res$loss / res$null_loss else res$dev_ratio,
              niter = as.integer(res$niter), converged = as.logical(res$converged),
              omega = omega, null_loss = res$null_loss, objective = res$objective,
              omega_estimated = !is.matrix(omega),
              x_center = stats::setNames(design$center, xnames),
              x_scale = stats::setNames(design$scale, xnames),
              y_center = stats::setNames(y_center, ynames),
              penalty_factor = pf, nobs = nrow(x), dim = c(p, L))
  if (keep_data && !dense) fit[c("x", "y")] <- list(x, y)
  if (!is.null(res$alternations)) {
    fit$alternations <- res$alternations
    fit$round_limit <- res$round_limit
    fit$engine_converged <- res$engine_converged
    fit$lambda_omega <- res$lambda_omega
    fit$covariance_scale <- res$covariance_scale
    fit$omega_held <- res$omega_held
  }
  class(fit) <- "qm_mvreg"
  fit
}

# A fit made with mvreg_fit(dense = TRUE) in the shapes mvreg_fit() gives
# the user (sparse coefficients, df, the data when asked): the
# cross-validation's full-data fits are made so in its jobs, whose worker
# processes then need not load Matrix (a second of each worker's time).
fit_shapes <- function(fit, x, y, keep_data) {
  d <- dim(fit$beta)
  path <- sparse_path(matrix(fit$beta, d[1L], d[2L] * d[3L]), rep(TRUE, d[1L]), d[2L],
                      list(names(fit$x_center), colnames(fit$a0)))
  fit$beta <- if (d[2L] == 1L) path$beta[[1L]] else stats::setNames(path$beta, rownames(fit$a0))
  fit$df <- path$df
  if (keep_data) fit[c("x", "y")] <- list(x, y)
  fit
}

# The engine's coefficients, pk x (K L) (the kept columns of x; level l's
# K columns side by side), as one p x L dgCMatrix per response, and df: per
# level, the number of predictors with a non-zero coefficient for any
# response (glmnet's df; for several responses the rows of B in use).
# Matrix converts the dense columns in one pass, holding only the
# non-zeros; each response's columns are then cut from its slots: response
# k's level l is column l K + k, whose entries keep their order.
sparse_path <- function(beta, keep, K, dimnames) {
  p <- length(keep)
  L <- ncol(beta) %/% K
  use_matrix()
  # (a general matrix: a square, symmetric beta, such as a path's all-zero
  # first level, would otherwise become a symmetric one holding one triangle)
  all_levels <- if (isS4(beta)) beta else as_dgc(beta)
  if (!all(keep)) {
    # rows back to x's columns; the order within a column stays increasing
    all_levels@i <- which(keep)[all_levels@i + 1L] - 1L
    all_levels@Dim <- c(p, ncol(beta))
  }
  if (K == 1L) {
    # a new object on the same slots (assigning the names to a slot would
    # copy the object's arrays)
    one <- dgc_matrix(all_levels@i, all_levels@p, all_levels@x, all_levels@Dim, dimnames)
    return(list(beta = list(one), df = diff(all_levels@p)))
  }
  level <- rep((seq_len(ncol(beta)) - 1L) %/% K, diff(all_levels@p))
  in_use <- unique(level * p + all_levels@i)
  df <- tabulate(in_use %/% p + 1L, L)
  start <- all_levels@p[-length(all_levels@p)]
  count <- diff(all_levels@p)
  dim <- c(as.integer(p), as.integer(L))
  out <- lapply(seq_len(K), function(k) {
    cols <- seq(k, by = K, length.out = L)
    at <- sequence(count[cols], from = start[cols] + 1L)
    dgc_matrix(all_levels@i[at], c(0L, cumsum(count[cols])), all_levels@x[at], dim, dimnames)
  })
  list(beta = out, df = df)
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
