# Argument checks of the R functions.
#
# A matrix wrapper first runs one cheap test that the common call (double
# matrices that conform) passes; only when it fails do these helpers find out
# what is wrong. Every message names the wrapper's own arguments and every
# error is raised from the wrapper's call, as base R's are.

operand_types <- c("double", "integer", "logical", "complex", "raw")

stop_call <- function(call, fmt, ...) {
  stop(simpleError(sprintf(fmt, ...), call))
}

describe_shape <- function(x) {
  d <- dim(x)
  if (is.null(d)) sprintf("a vector of length %d", length(x))
  else sprintf("an array of dim %s", paste(d, collapse = " x "))
}

# Stops unless every named argument is a matrix of a type that the library
# takes in; the arguments are judged in order, each by its type first.
check_operands <- function(...) {
  args <- list(...)
  call <- sys.call(-1L)
  for (name in names(args)) {
    x <- args[[name]]
    if (!typeof(x) %in% operand_types) {
      stop_call(call, "'%s' must be a numeric matrix, not of type %s", name, typeof(x))
    }
    if (length(dim(x)) != 2L) {
      stop_call(call, "'%s' must be a matrix, not %s", name, describe_shape(x))
    }
  }
}

stop_nonconformable <- function(a, na, b, nb) {
  stop_call(sys.call(-1L), "non-conformable arguments: %s = %d but %s = %d", a, na, b, nb)
}

stop_not_square <- function(name, d) {
  stop_call(sys.call(-1L), "'%s' must be square: nrow(%s) = %d but ncol(%s) = %d",
            name, name, d[1L], name, d[2L])
}

# ---- Arguments of the solver -------------------------------------------------

is_count <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 &&
    x <= .Machine$integer.max && x == round(x)
}

# A finite numeric matrix, returned with double storage.
check_data_matrix <- function(x, name, call) {
  if (!is.numeric(x) || !is.matrix(x)) {
    stop_call(call, "'%s' must be a numeric matrix", name)
  }
  if (!all(is.finite(x))) {
    stop_call(call, "'%s' must hold finite numbers only", name)
  }
  storage.mode(x) <- "double"
  x
}

# One of the two factors of the quadratic term: square, symmetric up to
# rounding and with positive diagonal entries.
check_factor <- function(x, name, call) {
  x <- check_data_matrix(x, name, call)
  d <- dim(x)
  if (d[1L] != d[2L]) stop_call(call, "'%s' must be square: it is %d x %d", name, d[1L], d[2L])
  if (d[1L] == 0L) stop_call(call, "'%s' must have at least one row", name)
  if (!isSymmetric(unname(x))) stop_call(call, "'%s' must be symmetric", name)
  if (!all(diag(x) > 0)) stop_call(call, "'%s' must have positive diagonal entries", name)
  x
}

# Penalty weights: a finite number >= 0, or a p x K matrix of them, returned
# as the p x K matrix.
check_weights <- function(x, name, p, K, call) {
  ok_values <- is.numeric(x) && length(x) > 0L && all(is.finite(x)) && all(x >= 0)
  if (ok_values && length(x) == 1L && is.null(dim(x))) {
    return(matrix(as.double(x), p, K))
  }
  if (ok_values && is.matrix(x) && identical(dim(x), c(p, K))) {
    storage.mode(x) <- "double"
    return(unname(x))
  }
  stop_call(call, "'%s' must be a finite number >= 0 or a %d x %d matrix of them", name, p, K)
}

check_n <- function(n, call) {
  if (!is_count(n)) stop_call(call, "'n' must be a positive whole number")
  as.integer(n)
}

# Sweeps run only while tol + 1 > tol; a larger tol would stop the solver
# before its first sweep and report that as convergence.
check_control <- function(tol, maxit, call) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol < 0 || tol >= 2^53) {
    stop_call(call, "'tol' must be a finite number >= 0 and below 2^53")
  }
  if (!is_count(maxit)) stop_call(call, "'maxit' must be a positive whole number")
  list(tol = as.double(tol), maxit = as.integer(maxit))
}
