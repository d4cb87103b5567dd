# glmnet's `exclude`: predictors left out of the model, their coefficients
# zero at every level, for every response.

# The excluded columns of x (p of them): NULL, or whole numbers in 1..p;
# returned sorted and unique, or NULL for none. At least one column must
# stay.
check_exclude <- function(exclude, p, call) {
  if (is.null(exclude) || length(exclude) == 0L) return(NULL)
  if (!is.numeric(exclude) || anyNA(exclude) || any(exclude != round(exclude)) ||
      any(exclude < 1) || any(exclude > p)) {
    stop_call(call, "'exclude' must be NULL or column numbers of 'x', whole numbers in 1..%d", p)
  }
  exclude <- sort(unique(as.integer(exclude)))
  if (length(exclude) == p) stop_call(call, "'exclude' must leave a column of 'x' in the model")
  exclude
}
