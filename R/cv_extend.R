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
    whom <- if (length(at_end) > 1L) sprintf(" (for %s)", paste(colnames(cv$index)[at_end], collapse = ", "))
            else ""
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
