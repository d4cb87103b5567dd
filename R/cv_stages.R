# The CV's stages, in the order qm_cv_mvreg.default() calls them: the checked
# problem, the reference path, the jobs, the curves, the choice, the object.
# The stages share one environment (cv_setup()), whose scheduler state
# (`running`, `warned`) the jobs' runs update.

# The CV's problem: every argument checked once, the folds drawn, the grid of
# lambda_omega, the measure's weights, the progress bar and the directory of
# the running jobs (cv_running()).
cv_setup <- function(x, y, omega, args, nfolds, foldid, type_measure, lambda_omega, keep,
                     two_stage, call) {
  type_measure <- cv_check_measure(type_measure, call)
  keep <- check_flag(keep, "keep", call)
  two_stage <- check_flag(two_stage, "two_stage", call)
  # every argument of the fits checked once, here, by qm_mvreg()'s own checks
  # (quoted: the values, and the call among them, are not to be evaluated)
  settings <- do.call(mvreg_settings, c(list(x = x, y = y, omega = omega), args,
                                        list(.call = call)), quote = TRUE)
  cv <- new.env(parent = emptyenv())
  cv$x <- settings$x
  cv$y <- settings$y
  # the jobs get the data once, apart from the settings
  settings$x <- settings$y <- NULL
  cv$n <- nrow(cv$y)
  cv$foldid <- cv_folds(cv$n, nfolds, foldid, call)
  cv_check_folds(cv$y, cv$foldid, settings$intercept, call)
  # folds of fewer than 3 observations (leave-one-out among them) are
  # measured by observation, as cv.glmnet's grouped = FALSE: each held-out
  # row's error is one term of the mean and of its standard error
  settings$by_row <- any(table(cv$foldid) < cv_min_fold)
  settings$keep_preval <- keep
  cv$estimated <- settings$estimate
  lambda_omega <- check_lambda_omega(lambda_omega, cv$estimated, call, grid = TRUE)
  if (cv$estimated && is.null(lambda_omega)) lambda_omega <- cv_lambda_omega()
  cv$grid <- if (cv$estimated) lambda_omega else NA_real_
  cv_check_fold_weights(settings$weights, cv$foldid, settings$by_row, call)
  if (cv$estimated) settings$uncoupled_omega <- cv_uncoupled_omega(cv$y, settings$weights)
  cv$weights <- cv_response_weights(cv$y, type_measure, settings$weights)
  cv$settings <- settings
  cv$measure <- type_measure
  cv$keep <- keep
  cv$G <- length(cv$grid)
  cv$folds <- sort(unique(cv$foldid))
  cv$nf <- length(cv$folds)
  cv$call <- call
  # the two-stage member (R/cv_two_stage.R), its folds told their Omegas
  cv$two_stage <- cv_has_two_stage(two_stage, cv$estimated, ncol(cv$y), type_measure, cv$grid)
  # every fold at every grid value, the full-data fit that sets the
  # sequence and the chosen value's (cv_chosen_fit()), one step each; and
  # the two-stage member's folds and the uncoupled full-data fit it reads
  cv$progress <- progressr::progressor(steps = cv$G * cv$nf + 1L +
                                         (cv$G > 1L && cv_sets_sequence(settings)) +
                                         cv$two_stage * (cv$nf + 1L))
  cv$warned <- list()
  # Jobs running in other processes of this machine leave their process ids
  # in `running`, so that an interrupt here interrupts them too.
  cv$running <- cv_running()
  cv
}

# Whether dfmax or pmax cut the path that sets the sequence, whose levels
# every other fit then has.
cv_path_is_cut <- function(settings) !is.null(settings$dfmax) || !is.null(settings$pmax)

# Whether a full-data fit sets the sequence of penalties: none was given, or
# the path that sets it is cut.
cv_sets_sequence <- function(settings) is.null(settings[["lambda"]]) || cv_path_is_cut(settings)

# One sequence of penalties for every curve and every fold, so that all are
# measured at the same levels: the one given, or else that of the grid value
# whose default path starts highest. A path of one level tells where each
# starts; that value's full-data fit runs first, here, and sets the sequence
# in cv$settings. The full-data fits made (`fits`, NULL for the others),
# whether lambda was given and whether dfmax or pmax cut the path.
cv_reference_path <- function(cv) {
  settings <- cv$settings
  G <- cv$G
  fits <- vector("list", G)
  lambda <- settings[["lambda"]]
  given <- !is.null(lambda)
  cut <- cv_path_is_cut(settings)
  if (!given || cut) {
    top <- 1L
    if (G > 1L && is.null(lambda)) {
      one <- settings
      one$nlambda <- 1L
      first <- vapply(seq_len(G), function(g) {
        fit <- tryCatch(suppressWarnings({
          full <- cv_fold_data(0L, NULL, cv$x, cv$y, cv$foldid, one, cv$running)
          cv_member_fit(cv$x, cv$y, one, cv$grid[g], dense = TRUE, prepared = full$prepared)
        }), error = function(e) stop_call(cv$call, "%s", conditionMessage(e)))
        fit$lambda[1L]
      }, 0)
      top <- which.max(first)
    }
    fits[top] <- cv_run(cv, list(list(g = top, fold = 0L)))
    settings$lambda <- fits[[top]]$lambda
    settings$dfmax <- settings$pmax <- NULL
    cv$settings <- settings
    if (!given && !cut && cv$estimated) fits <- cv_reach_ratio(cv, fits, top)
  }
  list(fits = fits, given = given, cut = cut)
}

# With Omega estimated a level's penalty on B is lambda times its
# penalty_scale, the growth of Omega's determinant since the start's, so a
# default sequence ends at lambda_min_ratio times its first level on the
# fits' own scale only where that scale stays 1. The most coupled grid
# value's full-data fit tells the scale s at the sequence's last level: when
# it fits every level and s > 1, the sequence's ratio becomes
# lambda_min_ratio / s (nlambda levels still), and the full-data fits made
# so far are dropped. Returns the full-data fits.
cv_reach_ratio <- function(cv, fits, top) {
  settings <- cv$settings
  finite <- which(is.finite(cv$grid))
  if (length(finite) == 0L) return(fits)
  g <- finite[which.min(cv$grid[finite])]
  if (g != top) fits[g] <- cv_run(cv, list(list(g = g, fold = 0L)))
  L <- length(settings$lambda)
  s <- fits[[g]]$penalty_scale
  if (L < settings$nlambda || length(s) < L || !(s[L] > 1)) return(fits)
  settings$lambda <- geometric_levels(settings$lambda[1L], settings$lambda_min_ratio / s[L],
                                      settings$nlambda)
  cv$settings <- settings
  # the fits made are of the old sequence: the chosen value's is made on the
  # new one (cv_chosen_fit()), and the uncoupled one where the two-stage
  # member needs it
  vector("list", length(fits))
}

# Every fold at every grid value, each a job of its own, so that the
# workers' shares of the work can come out even (deal_jobs()): the folds'
# errors, fold by fold and grid value by grid value within a fold, and the
# full-data fits `fits` (of cv_reference_path()). With a grid, the first
# value's folds run first and tell how deep the others' need to go
# (cv_fold_levels()). The two-stage member's folds (R/cv_two_stage.R) run
# in the first run after the uncoupled member's, beside the other values'
# folds where any are left, so that no run waits for another without need.
# The choice reads the folds alone; of the other full-data fits only the
# chosen value's is made (cv_chosen_fit()). Returns the fits and the
# errors, the member's appended (cv_two_stage_add()).
cv_run_folds <- function(cv, fits) {
  G <- cv$G
  folds <- seq_len(cv$nf)
  job <- function(f, g, levels = NULL) {
    # the uncoupled folds keep their coefficients for the two-stage member
    list(g = g, fold = cv$folds[f], cost = cv_cost(cv$grid[g], TRUE), levels = levels,
         two_stage = cv$two_stage && is.infinite(cv$grid[g]))
  }
  jobs <- function(g, levels = NULL) {
    unlist(lapply(folds, function(f) lapply(g, job, f = f, levels = levels)), recursive = FALSE)
  }
  at <- function(g) rep((folds - 1L) * G, each = length(g)) + g
  weight <- cv_fold_weights(cv)$weight
  out <- vector("list", cv$nf * G)
  # the uncoupled member: its folds are final once they ran in full, at
  # once where it is the first value, else when every run is done
  u <- which(is.infinite(cv$grid))[1L]
  staged <- FALSE
  member <- list()
  # the member's jobs, once (none without the member)
  stage <- function() {
    if (!cv$two_stage || staged) return(NULL)
    staged <<- TRUE
    ts <- cv_two_stage_jobs(cv, fits, u, out[at(u)], weight)
    fits <<- ts$fits
    ts$jobs
  }
  # grid values g's folds (to the given levels), with the member's beside
  # them when `with_member`
  run <- function(g, levels = NULL, with_member = FALSE) {
    these <- jobs(g, levels)
    done <- cv_run(cv, c(these, if (with_member) stage()))
    out[at(g)] <<- done[seq_along(these)]
    member <<- c(member, done[-seq_along(these)])
  }
  if (G == 1L || isTRUE(cv$settings$by_row)) {
    run(seq_len(G))
  } else {
    run(1L)
    m <- cv_fold_levels(out[at(1L)], weight)
    again <- 2:G
    # tried where the first value's own curves have risen there, so that
    # flat curves, which would not stop, cost no fits twice
    if (m < length(cv$settings$lambda) && cv_past_minimum(out[at(1L)], weight, m)) {
      run(again, m, with_member = u %in% 1L)
      # the values whose curves have yet to rise past their minima there are
      # fitted in full
      again <- again[!vapply(again, function(g) cv_past_minimum(out[at(g)], weight, m), NA)]
    }
    if (length(again)) run(again, with_member = u %in% 1L)
  }
  last <- stage()
  if (length(last)) member <- cv_run(cv, last)
  if (!cv$two_stage) return(list(fits = fits, errors = out))
  cv_two_stage_add(cv, fits, out, member)
}

# The full-data fits with the chosen grid value's among them (one step of
# the progress bar, made or not).
cv_chosen_fit <- function(cv, fits, g) {
  if (!is.null(fits[[g]]) && cv$G > 1L) cv$progress(amount = 1)
  cv_full_fit(cv, fits, g)
}

# The full-data fits in the shapes qm_mvreg() gives, with its call on the
# names of their data; the responses kept as given, the offset not taken off.
cv_full_fits <- function(fits, cv, args) {
  arg_names <- c("x", "y", "omega", names(args))
  fit_call <- as.call(c(as.name("qm_mvreg"),
                       stats::setNames(lapply(arg_names, as.name), arg_names)))
  offset <- cv$settings$offset
  kept_y <- if (is.null(offset)) cv$y else cv$y + offset
  for (g in which(!vapply(fits, is.null, NA))) {
    fits[[g]] <- sparse_fit_shapes(fits[[g]], cv$x, kept_y, cv$settings$keep_data)
    fits[[g]]$call <- fit_call
  }
  fits
}

# The folds' weights in the statistics: their sizes, or their sums of the
# observation weights (cv.glmnet's); by observation, each held-out row's own,
# the rows taken fold by fold (`rows`).
cv_fold_weights <- function(cv) {
  w <- cv$settings$weights
  by_fold <- factor(cv$foldid, levels = cv$folds)
  weight <- if (is.null(w)) as.vector(table(by_fold)) else as.vector(tapply(w, by_fold, sum))
  rows <- unlist(lapply(cv$folds, function(f) which(cv$foldid == f)))
  if (cv$settings$by_row) weight <- if (is.null(w)) rep(1, cv$n) else w[rows]
  list(weight = weight, rows = rows)
}

# Each grid value's curve: its mean error and standard error per level;
# `per`, each response's fold averages, K x L x folds (the
# deviance: 1 x L x folds), or by observation its held-out rows' errors,
# K x L x n.
cv_curves <- function(errors, fold_weight, cv) {
  G <- cv$G
  L <- length(cv$settings$lambda)
  cvm <- cvsd <- matrix(NA_real_, L, G)
  per <- vector("list", G)
  for (g in seq_len(G)) {
    per[[g]] <- cv_fold_errors(errors, g, G, cv$nf, length(fold_weight))
    curve <- cv_mean_se(t(colSums(per[[g]])), fold_weight)
    cvm[, g] <- curve$cvm
    cvsd[, g] <- curve$cvsd
  }
  list(cvm = cvm, cvsd = cvsd, per = per)
}

# The smallest error over the whole grid, the largest penalties on ties, and
# the level within one standard error of it; with several responses each
# its own level (R/cv_choice.R).
cv_choose <- function(curves, lambda, fold_weight, grid) {
  cvm <- curves$cvm
  cvsd <- curves$cvsd
  best <- min(cvm, na.rm = TRUE)
  at <- which(cvm <= best, arr.ind = TRUE)
  at <- at[order(-lambda[at[, 1L]], -grid[at[, 2L]]), , drop = FALSE][1L, ]
  gmin <- at[[2L]]
  imin <- at[[1L]]
  i1se <- which(cvm[, gmin] <= cvm[imin, gmin] + cvsd[imin, gmin])[1L]
  own <- dim(curves$per[[1L]])[1L] > 1L
  if (!own) return(list(g = gmin, imin = imin, i1se = i1se, own = FALSE))
  ch <- cv_choose_response(curves$per, fold_weight, grid)
  c(ch, list(own = TRUE))
}

# The CV object, glmnet's cv.glmnet in our names.
cv_object <- function(curves, choice, fits, errors, held_rows, lambda, cv, call) {
  gmin <- choice$g
  imin <- choice$imin
  i1se <- choice$i1se
  own <- choice$own
  cvm <- curves$cvm
  cvsd <- curves$cvsd
  L <- length(lambda)
  # the df of each full-data fit made (NA for the grid values not fitted)
  nzero <- matrix(vapply(fits, function(f) if (is.null(f)) rep(NA_real_, L) else as.numeric(f$df),
                         double(L)), L)
  ynames <- rownames(fits[[gmin]]$a0)
  grid <- cv$grid
  G <- cv$G
  out <- list(lambda = lambda, cvm = cvm[, gmin], cvsd = cvsd[, gmin],
              cvup = cvm[, gmin] + cvsd[, gmin], cvlo = cvm[, gmin] - cvsd[, gmin],
              nzero = as.integer(nzero[, gmin]),
              name = c(mse = "Mean-squared error", mae = "Mean absolute error",
                       deviance = "Gaussian deviance")[[cv$measure]],
              fit = fits[[gmin]], lambda_min = lambda[imin], lambda_1se = lambda[i1se],
              index = matrix(c(imin, i1se), 2L, byrow = TRUE,
                             dimnames = list(c("min", "1se"), if (own) ynames else "Lambda")),
              foldid = cv$foldid, type_measure = cv$measure, call = call)
  if (cv$keep) {
    out$fit_preval <- cv_preval(errors[(seq_len(cv$nf) - 1L) * G + gmin], held_rows, cv$n,
                                length(ynames), L, cv$settings$offset)
  }
  if (own) {
    names(out$lambda_min) <- names(out$lambda_1se) <- ynames
    out$cvm_response <- choice$cvm
    out$cvsd_response <- choice$cvsd
    colnames(out$cvm_response) <- colnames(out$cvsd_response) <- ynames
  }
  if (cv$estimated) {
    names <- list(NULL, cv_member_names(cv))
    out$lambda_omega <- grid
    # NA: the two-stage member, past the grid
    out$lambda_omega_min <- grid[gmin]
    if (G > length(grid)) out$two_stage_omega <- cv$two_stage_omega
    out$cvm_grid <- structure(cvm, dimnames = names)
    out$cvsd_grid <- structure(cvsd, dimnames = names)
    out$nzero_grid <- structure(matrix(as.integer(nzero), L, G), dimnames = names)
    if (own) {
      out$cvm_omega <- choice$err
      out$cvsd_omega <- choice$gap_se
    }
  }
  structure(out, class = "qm_cv_mvreg")
}
