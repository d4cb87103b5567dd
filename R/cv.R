# Cross-validation of qm_mvreg() fits: the penalty path, and with an
# estimated error precision a small grid of lambda_omega beside it.
#
# Every fit, full-data or fold, is one job of a single future_lapply() call,
# so that the user's future plan decides where the jobs run; the jobs are
# deterministic, and the aggregation runs here, so every plan gives the same
# numbers for the same folds.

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
#' chosen columns, and on held-out data (bench/studies/value4.R) it fitted the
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
#' A default path with Omega estimated ends by glmnet's rule on the fit's
#' change from level to level, which a slowly converging level can meet
#' while the held-out error still falls: when a response's `lambda_min` is
#' the last level of a path that ended before `lambda_min_ratio`, the CV is
#' run again on the whole default sequence (`nlambda` levels), fitted in
#' full. A `lambda_min` on the last level of a `lambda` given is warned of.
#'
#' The jobs (the full-data fits, then each fold at each grid value) run as
#' futures through [future.apply::future_lapply()], with `future.seed = TRUE`:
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
#'     and the chosen value.}
#'   \item{cvm_grid, cvsd_grid, nzero_grid}{With an estimated `omega`: `cvm`,
#'     `cvsd` and `nzero` at every grid value, one column each.}
#'   \item{cvm_omega, cvsd_omega}{With an estimated `omega` and `"mse"` or
#'     `"mae"`: each grid value's error with each response at its own
#'     `lambda_min`, and the standard error of its difference from the
#'     smallest, see Details.}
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
                                lambda_omega = NULL, keep = FALSE) {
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
  type_measure <- cv_check_measure(type_measure, ecall)
  keep <- check_flag(keep, "keep", ecall)
  # every argument of the fits checked once, here, by qm_mvreg()'s own checks
  # (quoted: the values, and the call among them, are not to be evaluated)
  settings <- do.call(mvreg_settings, c(list(x = x, y = y, omega = omega), args,
                                        list(.call = ecall)), quote = TRUE)
  x <- settings$x
  ymat <- settings$y
  # the jobs get the data once, apart from the settings
  settings$x <- settings$y <- NULL
  n <- nrow(ymat)
  foldid <- cv_folds(n, nfolds, foldid, ecall)
  cv_check_folds(ymat, foldid, settings$intercept, ecall)
  # folds of fewer than 3 observations (leave-one-out among them) are
  # measured by observation, as cv.glmnet's grouped = FALSE: each held-out
  # row's error is one term of the mean and of its standard error
  settings$by_row <- any(table(foldid) < cv_min_fold)
  settings$keep_preval <- keep
  estimated <- settings$estimate
  lambda_omega <- check_lambda_omega(lambda_omega, estimated, ecall, grid = TRUE)
  if (estimated && is.null(lambda_omega)) lambda_omega <- cv_lambda_omega()
  grid <- if (estimated) lambda_omega else NA_real_
  cv_check_fold_weights(settings$weights, foldid, settings$by_row, ecall)
  if (estimated) settings$uncoupled_omega <- cv_uncoupled_omega(ymat, settings$weights)
  weights <- cv_response_weights(ymat, type_measure, settings$weights)
  G <- length(grid)
  folds <- sort(unique(foldid))
  nf <- length(folds)

  p <- progressr::progressor(steps = G * (nf + 1L))
  warned <- list()
  # Each job is a plain function of the data handed to it: the futures
  # carry exactly these globals, and nothing is searched for. A single job
  # (nothing beside it to run) runs here, without a future's round trip.
  # Jobs running in other processes of this machine leave their process ids
  # in `running`, so that an interrupt here interrupts them too.
  running <- cv_running()
  on.exit(cv_running_done(running), add = TRUE)
  run <- function(jobs) {
    out <- withCallingHandlers(tryCatch(if (length(jobs) == 1L) {
      list(cv_job(jobs[[1L]], x = x, y = ymat, settings = settings, weights = weights,
                  grid = grid, foldid = foldid, measure = type_measure, progress = p,
                  running = running))
    } else cv_on_workers(function() {
      chunks <- dealt(vapply(jobs, `[[`, 0, "cost"), future::nbrOfWorkers())
      done <- future.apply::future_lapply(seq_along(chunks), cv_chunk, chunks = chunks,
                                          jobs = jobs, x = x, y = ymat,
                                          settings = settings, weights = weights,
                                          grid = grid, foldid = foldid, measure = type_measure,
                                          progress = p, running = running,
                                          future.seed = TRUE, future.globals = FALSE,
                                          future.packages = "Quillmere")
      at <- unlist(lapply(done, `[[`, "at"))
      # every job ran once, whichever worker took it
      stopifnot(identical(sort(at), seq_along(jobs)))
      unlist(lapply(done, `[[`, "value"), recursive = FALSE)[order(at)]
    }, function() {
      cv_interrupt_jobs(running)
      running <<- cv_running()
    }, ecall), error = function(e) stop_call(ecall, "%s", conditionMessage(e))),
    interrupt = function(e) cv_interrupt_jobs(running))
    warned <<- c(warned, lapply(out, `[[`, "warnings"))
    lapply(out, `[[`, "value")
  }

  # One sequence of penalties for every curve and every fold, so that all are
  # measured at the same levels: the one given, or else that of the grid
  # value whose default path starts highest. A path of one level tells where
  # each starts; that value's full-data fit runs first, here, and sets the
  # sequence. Then the other full-data fits and the folds are fitted on it,
  # all at once.
  fits <- vector("list", G)
  others <- seq_len(G)
  lambda <- settings[["lambda"]]
  given <- !is.null(lambda)
  # dfmax and pmax cut the path that sets the sequence, whose levels every
  # other fit then has
  cut <- !is.null(settings$dfmax) || !is.null(settings$pmax)
  if (!given || cut) {
    top <- 1L
    if (G > 1L && is.null(lambda)) {
      one <- settings
      one$nlambda <- 1L
      first <- vapply(seq_len(G), function(g) {
        tryCatch(suppressWarnings(cv_member_fit(x, ymat, one, grid[g], dense = TRUE))$lambda[1L],
                 error = function(e) stop_call(ecall, "%s", conditionMessage(e)))
      }, 0)
      top <- which.max(first)
    }
    fits[top] <- run(list(list(g = top, fold = 0L)))
    lambda <- fits[[top]]$lambda
    settings$lambda <- lambda
    settings$dfmax <- settings$pmax <- NULL
    others <- others[-top]
  }
  # Each fold at each grid value is a job of its own, so that the workers'
  # shares of the work can come out even (dealt()).
  size <- as.vector(table(factor(foldid, levels = folds)))
  # the folds' weights in the statistics: their sizes, or their sums of the
  # observation weights (cv.glmnet's)
  fold_weight <- if (is.null(settings$weights)) size
                 else as.vector(tapply(settings$weights, factor(foldid, levels = folds), sum))
  # by observation: the held-out rows fold by fold, each its own weight
  held_rows <- unlist(lapply(folds, function(f) which(foldid == f)))
  if (settings$by_row) {
    fold_weight <- if (is.null(settings$weights)) rep(1, n) else settings$weights[held_rows]
  }
  jobs <- c(lapply(others, function(g) list(g = g, fold = 0L, cost = cv_cost(grid[g], FALSE))),
            unlist(lapply(seq_len(nf), function(f) lapply(seq_len(G), function(g) {
              list(g = g, fold = folds[f], cost = cv_cost(grid[g], TRUE))
            })), recursive = FALSE))
  done <- run(jobs)
  fits[others] <- done[seq_along(others)]
  errors <- done[length(others) + seq_len(nf * G)]
  lambda <- fits[[1L]]$lambda
  cv_warn(warned, ecall)
  # the full fits' call, as qm_mvreg() called on the names of their data
  arg_names <- c("x", "y", "omega", names(args))
  fit_call <- as.call(c(as.name("qm_mvreg"), stats::setNames(lapply(arg_names, as.name), arg_names)))
  # the responses kept as given, the offset not taken off
  kept_y <- if (is.null(settings$offset)) ymat else ymat + settings$offset
  for (g in seq_len(G)) {
    fits[[g]] <- fit_shapes(fits[[g]], x, kept_y, settings$keep_data)
    fits[[g]]$call <- fit_call
  }

  L <- length(lambda)
  cvm <- cvsd <- nzero <- matrix(NA_real_, L, G)
  per <- vector("list", G)
  for (g in seq_len(G)) {
    # each response's fold averages, K x L x folds (the deviance: 1 x L x
    # folds), or by observation its held-out rows' errors, K x L x n
    e <- lapply(seq_len(nf), function(f) errors[[(f - 1L) * G + g]])
    per[[g]] <- array(unlist(e), c(dim(e[[1L]])[1L], L, length(fold_weight)))
    curve <- cv_mean_se(t(colSums(per[[g]])), fold_weight)
    cvm[, g] <- curve$cvm
    cvsd[, g] <- curve$cvsd
    nzero[, g] <- fits[[g]]$df
  }

  # The smallest error over the whole grid, the largest penalties on ties.
  best <- min(cvm, na.rm = TRUE)
  at <- which(cvm <= best, arr.ind = TRUE)
  at <- at[order(-lambda[at[, 1L]], -grid[at[, 2L]]), , drop = FALSE][1L, ]
  gmin <- at[[2L]]
  imin <- at[[1L]]
  i1se <- which(cvm[, gmin] <= cvm[imin, gmin] + cvsd[imin, gmin])[1L]
  # several responses: each its own level (R/cv_choice.R)
  own <- dim(per[[1L]])[1L] > 1L
  ynames <- rownames(fits[[1L]]$a0)
  if (own) {
    ch <- cv_choose_response(per, fold_weight, grid)
    gmin <- ch$g
    imin <- ch$imin
    i1se <- ch$i1se
  }

  out <- list(lambda = lambda, cvm = cvm[, gmin], cvsd = cvsd[, gmin],
              cvup = cvm[, gmin] + cvsd[, gmin], cvlo = cvm[, gmin] - cvsd[, gmin],
              nzero = as.integer(nzero[, gmin]),
              name = c(mse = "Mean-squared error", mae = "Mean absolute error",
                       deviance = "Gaussian deviance")[[type_measure]],
              fit = fits[[gmin]], lambda_min = lambda[imin], lambda_1se = lambda[i1se],
              index = matrix(c(imin, i1se), 2L, byrow = TRUE,
                             dimnames = list(c("min", "1se"), if (own) ynames else "Lambda")),
              foldid = foldid, type_measure = type_measure, call = call)
  if (keep) {
    out$fit_preval <- cv_preval(errors[(seq_len(nf) - 1L) * G + gmin], held_rows, n,
                                length(ynames), L, settings$offset)
  }
  if (own) {
    names(out$lambda_min) <- names(out$lambda_1se) <- ynames
    out$cvm_response <- ch$cvm
    out$cvsd_response <- ch$cvsd
    colnames(out$cvm_response) <- colnames(out$cvsd_response) <- ynames
  }
  if (estimated) {
    names <- list(NULL, format(grid, digits = 4L))
    out$lambda_omega <- grid
    out$lambda_omega_min <- grid[gmin]
    out$cvm_grid <- structure(cvm, dimnames = names)
    out$cvsd_grid <- structure(cvsd, dimnames = names)
    out$nzero_grid <- structure(matrix(as.integer(nzero), L, G), dimnames = names)
    if (own) {
      out$cvm_omega <- ch$err
      out$cvsd_omega <- ch$gap_se
    }
  }
  cv_warn_overflow(out, !estimated && length(ynames) > 1L, ecall)
  if (!estimated) return(structure(out, class = "qm_cv_mvreg"))
  cv_path_end(structure(out, class = "qm_cv_mvreg"), given, cut,
              list(nlambda = settings$nlambda, ratio = settings$lambda_min_ratio),
              function(lambda) do.call(qm_cv_mvreg.default, c(
                list(x = x, y = y, omega = omega), utils::modifyList(args, list(lambda = lambda)),
                list(nfolds = nfolds, foldid = foldid, type_measure = type_measure,
                     lambda_omega = grid, keep = keep))), ecall)
}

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

# The jobs dealt into one chunk per worker, each chunk a future: the
# costliest job first, each to the worker with the least work so far (the
# first such on ties); each chunk's jobs costliest first. A chunk is the
# jobs' positions alone, the jobs go once with the data: future sends each
# global in a round trip of its own, and a message of a few kilobytes from
# this process waits about 40 ms for the worker's acknowledgement (Nagle's
# algorithm, unless the calling side's sockets were opened with
# options(socketOptions = "no-delay")). Chunks holding their jobs, 14 KB
# each, started each worker 50 ms after the one before (bench/studies/cv_jobs.R).
# More chunks than workers would even out what the costs misjudge, but
# each further future a worker ran took 0.05-0.1 s more; the workers of
# this machine even it out among themselves instead (cv_run_chunk()).
dealt <- function(cost, workers) {
  w <- max(1L, min(length(cost), workers))
  load <- numeric(w)
  worker <- integer(length(cost))
  by_cost <- order(-cost, seq_along(cost))
  for (i in by_cost) {
    k <- which.min(load)
    worker[i] <- k
    load[k] <- load[k] + cost[i]
  }
  unname(split(by_cost, factor(worker[by_cost], levels = seq_len(w))))
}

# The relative cost of a job at a grid value, to deal the jobs out
# (R/constants.R has the model's measured coefficients).
cv_cost <- function(lambda_omega, fold) {
  fit <- if (is.na(lambda_omega) || is.infinite(lambda_omega)) 1 else {
    cv_cost_joint + cv_cost_decade * max(0, -log10(lambda_omega))
  }
  fit + if (fold) cv_cost_fold else 0
}

# One worker's chunk k of the chunks: the positions of the jobs it ran and
# their values. (future_lapply() walks the code of the function it is
# given, each call: cv_chunk() is kept small for that.)
cv_chunk <- function(k, chunks, jobs, ...) cv_run_chunk(k, chunks, jobs, ...)

# A chunk runs its own jobs, costliest first. On the machine of the calling
# process the jobs are claimed, each by creating its directory (which
# succeeds once), and a worker done with its own jobs takes the cheapest
# job left of the chunk with the most work left among those running on
# this machine: costs misjudged or a worker slowed by other work even out.
# Another machine's worker runs its chunk as dealt, and no job of its chunk
# is claimed by another.
cv_run_chunk <- function(k, chunks, jobs, running, ...) {
  run <- function(i) cv_run_job(jobs[[i]], running = running, ...)
  claims <- file.path(running$dir, "claims")
  # the chunk's mark says that it shares its jobs; where it cannot be made
  # (another machine's file system) the chunk runs as dealt
  mark <- file.path(claims, paste0("chunk-", k))
  if (length(chunks) == 1L || !identical(Sys.info()[["nodename"]], running$node) ||
      !(dir.create(mark, showWarnings = FALSE) || dir.exists(mark))) {
    return(list(at = chunks[[k]], value = lapply(chunks[[k]], run)))
  }
  claim <- function(i) dir.create(file.path(claims, i), showWarnings = FALSE)
  at <- integer()
  value <- list()
  take <- function(i) {
    at[length(at) + 1L] <<- i
    value[[length(value) + 1L]] <<- run(i)
  }
  for (i in chunks[[k]]) if (claim(i)) take(i)
  cost <- vapply(jobs, `[[`, 0, "cost")
  repeat {
    here <- setdiff(which(dir.exists(file.path(claims, paste0("chunk-", seq_along(chunks))))), k)
    left <- lapply(chunks[here], function(c) c[!dir.exists(file.path(claims, c))])
    if (!length(unlist(left))) break
    from <- left[[which.max(vapply(left, function(c) sum(cost[c]), 0))]]
    i <- from[length(from)]
    if (claim(i)) take(i)
  }
  list(at = at, value = value)
}

# One job: the full-data fit (fold 0) at grid value g, or the fold's
# held-out errors at grid value g, one average per penalty.
# Warnings are collected and returned, so that the caller raises each only
# once.
cv_job <- function(job, ...) cv_run_job(job, ...)

cv_run_job <- function(job, x, y, settings, weights, grid, foldid, measure, progress,
                       running) {
  warnings <- character()
  away <- Sys.getpid() != running$pid
  value <- withCallingHandlers({
    if (away && identical(Sys.info()[["nodename"]], running$node) && dir.exists(running$dir)) {
      mark <- file.path(running$dir, sprintf("%s-%d", running$node, Sys.getpid()))
      if (file.create(mark)) on.exit(unlink(mark))
      # a job that starts after the CV was interrupted does not run
      if (file.exists(file.path(running$dir, "interrupted"))) stop("interrupted", call. = FALSE)
    }
    if (job$fold == 0L) {
      # dense: made sparse here, by the caller (fit_shapes())
      cv_member_fit(x, y, settings, grid[job$g], dense = TRUE)
    } else {
      test <- foldid == job$fold
      xtrain <- rows(x, !test)
      ytrain <- rows(y, !test)
      xtest <- rows(x, test)
      ytest <- as.matrix(rows(y, test))
      # the held-out rows' weights in their averages (cv.glmnet's), the
      # others' in the fit
      w <- settings$weights
      wtest <- if (!is.null(w)) w[test] / sum(w[test])
      if (!is.null(w)) settings$weights <- w[!test]
      fit <- tryCatch(cv_member_fit(xtrain, ytrain, settings, grid[job$g], dense = TRUE),
                      error = function(e) stop(sprintf("the fit without fold %d failed: %s",
                                                       job$fold, conditionMessage(e)),
                                               call. = FALSE))
      # the fold fit has every level of settings$lambda: its predictions there
      # in one product with its dense coefficients (p x K x L), which no
      # fit object is made of (a dense x by the library's kernel, several
      # times R's reference product at these shapes)
      L <- length(fit$lambda)
      b <- matrix(fit$beta, ncol(xtest), ncol(ytest) * L)
      pred <- (if (isS4(xtest)) as.matrix(xtest %*% b) else qm_xy(xtest, b)) +
        rep(as.vector(fit$a0), each = nrow(xtest))
      d <- array(pred, c(dim(ytest), L)) - as.vector(ytest)
      # each response's average (K x L), the deviance one row for all
      held <- function(d, wt) {
        if (measure == "deviance") matrix(cv_deviance(d, fit$omega, wt), 1L)
        else matrix(cv_average(if (measure == "mse") d^2 else abs(d), wt), dim(d)[2L]) * weights
      }
      # by observation: each held-out row's own, K x L x rows
      out <- if (!isTRUE(settings$by_row)) held(d, wtest)
             else vapply(seq_len(nrow(ytest)), function(i) held(d[i, , , drop = FALSE], NULL),
                         matrix(0, if (measure == "deviance") 1L else ncol(ytest), L))
      # the held-out predictions, for the prevalidated fits (keep = TRUE)
      if (isTRUE(settings$keep_preval)) attr(out, "pred") <- pred
      out
    }
  }, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  }, interrupt = function(e) {
    # a worker's job interrupted from the calling process ends as an error,
    # and the worker is free for the next job
    if (away) stop("interrupted", call. = FALSE)
  })
  progress(if (job$fold == 0L) {
    paste0("full-data fit", if (is.na(grid[job$g])) "" else sprintf(", lambda_omega = %.3g", grid[job$g]))
  } else {
    paste0(sprintf("fold %d", job$fold),
           if (is.na(grid[job$g])) "" else sprintf(", lambda_omega = %.3g", grid[job$g]))
  })
  list(value = value, warnings = warnings)
}

# Where the jobs of one CV that run in other processes of this machine say
# that they run: a file named after the machine and the process id, there
# while the job runs; and, in claims/, the jobs taken and the chunks that
# share them (cv_run_chunk()).
cv_running <- function() {
  dir <- tempfile("cv-jobs")
  dir.create(file.path(dir, "claims"), recursive = TRUE)
  list(dir = dir, node = Sys.info()[["nodename"]], pid = Sys.getpid())
}

# An interrupt of the CV marks it interrupted, so that jobs yet to start on
# this machine do not run, then interrupts those running (workers of another
# machine finish the job they run). The mark is written before the running
# jobs are read: a job not read yet reads it when it starts.
cv_interrupt_jobs <- function(running) {
  file.create(file.path(running$dir, "interrupted"))
  for (f in setdiff(list.files(running$dir), "interrupted")) {
    pid <- suppressWarnings(as.integer(sub(".*-", "", f)))
    if (!is.na(pid) && identical(sub("-[0-9]+$", "", f), running$node)) tools::pskill(pid, tools::SIGINT)
  }
}

# The directory goes when the CV ends, but for an interrupted one: its jobs
# that have yet to start read it (R removes it with the session's temporary
# files).
cv_running_done <- function(running) {
  if (!file.exists(file.path(running$dir, "interrupted"))) unlink(running$dir, recursive = TRUE)
}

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

rows <- function(a, i) if (is.null(dim(a))) a[i] else a[i, , drop = FALSE]

# ---- Arguments ---------------------------------------------------------------

cv_check_measure <- function(type_measure, call) {
  choices <- c("mse", "mae", "deviance")
  if (identical(type_measure, choices)) return("mse")
  if (!is.character(type_measure) || length(type_measure) != 1L ||
      !type_measure %in% choices) {
    stop_call(call, "'type_measure' must be \"mse\", \"mae\" or \"deviance\"")
  }
  type_measure
}

# Each fold's held-out rows, and the others, need weights with a positive
# sum (for their average, and for the fit).
cv_check_fold_weights <- function(w, foldid, by_row, call) {
  if (is.null(w)) return(invisible())
  for (k in sort(unique(foldid))) {
    if (!by_row && !(sum(w[foldid == k]) > 0) || !(sum(w[foldid != k]) > 0)) {
      stop_call(call, "'weights' must have a positive sum in each fold and outside it: fold %d has not", k)
    }
  }
}

# Each fold's fit on the other folds' rows needs responses that are not
# constant there (qm_mvreg()'s rule for y, on those rows).
cv_check_folds <- function(y, foldid, intercept, call) {
  for (k in sort(unique(foldid))) {
    problem <- response_problem(rows(y, foldid != k), intercept)
    if (!is.null(problem)) stop_call(call, "the fit without fold %d failed: %s", k, problem)
  }
}

cv_folds <- function(n, nfolds, foldid, call) {
  if (is.null(foldid)) {
    if (!is_count(nfolds) || nfolds < 3 || nfolds > n) {
      stop_call(call, "'nfolds' must be a whole number from 3 to the %d observations (nfolds = %d: leave-one-out)",
                n, n)
    }
    return(sample(rep_len(seq_len(nfolds), n)))
  }
  if (!is.numeric(foldid) || length(foldid) != n || !all(is.finite(foldid)) ||
      any(foldid < 1) || any(foldid != round(foldid))) {
    stop_call(call, "'foldid' must hold a whole number >= 1 for each of the %d observations", n)
  }
  counts <- table(foldid)
  if (length(counts) < 3L) {
    stop_call(call, "'foldid' must have at least 3 folds, not %d", length(counts))
  }
  as.integer(foldid)
}

# glmnet's fit.preval: each row's predictions by the fit without its fold,
# n x L for one response, n x K x L for several, from the fold jobs' held-out
# predictions (their rows held_rows, fold by fold), the offset added back.
cv_preval <- function(jobs, held_rows, n, K, L, offset) {
  pred <- do.call(rbind, lapply(jobs, attr, "pred"))
  out <- array(0, c(n, K, L))
  out[held_rows, , ] <- pred
  if (!is.null(offset)) out <- out + as.vector(offset)
  if (K == 1L) matrix(out, n, L) else out
}
