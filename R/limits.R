# glmnet's lower.limits and upper.limits: bounds on each coefficient, for
# one response or several. The engine's coordinate step moves a coefficient
# to its minimiser within its bounds; as in glmnet, a lower bound is <= 0 and
# an upper >= 0, so that the model without predictors is within them.

# The bounds: each one number, one per column of x (shared by the
# responses) or a p x K matrix; returned as list(lower, upper) of p x K
# matrices, or NULL when none is finite (the path is then the unbounded one).
check_limits <- function(lower, upper, p, K, call) {
  if (identical(lower, -Inf) && identical(upper, Inf)) return(NULL)
  shaped <- function(v, name, sign) {
    ok <- is.numeric(v) && length(v) > 0L && !anyNA(v) &&
      (length(v) == 1L || (is.null(dim(v)) && length(v) == p) ||
         (is.matrix(v) && identical(dim(v), c(p, K))))
    if (!ok || any(sign * v < 0)) {
      stop_call(call, paste0(
        "'%s' must be numbers %s 0 (%s allowed): one, one per column of 'x' (%d) or a %d x %d ",
        "matrix"),
                name, if (sign < 0) "<=" else ">=", if (sign < 0) "-Inf" else "Inf", p, p, K)
    }
    matrix(as.double(v), p, K)
  }
  lower <- shaped(lower, "lower_limits", -1)
  upper <- shaped(upper, "upper_limits", 1)
  if (all(is.infinite(lower)) && all(is.infinite(upper))) return(NULL)
  list(lower = lower, upper = upper)
}

# The bounds in the engine's units, for its kept columns: the engine fits
# the coefficients of x[, j] / unit[j] on the responses in units of
# y_unit[k] (a power of two, or a standard deviation), B[j, k] unit[j] /
# y_unit[k], whose bounds scale alike (a positive factor keeps each bound's
# sign, and Inf stays Inf).
engine_limits <- function(limits, design, y_unit) {
  if (is.null(limits)) return(NULL)
  f <- outer(design$unit, y_unit, "/")[design$keep, , drop = FALSE]
  list(lower = limits$lower[design$keep, , drop = FALSE] * f,
       upper = limits$upper[design$keep, , drop = FALSE] * f)
}
