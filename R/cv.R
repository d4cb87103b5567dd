# Cross-validation of qm_mvreg() fits: the penalty path, and with an
# estimated error precision a small grid of lambda_omega beside it.
#
# Every fold's fit is one job of a future_lapply() call, so that the user's
# future plan decides where the jobs run; the jobs are deterministic, and
# the aggregation runs here, so every plan gives the same numbers for the
# same folds.

#' Cross-validation for sparse multivariate regression
#'
#' Chooses the penalty of a [qm_mvreg()] path by K-fold cross-validation,
#' in the manner of glmnet's `cv.glmnet()`: the full-data fit sets the
#' sequence of penalties, every fold is refitted over that same sequence,
#' and the held-out prediction error gives the curve `cvm` with its standard
#' error `cvsd`. When the error precision is estimated (`omega = NULL` and a
#' `y` with several columns), the same is done at each value of a small grid
#' of `lambda_omega`, the uncoupled fit among them, and one value is chosen
#' (see Details).
#'
#' The error of one held-out observation is summed over the responses, each
#' on its own scale: `sum((y_ik - yhat_ik)^2 / v_k)` for `"mse"` and
#' `sum(abs(y_ik - yhat_ik) / sqrt(v_k))` for `"mae"`, `v_k` the variance of
#' response k (divisor n, about its mean) over all the rows given, so that
#' no response dominates the sum by its units; for one response `v = 1`, as
#' in cv.glmnet. These measure the fitted means only: `omega` does not weight
#' them, and over a grid of `lambda_omega` they judge the estimated Omega
#' through the coefficients it gave. `"deviance"` judges the whole model,
#' means and Omega: the held-out Gaussian deviance `e_i' Omega e_i - log det
#' Omega` of the residual `e_i = y_i - yhat_i`, with the fold fit's Omega at
#' each level (the given one when known); for one response and `omega = 1`
#' it is the squared error, glmnet's gaussian deviance. It describes the
#' model as a whole but is not recommended for choosing the penalties: on
#' real and simulated data (bench/value.R) it chose models that predicted
#' worse than those `"mse"` chose, often the intercept-only model at
#' `lambda_1se`.
#' With observation `weights` (an argument of [qm_mvreg()], given through
#' `...` or to the formula method) each fold is fitted with its rows'
#' weights, and a fold's average is the weighted mean of its held-out
#' errors, as in cv.glmnet; the fold sizes below are then the folds' sums of
#' weights, and the responses' variances `v_k` are the weighted ones.
#' `cvm` is the mean of the fold averages weighted by the fold
#' sizes, which is the mean over all observations, and `cvsd` is the standard
#' error of that mean over the folds, `sqrt(sum(w * (m - cvm)^2) / sum(w) /
#' (nfolds - 1))` for fold averages `m` and fold sizes `w`, as in glmnet.
#' `lambda_min` is the penalty of the smallest `cvm` (the largest such
#' penalty on ties) and `lambda_1se` the largest penalty whose `cvm` is within
#' one `cvsd` of it. These rules choose the one level of a single response,
#' and with `"deviance"` (which does not split by response) one level shared
#' by all; over a grid of `lambda_omega` the deviance's `lambda_omega_min` is
#' the grid value with the smallest `cvm` of all, and `lambda_1se` is taken
#' along that value's curve.
#'
#' With several responses and `"mse"` or `"mae"`, each response gets its own
#' `lambda_min` and `lambda_1se`, read from its own curve (`cvm_response`,
#' whose rows sum to `cvm`): the penalty on B is entrywise, so nothing ties
#' the responses to one level, and every column still comes from the one
#' joint path. `lambda_min` is the rule above on the response's own curve,
#' as K separate `cv.glmnet()` fits would choose. `lambda_1se` is the
#' one-standard-error rule for the model as a whole, taken along the
#' responses' own curves: at a share t of its own `cvsd` at its
#' `lambda_min`, each response takes the largest penalty whose error is
#' within t `cvsd` of its minimum, and t is the largest in \[0, 1\] at which
#' the summed error stays within one standard error of the summed error at
#' the responses' `lambda_min` (the standard error over the folds of the
#' summed fold errors). At t = 1 each response has its own one-SE level,
#' the choice of separate `cv.glmnet()` fits; the summed errors' standard
#' error is smaller than the sum of the responses' (their noise partly
#' cancels), so t is often smaller, a shorter step from `lambda_min`.
#' `coef()` and `predict()` at `s = "lambda_min"` or `"lambda_1se"` give
#' each response its own level.
#'
#' With each response at its own level there is no single (B, Omega) pair
#' of the path. The estimate of Omega that goes with a choice is the one at
#' the level of the response penalised least,
#' `cv$fit$omega[, , max(cv$index["1se", ])]` for `lambda_1se` (`"min"`
#' likewise): its residuals are those of the most complete fit among the
#' chosen columns, and on held-out data it fits the
#' errors better than the Omega at the most penalised response's level or
#' at the summed curve's own choice, and than an Omega re-estimated from the
#' chosen columns' residuals (which with p >= n nearly interpolate). When
#' `lambda_omega_min` is `Inf` there is no estimate: `cv$fit$omega` is the
#' uncoupled fit's diagonal weighting, and an estimate comes from a fit at
#' a finite `lambda_omega` (e.g. the grid value of smallest `cvm_omega`)
#' on the same `lambda`. Over a grid of `lambda_omega`, each
#' value's error is the sum of the responses' errors at their own
#' `lambda_min` (`cvm_omega`), and the value chosen is the largest whose
#' error is within half a standard error of the smallest, the standard error
#' over the folds of the difference of fold errors from the best
#' (`cvsd_omega`): the folds' common noise cancels in it. `Inf`, the
#' uncoupled fit (`omega` diagonal, the inverse variances of the responses
#' over all the rows, in every fold as in the full-data fit), is the largest
#' of all, so an estimated Omega is chosen only when it predicts better by
#' more than half that standard error.
#'
#' With `two_stage = TRUE` (the default; with `"mse"` or `"mae"`, several
#' responses and `Inf` in the grid) one more member is cross-validated
#' beside the grid: the known-Omega path told a two-stage Omega, read from
#' the uncoupled fit's residuals at each response's `lambda_min` (each
#' response's residuals scaled by `sqrt(n / (n - df_k))`, `df_k` its
#' non-zero coefficients there, then the graphical lasso at 0.1 on the scale
#' of the residual correlation, the diagonal unpenalised). Where p >> n the
#' joint path's Omega comes from residuals that B nearly interpolates, and
#' this member keeps more of what an Omega gains. Each fold is told the
#' two-stage Omega of its own training rows, from its own uncoupled path at
#' the levels the uncoupled curve chose, so that no fold's Omega is read
#' from its held-out rows' residuals; the
#' full-data fit is told the one of all the rows (`two_stage_omega`). In
#' the choice it comes just after `Inf`: it is taken when the uncoupled fit
#' is not within reach of the best and no finite `lambda_omega` beats it by
#' more than half a standard error. Chosen, `lambda_omega_min` is `NA` and
#' `fit` is that known-Omega path, fitted only then. Its folds run once the
#' uncoupled member's are done, beside the other grid values' folds where
#' any are left, on the same plan; they cost about what the uncoupled
#' member's do.
#'
#' A default path with Omega estimated ends by glmnet's rule on the fit's
#' change from level to level, which a slowly converging level can meet
#' while the held-out error still falls: when a response's `lambda_min` is
#' the last level of a path that ended before `lambda_min_ratio`, the CV is
#' run again on the whole default sequence (`nlambda` levels), fitted in
#' full. A `lambda_min` on the last level of a `lambda` given is warned of.
#' A level's penalty on B is `lambda` times the level's `penalty_scale`
#' (see [qm_mvreg()]), which grows down the path as Omega does: the default
#' sequence's ratio is therefore `lambda_min_ratio` divided by the most
#' coupled grid value's `penalty_scale` at the end of its full-data path,
#' so that the penalties reach `lambda_min_ratio` on the fits' own scale.
#'
#' With a grid, the first value's folds (the uncoupled fit's, by default)
#' are fitted first, in full; where every response's curve has risen by
#' more than 2% past its minimum 20 levels past the deepest of those minima,
#' the other values' folds are fitted to that level, and kept so when their
#' curves have risen there likewise (else fitted in full). The levels a
#' stopped fold did not reach are read as `cv.glmnet()` reads them, at the
#' fold's last level, so the curves (`cvm_grid`, and `cvm` when such a value
#' is chosen) are flat beyond it.
#'
#' The jobs (each fold at each grid value, then the chosen value's full-data
#' fit) run as futures through [future.apply::future_lapply()], with `future.seed = TRUE`:
#' sequentially unless the user sets another plan, e.g.
#' `future::plan(future::multisession, workers = 4)` for local processes or a
#' cluster plan for several machines. The folds and the fits do not depend on
#' the plan, so neither do the results. An interrupt (Ctrl-C) of the CV
#' also interrupts the jobs running in worker processes of the same machine,
#' and those yet to start there do not run, so the workers are free at once;
#' a worker on another machine finishes the job it runs. Workers that future
#' starts itself (multisession, or a cluster plan given a number or machine
#' names) are started afresh, the same plan set again, at the next CV after
#' an interrupt and when a worker is lost, and the lost worker's jobs run
#' again; on a cluster of the user's own, a lost worker is reported with
#' what to do (set the plan again, on a new cluster). Progress is reported through
#' progressr: wrap the call in [progressr::with_progress()] or set
#' [progressr::handlers()] to see it.
#'
#' @param x The n x p matrix of predictors, dense or sparse (a
#'   `Matrix::dgCMatrix`, or what `as(x, "CsparseMatrix")` takes), as for
#'   [qm_mvreg()] (the folds' rows are taken with Matrix's `[`), or a
#'   formula (see `data`).
#' @param y The responses: a vector, or an n x K matrix.
#' @param omega The K x K error precision, or `NULL` to estimate it when `y`
#'   has several columns (for a single response it is then 1).
#' @param weights For the formula method, the observation weights (see
#'   [qm_mvreg()]); for the default method give them through `...`.
#' @param ... Further arguments of [qm_mvreg()] (`nlambda`, `alpha`, `weights`,
#'   `penalty_factor`, `standardize`, `thresh`, `offset`, `exclude`, ...), used
#'   for the full-data fit and every fold alike, or glmnet's names of them
#'   and of the arguments below (`type.measure`, `penalty.factor`, ...). A
#'   `lambda` given here sets the sequence; it may be a single level. With
#'   `dfmax` or `pmax`, the full-data fit's path is cut by them and the other
#'   fits and the folds are fitted on its levels.
#'   glmnet's `grouped = TRUE`, `parallel = FALSE` and `family = "gaussian"`
#'   or `"mgaussian"` change nothing, their other values are refused.
#' @param nfolds The number of folds, from 3 to n (n: leave-one-out);
#'   ignored when `foldid` is given.
#' @param foldid `NULL`, or the fold of each observation: n whole numbers
#'   from 1 up, at least 3 distinct ones.
#'   By default the observations are dealt into `nfolds` folds at random.
#'   When a fold has fewer than 3 observations the error is measured by
#'   observation, as cv.glmnet's `grouped = FALSE` (which it enforces then):
#'   `cvm` is the (weighted) mean of the held-out rows' errors and `cvsd`
#'   their standard error, `sqrt(sum(w * (e - cvm)^2) / sum(w) / (n - 1))`.
#' @param type_measure `"mse"` (the default), `"mae"` or `"deviance"`, see
#'   Details.
#' @param lambda_omega With an estimated `omega`, the grid of penalties on
#'   its off-diagonal entries (each one value of [qm_mvreg()]'s
#'   `lambda_omega`, on the scale of the residual correlation); by default
#'   `Inf` (the uncoupled fit: `omega` diagonal, each response's inverse
#'   variance) and six values geometrically from 1 to 0.01. Not used
#'   when `omega` is given.
#' @param keep Whether to keep the prevalidated fits, glmnet's `fit.preval`
#'   (as `fit_preval`; `foldid` is always kept). Matched by its whole name
#'   only.
#' @param two_stage Whether to cross-validate the two-stage Omega beside the
#'   grid of `lambda_omega` (see Details).
#' @return An object of class `qm_cv_mvreg`, a list with
#'   \item{lambda}{The penalties of the full-data fit.}
#'   \item{cvm, cvsd, cvup, cvlo}{The cross-validated error at each penalty,
#'     its standard error, and `cvm + cvsd`, `cvm - cvsd` (at
#'     `lambda_omega_min` when `omega` is estimated).}
#'   \item{nzero}{The full-data fit's `df` at each penalty: the number of
#'     predictors with a non-zero coefficient for any response (as
#'     cv.glmnet's `nzero`).}
#'   \item{name}{The measure, in words.}
#'   \item{fit}{The full-data [qm_mvreg()] fit (at `lambda_omega_min`; for
#'     `Inf`, the fit told `omega = diag(1 / v)`, `v` the responses'
#'     variances).}
#'   \item{lambda_min, lambda_1se}{The chosen penalties, see Details: one per
#'     response when there are several.}
#'   \item{index}{Their positions in `lambda`: a 2 x 1 matrix, or 2 x K with
#'     a column per response when each has its own.}
#'   \item{cvm_response, cvsd_response}{With several responses: each one's
#'     curve, one column each.}
#'   \item{foldid}{The folds used.}
#'   \item{fit_preval}{With `keep = TRUE`: each observation's predictions at
#'     every penalty by the fit without its fold (at `lambda_omega_min`), the
#'     offset included; n x L for one response, n x K x L for several
#'     (glmnet's `fit.preval`, a name `$` answers too).}
#'   \item{lambda_omega, lambda_omega_min}{With an estimated `omega`: the grid
#'     and the chosen value (`NA`: the two-stage Omega).}
#'   \item{two_stage_omega}{With the two-stage member: its full-data Omega.}
#'   \item{cvm_grid, cvsd_grid, nzero_grid}{With an estimated `omega`: `cvm`,
#'     `cvsd` and `nzero` at every grid value, one column each, and the
#'     two-stage member's last (named `"two-stage"`). The choice reads the
#'     folds alone, so only the chosen value's full-data path is fitted, and
#'     the ones whose paths set the sequence while it stays theirs, and the
#'     uncoupled one with the two-stage member: `nzero_grid` is `NA` for the
#'     other values.}
#'   \item{cvm_omega, cvsd_omega}{With an estimated `omega` and `"mse"` or
#'     `"mae"`: each grid value's error with each response at its own
#'     `lambda_min` (and the two-stage member's, last), and the standard
#'     error of its difference from the smallest, see Details.}
#'   \item{type_measure, call}{The measure and the call.}
#' @seealso [qm_mvreg()], and [coef.qm_cv_mvreg()], [predict.qm_cv_mvreg()]
#'   and [plot.qm_cv_mvreg()] for the chosen model.
#' @examples
#' set.seed(1)
#' n <- 60; p <- 8; K <- 2
#' x <- matrix(rnorm(n * p), n, p)
#' B <- matrix(0, p, K); B[1, 1] <- 1.5; B[2, 2] <- -1; B[3, ] <- 0.8
#' y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
#' cv <- qm_cv_mvreg(x, y, nfolds = 5, nlambda = 20, lambda_omega = c(0.2, 0.02))
#' cv
#' plot(cv)
#' coef(cv, s = "lambda_min")
#' predict(cv, x[1:3, ])
#'
#' # The same folds under two local worker processes give the same numbers:
#' \donttest{
#' future::plan(future::multisession, workers = 2)
#' cv2 <- qm_cv_mvreg(x, y, foldid = cv$foldid, nlambda = 20,
#'                    lambda_omega = c(0.2, 0.02))
#' future::plan(future::sequential)
#' identical(cv$cvm, cv2$cvm)
#' }
#'
#' # a formula and a data frame
#' cvf <- qm_cv_mvreg(cbind(mpg, qsec) ~ ., data = mtcars, nfolds = 4, nlambda = 20,
#'                    lambda_omega = 0.1)
#' predict(cvf, mtcars[1:2, ])
#' @importFrom stats coef predict
#' @export
qm_cv_mvreg <- function(x, ...) UseMethod("qm_cv_mvreg")

#' @rdname qm_cv_mvreg
#' @export
qm_cv_mvreg.default <- function(x, y, omega = NULL, ..., nfolds = 10, foldid = NULL,
                                type_measure = c("mse", "mae", "deviance"),
                                lambda_omega = NULL, keep = FALSE, two_stage = TRUE) {
  ecall <- sys.call()
  ecall[[1L]] <- as.name("qm_cv_mvreg")
  call <- match.call()
  call[[1L]] <- as.name("qm_cv_mvreg")
  # glmnet's names given for ours (R/aliases.R): the CV's own set here, the
  # fits' passed on
  own <- setdiff(names(formals(qm_cv_mvreg.default)), "...")
  args <- take_glmnet_names(list(...), "qm_cv_mvreg",
                            union(own, setdiff(names(formals(qm_mvreg.default)), "...")),
                            names(match.call(expand.dots = FALSE))[-1L], ecall)
  list2env(args[intersect(names(args), own)], environment())
  args <- args[setdiff(names(args), own)]
  cv <- cv_setup(x, y, omega, args, nfolds, foldid, type_measure, lambda_omega, keep,
                 two_stage, ecall)
  on.exit(cv_running_done(cv$running), add = TRUE)
  ref <- cv_reference_path(cv)
  ran <- cv_run_folds(cv, ref$fits)
  held <- cv_fold_weights(cv)
  lambda <- cv$settings$lambda
  curves <- cv_curves(ran$errors, held$weight, cv)
  choice <- cv_choose(curves, lambda, held$weight, cv_member_order(cv))
  fits <- cv_full_fits(cv_chosen_fit(cv, ran$fits, choice$g), cv, args)
  cv_warn(cv$warned, ecall)
  out <- cv_object(curves, choice, fits, ran$errors, held$rows, lambda, cv, call)
  cv_warn_overflow(out, !cv$estimated && length(rownames(fits[[choice$g]]$a0)) > 1L, ecall)
  if (!cv$estimated) return(out)
  # the same CV on a sequence of the caller's
  rerun <- function(lambda) {
    do.call(qm_cv_mvreg.default, c(
      list(x = x, y = y, omega = omega), utils::modifyList(args, list(lambda = lambda)),
      list(nfolds = nfolds, foldid = foldid, type_measure = cv$measure,
           lambda_omega = cv$grid, keep = cv$keep, two_stage = two_stage)))
  }
  cv_path_end(out, ref$given, ref$cut,
              list(nlambda = cv$settings$nlambda, ratio = cv$settings$lambda_min_ratio),
              rerun, ecall)
}

# nolint start: object_name_linter. (an S3 method: the generic, a dot, the class)
#' @rdname qm_cv_mvreg
#' @param data,subset,na.action For the formula method (`x` a formula such as
#'   `cbind(y1, y2) ~ .`), as in [qm_mvreg()]'s: the observation weights are
#'   then looked for in `data` first. The full-data fit (`fit`) then predicts
#'   from a data frame.
#' @export
qm_cv_mvreg.formula <- function(x, data = NULL, weights = NULL, subset, na.action, ...) {
  call <- sys.call()
  call[[1L]] <- as.name("qm_cv_mvreg")
  this_call <- match.call()
  this_call[[1L]] <- as.name("qm_cv_mvreg")
  frame <- formula_frame(match.call(expand.dots = FALSE), parent.frame(), call)
  cv <- formula_conditions(qm_cv_mvreg.default(frame$x, frame$y, weights = frame$weights, ...),
                           call)
  cv$call <- this_call
  cv$fit <- formula_fit(cv$fit, frame)
  cv
}
# nolint end

# The fits' warnings, one per kind: messages that differ only in their
# numbers (as the fits' reports of levels that did not converge do) are
# raised once, with the number of fits that gave them.
cv_warn <- function(warnings, call) {
  fits <- rep(seq_along(warnings), lengths(warnings))
  msgs <- unlist(warnings)
  kind <- gsub("[0-9][0-9.e+-]*", "#", msgs)
  for (k in unique(kind)) {
    these <- kind == k
    n_fits <- length(unique(fits[these]))
    warning(simpleWarning(paste0(msgs[these][1L], if (n_fits > 1L)
      sprintf(" (%d of the %d fits warned so)", n_fits, length(warnings))), call))
  }
}
