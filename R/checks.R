# Argument checks of the R functions.
#
# A matrix function hands its arguments straight to the library, which
# computes at once for double matrices whose shapes fit. Only for anything
# else does the library call the operation's problem_*() function (in
# operations.R), which finds out what is wrong; the library raises its
# message as an error from the R function's call, as base R's errors are.
# Every message names the R function's own arguments.

operand_types <- c("double", "integer", "logical", "complex", "raw")

describe_shape <- function(x) {
  d <- dim(x)
  if (is.null(d)) sprintf("a vector of length %d", length(x))
  else sprintf("an array of dim %s", paste(d, collapse = " x "))
}

# The first named argument that is not a matrix of a type the library takes
# in, as a message, or NULL; the arguments are judged in order, each by its
# type first.
operands_problem <- function(...) {
  args <- list(...)
  for (name in names(args)) {
    x <- args[[name]]
    if (!typeof(x) %in% operand_types) {
      return(sprintf("'%s' must be a numeric matrix, not of type %s", name, typeof(x)))
    }
    if (length(dim(x)) != 2L) {
      return(sprintf("'%s' must be a matrix, not %s", name, describe_shape(x)))
    }
  }
  NULL
}

# Stops unless every named argument is a matrix of a type that the library
# takes in.
check_operands <- function(...) {
  problem <- operands_problem(...)
  if (!is.null(problem)) stop_call(sys.call(-1L), "%s", problem)
}

# A message if the extents na (named a) and nb (named b) differ, else NULL.
nonconformable <- function(a, na, b, nb) {
  if (na != nb) sprintf("non-conformable arguments: %s = %d but %s = %d", a, na, b, nb)
}

# A message if the matrix named `name`, of dim d, is not square, else NULL.
not_square <- function(name, d) {
  if (d[1L] != d[2L]) {
    sprintf("'%s' must be square: nrow(%s) = %d but ncol(%s) = %d", name, name, d[1L], name, d[2L])
  }
}

stop_not_square <- function(name, d) {
  stop_call(sys.call(-1L), "%s", not_square(name, d))
}

# ---- Arguments of the solver -------------------------------------------------

is_count <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && x >= 1 &&
    x <= .Machine$integer.max && x == round(x)
}

# A finite numeric matrix, returned with double storage and without a class
# (a "table", or any class that keeps a numeric matrix numeric, is read as
# its numbers, which the rest of the checks judge).
check_data_matrix <- function(x, name, call) {
  if (!is.numeric(x) || !is.matrix(x)) {
    stop_call(call, "'%s' must be a numeric matrix", name)
  }
  if (!all(is.finite(x))) {
    stop_call(call, "'%s' must hold finite numbers only", name)
  }
  x <- unclass(x)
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

# ---- Arguments of the regression fits ------------------------------------------

check_flag <- function(x, name, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_call(call, "'%s' must be TRUE or FALSE", name)
  }
  x
}

check_choice <- function(x, choices, name, call) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || !x %in% choices) {
    stop_call(call, "'%s' must be one of %s", name,
              paste0("\"", choices, "\"", collapse = ", "))
  }
  x
}

# A finite number in [lower, upper] (or (lower, upper] with open = TRUE).
check_number <- function(x, name, call, lower = 0, upper = Inf, open = FALSE) {
  ok <- is.numeric(x) && length(x) == 1L && is.finite(x) && x <= upper &&
    (if (open) x > lower else x >= lower)
  if (!ok) {
    range <- if (is.finite(upper)) sprintf("in %s%g, %g]", if (open) "(" else "[", lower, upper)
             else sprintf("%s %g", if (open) ">" else ">=", lower)
    stop_call(call, "'%s' must be a finite number %s", name, range)
  }
  as.double(x)
}
