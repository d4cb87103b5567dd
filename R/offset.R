# glmnet's offset: a known part of each response's linear predictor, taken
# off the responses before the fit and added to its predictions (as
# `newoffset`). For the Gaussian model the fit with an offset is the fit of
# y - offset.

# An offset for the n x K responses: NULL, a vector of n numbers (one
# response), or an n x K matrix; returned as the n x K matrix.
check_offset <- function(offset, name, n, K, call) {
  if (is.null(offset)) return(NULL)
  if (is.data.frame(offset)) offset <- as.matrix(offset)
  ok <- is.numeric(offset) && all(is.finite(offset)) &&
    (if (is.matrix(offset)) identical(dim(offset), c(n, K)) else K == 1L && length(offset) == n)
  if (!ok) {
    stop_call(call, "'%s' must be NULL or finite numbers: %s", name,
              if (K == 1L) sprintf("one per row (%d), a vector or a %d x 1 matrix", n, n)
              else sprintf("a %d x %d matrix, one column per response", n, K))
  }
  matrix(as.double(offset), n, K)
}

# Predictions (link_at()'s shapes: n x S for one response, n x K x S for
# several) plus the offset of their rows; a fit without an offset takes none.
add_offset <- function(object, pred, newoffset, call) {
  if (!isTRUE(object$offset)) {
    if (!is.null(newoffset)) stop_call(call, "'newoffset' applies only to a fit with an 'offset'")
    return(pred)
  }
  if (is.null(newoffset)) {
    stop_call(call, paste0(
      "'newoffset' is needed: the fit has an 'offset', and its predictions add the offset of the ",
      "new rows"))
  }
  d <- dim(pred)
  K <- if (length(d) == 3L) d[2L] else 1L
  o <- check_offset(newoffset, "newoffset", d[1L], K, call)
  # the n x K offset recycled over the penalties
  pred + as.vector(o)
}
