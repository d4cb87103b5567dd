# One job of the CV: a full-data fit, or a fold's held-out errors.

cv_job <- function(job, x, y, settings, weights, grid, foldid, measure, progress,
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
      # dense: made sparse here, by the caller (sparse_fit_shapes())
      cv_member_fit(x, y, settings, grid[job$g], dense = TRUE, omega = job$omega,
                    prepared = cv_fold_data(0L, NULL, x, y, foldid, settings, running)$prepared)
    } else {
      test <- foldid == job$fold
      # the held-out rows' weights in their averages (cv.glmnet's), the
      # others' in the fit
      w <- settings$weights
      wtest <- if (!is.null(w)) w[test] / sum(w[test])
      if (!is.null(w)) settings$weights <- w[!test]
      fold <- cv_fold_data(job$fold, test, x, y, foldid, settings, running)
      xtest <- fold$xtest
      ytest <- fold$ytest
      # every level of settings$lambda, or those of a fold told where to
      # stop (cv_fold_levels()), its errors read at its last level beyond
      levels <- length(settings$lambda)
      if (!is.null(job$levels)) settings$lambda <- settings$lambda[seq_len(job$levels)]
      fit <- tryCatch(cv_member_fit(fold$xtrain, fold$ytrain, settings, grid[job$g], dense = TRUE,
                                    omega = job$omega, prepared = fold$prepared),
                      error = function(e) {
                        stop(sprintf("the fit without fold %d failed: %s",
                                     job$fold, conditionMessage(e)),
                             call. = FALSE)
                      })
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
      # a stopped fold's (measured by fold) read at its last level beyond
      if (!is.null(job$levels)) out <- cv_extend_levels(out, levels)
      # the held-out predictions, for the prevalidated fits (keep = TRUE)
      if (isTRUE(settings$keep_preval)) {
        attr(out, "pred") <- if (is.null(job$levels)) pred
                             else matrix(cv_extend_levels(array(pred, dim(d)), levels), nrow(xtest))
      }
      if (isTRUE(job$two_stage)) attr(out, "two_stage") <- two_stage_fold_coef(fit)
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
    paste0("full-data fit",
           if (is.na(grid[job$g])) "" else sprintf(", lambda_omega = %.3g", grid[job$g]))
  } else {
    paste0(sprintf("fold %d", job$fold),
           if (is.na(grid[job$g])) "" else sprintf(", lambda_omega = %.3g", grid[job$g]))
  })
  list(value = value, warnings = warnings)
}

# A fold's rows (`test` the held-out ones; fold 0, the full data, all
# rows) and their preparation (prepare_data(), every grid member's fit of
# a fold the same: the member's omega and levels are prepare()'s part),
# kept by the process that runs the fold's jobs for the next of them: one
# CV's at a time, known by the directory of its running jobs
# (cv_running()), where x's entries times the folds (`foldid`) are at most
# cv_share_cells. `settings` are the fold's, its training rows' weights
# among them.
cv_shared <- new.env(parent = emptyenv())

cv_fold_data <- function(fold, test, x, y, foldid, settings, running) {
  if (!identical(cv_shared$dir, running$dir)) {
    cv_shared$dir <- running$dir
    cv_shared$folds <- list()
  }
  key <- as.character(fold)
  kept <- cv_shared$folds[[key]]
  if (!is.null(kept)) return(kept)
  out <- if (fold == 0L) {
    list(xtrain = x, ytrain = y)
  } else {
    list(xtrain = rows(x, !test), ytrain = rows(y, !test), xtest = rows(x, test),
         ytest = as.matrix(rows(y, test)))
  }
  out$prepared <- prepare_data(out$xtrain, out$ytrain, settings, dense = TRUE)
  cells <- as.numeric(nrow(x)) * ncol(x)
  if (cells * length(unique(foldid)) <= cv_share_cells) {
    cv_shared$folds[[key]] <- out
  }
  out
}

# Forgets the folds kept (whichever CV's: a CV whose workers failed ran its
# jobs again under a directory of its own, and what is kept is only ever
# time saved).
cv_forget_folds <- function() cv_shared$dir <- cv_shared$folds <- NULL
