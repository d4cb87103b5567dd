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
#' \deqn{\frac{1}{2n} \mathrm{tr}(\ldots) + \lambda s(\Omega) \sum w_{jk} |B_{jk}| +
#'   \frac{1}{2c} \left(-\log\det\Omega + \sum_{j \ne k} \rho_{jk}
#'   |\Omega_{jk}|\right)}{(1/(2n)) tr(...) + lambda * s(Omega) * sum(w * |B|) +
#'   (1/(2c)) (-log det Omega + sum over j != k of rho[j, k] |Omega[j, k]|)}
#' with Omega's scale at its best, by alternating exact block steps from the
#' previous level's pair: B given Omega (the lasso at \eqn{\lambda
#' s(\Omega)}{lambda * s(Omega)}, continued from the engine's state) and
#' Omega given B (a graphical lasso on \eqn{c S_E}{c S_E}, \eqn{S_E = E^T E /
#' n}{S_E = t(E) E / n} the residual covariance, diagonal unpenalised,
#' started from the current Omega; every iterate positive definite, its
#' iterations bounded; Omega is reported at the scale it gives). The
#' penalty's multiple \eqn{s(\Omega) = (\det\Omega / \det\Omega_0)^{1/K}}{s(Omega)
#' = (det Omega / det Omega_0)^(1/K)} (`penalty_scale`), Omega_0 the start's,
#' makes the penalty grow with Omega's scale as the loss does: as the first
#' coefficients shrink the residuals and Omega grows, the loss does not
#' outweigh the level, and the path's first models grow one coefficient at
#' a time, as the uncoupled path's do. So `lambda` is on the scale of the
#' start's Omega.
#' The penalty on Omega is on the scale of the residual correlation,
#' \eqn{\rho_{jk} = \lambda_\Omega s_j s_k}{rho[j, k] = lambda_omega * s_j *
#' s_k} with \eqn{s_j^2}{s_j^2} the residual variances of the level's start,
#' so that the pattern of Omega does not depend on the responses' units; and
#' \eqn{c = n / (n - df)}{c = n / (n - df)}, df the mean number of non-zero
#' coefficients per response at the level's start, corrects the residual
#' covariance for the degrees of freedom the fit has used (without it Omega
#' grows without bound as B comes to fit the data exactly, as it can when
#' p >= n). A level's alternation stops when a round of both steps lowers the
#' objective by at most 10 times `thresh` times half the null loss, or after `omega_maxit`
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
#' `intercept = FALSE` (as glmnet does). The penalty factors are rescaled to average 1 (to sum to p
#' for a
#' vector, as glmnet does). Columns of `x` whose values are all equal get
#' coefficients 0. The intercept is never penalised, and is recovered as
#' `mu = ybar - t(B) xbar`. Responses, columns of `x` or a known `omega` of
#' extreme size (beyond about 1e38 or below 1e-38) are fitted in units of a
#' power of two near their size (each response and each column in a unit of
#' its own), exactly, and the fit is returned in the data's units; an estimated Omega needs
#' responses within about 1e-150 and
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
#' then say too little of the errors' covariance. A path at a given `lambda` is fitted at every
#' level. A level's fit ends when the largest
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
#'   \item{alternations, covariance_scale, omega_held, penalty_scale}{when
#'     Omega is estimated: per level, the rounds of the two steps, the factor
#'     c of the residual covariance, whether Omega was held, and the level's
#'     multiple s of lambda in the penalty (see Details);}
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
#'   Response k's coefficients at level l are `beta[[k]][, l]` (`beta[, l]`
#'   for one response), as `coef(fit, s = fit$lambda[l])` gives them; `df`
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


# nolint start: object_name_linter. (an S3 method: the generic, a dot, the class)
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
# nolint end
