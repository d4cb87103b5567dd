# The formula methods' shared stages (qm_mvreg.formula, qm_cv_mvreg.formula):
# the model frame, the conditions raised from the method's own call, and the
# fit that predicts through the formula's terms.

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
  if (is.null(y)) {
    stop_call(call, "'x' must be a formula with a response, such as cbind(y1, y2) ~ .")
  }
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
