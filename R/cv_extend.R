# The end of the cross-validated path with Omega estimated. A default path ends by glmnet's rule
# on the fit's change from level to level, read by the engine only from
# levels whose coordinate steps resolve that change (on nearly collinear
# predictors a level's steps can stall while the held-out error still
# falls). Should a response's lambda_min still sit on the last level of a
# default path that stopped short of lambda_min_ratio, the CV runs again on
# the whole default sequence, fitted in full; a lambda_min on the last level
# of a sequence the user gave is warned of, as the error may fall further
# below it.

# cv: the CV's result; given: whether the user gave the sequence; cut:
# whether dfmax or pmax cut it; levels:
# list(nlambda, ratio) of the default sequence; rerun(lambda): the CV on
# that sequence.
cv_path_end <- function(cv, given, cut, levels, rerun, call) {
  L <- length(cv$lambda)
  at_end <- cv$index["min", ] == L
  if (!any(at_end)) return(cv)
  if (given) {
    whom <- if (length(at_end) > 1L) {
      sprintf(" (for %s)", paste(colnames(cv$index)[at_end], collapse = ", "))
    } else {
      ""
    }
    warning(structure(class = c("qm_lambda_end", "warning", "condition"), list(
      message = sprintf(paste0(
        "lambda_min is the smallest 'lambda' given%s: the cross-validated error may fall ",
        "further below it; give 'lambda' smaller values too"), whom), call = call)))
    return(cv)
  }
  # a path cut by dfmax or pmax ends where the user asked
  if (cut || L >= levels$nlambda) return(cv)
  # the whole default sequence is the path's own: its end is not warned of
  out <- withCallingHandlers(rerun(geometric_levels(cv$lambda[1L], levels$ratio, levels$nlambda)),
                             qm_lambda_end = function(w) invokeRestart("muffleWarning"))
  out$call <- cv$call
  out
}

# The folds' paths past the minimum. The uncoupled member's folds (the grid's
# first value, the cheapest fits) run in full first; each response's
# minimum on its curve tells how deep the others' folds need to go: their
# paths are fitted to cv_stop_margin levels past the deepest of those
# minima, when its own curves have risen there as below. A grid value whose
# curve for every response has then risen by more than cv_stop_rise past
# its minimum keeps its folds so stopped; the others' folds are fitted in
# full. The levels a fold did not reach are
# read as cv.glmnet reads them, at the fold's last level (its predictions
# there), so that the curves stay whole and their minima where the folds
# put them.

# Each response's curve (K x L) from one grid value's fold errors `errors`
# (each K x L, in the folds' order) and the folds' weights.
cv_response_curves <- function(errors, fold_weight) {
  K <- nrow(errors[[1L]])
  L <- ncol(errors[[1L]])
  # (one call for all: the statistics are column by column, column
  # (l - 1) K + k response k's at level l)
  matrix(cv_mean_se(t(matrix(unlist(errors), K * L)), fold_weight)$cvm, K, L)
}

# The levels the folds of the other grid values are fitted to, from the
# first value's fold errors; L (no stop) when that leaves too little, or
# when an error is beyond double's range.
cv_fold_levels <- function(errors, fold_weight) {
  curves <- cv_response_curves(errors, fold_weight)
  if (!all(is.finite(curves))) return(ncol(curves))
  min(ncol(curves), max(apply(curves, 1L, which.min)) + cv_stop_margin)
}

# Whether a grid value's folds, fitted to level m, stop there: every
# response's curve has its minimum before m and has risen past it by more
# than cv_stop_rise of it at m.
cv_past_minimum <- function(errors, fold_weight, m) {
  e <- cv_response_curves(errors, fold_weight)[, seq_len(m), drop = FALSE]
  if (!all(is.finite(e))) return(FALSE)
  low <- apply(e, 1L, min)
  all(apply(e, 1L, which.min) < m & e[, m] > (1 + cv_stop_rise) * low)
}

# A fold's errors (or predictions) at the m levels its path reached, the
# levels last in a, read at its last level up to level L.
cv_extend_levels <- function(a, L) {
  d <- dim(a)
  m <- d[length(d)]
  if (m == L) return(a)
  keep <- d[-length(d)]
  array(matrix(a, prod(keep))[, c(seq_len(m), rep(m, L - m))], c(keep, L))
}
