# The checks of a fit's data: the design, the responses, a known omega, the
# penalty factors, observation weights, lambda_omega and the levels; each
# names the user's argument.

# A matrix of Matrix's as the "dgCMatrix" the fits read (general, double,
# compressed columns), or NULL when Matrix cannot make one of it: for the
# design and for new predictors alike.
as_dgc <- function(x) {
  tryCatch(methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"), "dMatrix"),
           error = function(e) NULL)
}

# The design of a fit: a numeric matrix, or a sparse one (any of Matrix's
# classes that as(x, "CsparseMatrix") takes, returned as a "dgCMatrix":
# double values in compressed columns, never densified), with at least two
# rows and one column. Its values are checked for finiteness later, from
# column means that the fit needs anyway.
check_design <- function(x, call) {
  if (is.data.frame(x)) {
    stop_call(call, paste0("'x' must be a numeric matrix, not a data frame (use the formula ",
                           "interface for data frames)"))
  }
  # (isS4() first: a base matrix is not asked the price of methods::is())
  if (isS4(x) && methods::is(x, "Matrix")) {
    x <- as_dgc(x)
    if (!methods::is(x, "dgCMatrix")) {
      stop_call(call, paste0("'x' must be a numeric matrix or a sparse matrix that Matrix turns ",
                             "into a \"dgCMatrix\""))
    }
  } else if (!is.numeric(x) || !is.matrix(x)) {
    stop_call(call, "'x' must be a numeric matrix or a sparse matrix (Matrix's \"dgCMatrix\")")
  }
  if (nrow(x) < 2L) stop_call(call, "'x' must have at least 2 rows")
  if (ncol(x) < 1L) stop_call(call, "'x' must have at least 1 column")
  x
}

# The responses: a vector of length n or a matrix with n rows, finite and
# none of them constant (after centring, with an intercept).
check_response <- function(y, n, intercept, call) {
  if (is.data.frame(y)) y <- as.matrix(y)
  if (!is.numeric(y) || !(is.null(dim(y)) || is.matrix(y))) {
    stop_call(call, "'y' must be a numeric vector or matrix")
  }
  if (!all(is.finite(y))) stop_call(call, "%s", nonfinite_response(y))
  if (is.null(dim(y))) {
    y <- matrix(y, ncol = 1L, dimnames = list(names(y), NULL))
  }
  if (nrow(y) != n) {
    stop_call(call, "'y' must have as many rows as 'x': nrow(x) = %d but nrow(y) = %d",
              n, nrow(y))
  }
  if (ncol(y) < 1L) stop_call(call, "'y' must have at least 1 column")
  storage.mode(y) <- "double"
  problem <- response_problem(y, intercept)
  if (!is.null(problem)) stop_call(call, "%s", problem)
  y
}

# The message for responses y (a vector or a matrix) holding a value that is
# not a finite number: where the first is, how many there are, and the ways
# to leave their rows out.
nonfinite_response <- function(y) {
  n <- NROW(y)
  bad <- which(!is.finite(y)) - 1L
  row <- bad %% n
  first <- bad[order(row, bad)[1L]]
  where <- if (is.null(dim(y))) sprintf("y[%d]", first + 1L)
           else sprintf("y[%d, %d]", first %% n + 1L, first %/% n + 1L)
  rows <- length(unique(row))
  sprintf(paste0(
    "'y' must hold finite numbers only: %s is %s (%d value%s not finite, in %d row%s); leave ",
    "those rows out of 'x' and 'y' (keep <- complete.cases(y), or na.omit() on a data frame, or ",
    "the formula interface, whose na.action drops them), or give them weight 0 in 'weights' ",
    "after setting them to any number"),
          where, format(y[first + 1L]), length(bad), if (length(bad) > 1L) "s are" else " is",
          rows, if (rows > 1L) "s" else "")
}

# The message when a column of the responses y (a matrix) is constant (with
# an intercept) or zero (without), else NULL.
response_problem <- function(y, intercept) {
  flat <- if (intercept) colSums(y != rep(y[1L, ], each = nrow(y))) == 0 else colSums(y != 0) == 0
  if (any(flat)) {
    sprintf("'y' must not be %s: column %s is", if (intercept) "constant" else "zero",
            paste(which(flat), collapse = ", "))
  }
}

# A known error precision: a positive number when K = 1, else a symmetric
# positive definite K x K matrix.
check_omega <- function(omega, K, call) {
  if (!is.numeric(omega) || !(length(omega) == 1L && K == 1L || is.matrix(omega))) {
    stop_call(call, "'omega' must be NULL or a numeric %d x %d matrix", K, K)
  }
  omega <- matrix(as.double(omega), nrow = if (is.matrix(omega)) nrow(omega) else 1L)
  if (!identical(dim(omega), c(K, K))) {
    stop_call(call, "'omega' must be %d x %d, ncol(y) x ncol(y), not %d x %d",
              K, K, nrow(omega), ncol(omega))
  }
  if (!all(is.finite(omega))) stop_call(call, "'omega' must hold finite numbers only")
  # exactly symmetric (one number, say) is symmetric: isSymmetric() is
  # consulted, with its tolerance, only for the others
  if (!identical(omega, t(omega)) && !isSymmetric(omega)) {
    stop_call(call, "'omega' must be symmetric")
  }
  if (!is_positive_definite(omega)) stop_call(call, "'omega' must be positive definite")
  (omega + t(omega)) / 2
}

# Penalty factors as a p x K matrix: one number, a vector of length p (one
# per predictor, shared by the responses) or a p x K matrix, finite and
# >= 0 with at least one positive.
check_penalty_factor <- function(pf, p, K, call) {
  ok <- is.numeric(pf) && length(pf) > 0L && all(is.finite(pf)) && all(pf >= 0)
  shape <- if (!ok) NULL
           else if (length(pf) == 1L) "one"
           else if (is.matrix(pf) && identical(dim(pf), c(p, K))) "matrix"
           else if (is.null(dim(pf)) && length(pf) == p) "vector"
  if (is.null(shape)) {
    stop_call(call, paste0(
      "'penalty_factor' must be finite numbers >= 0: one, one per column of 'x' (%d) or a %d x ",
      "%d matrix"),
              p, p, K)
  }
  if (!any(pf > 0)) stop_call(call, "'penalty_factor' must have a positive entry")
  matrix(as.double(pf), p, K)
}

# Observation weights: NULL, or n finite numbers >= 0 with a positive sum.
# Equal weights are the unweighted fit, and are returned as NULL.
check_observation_weights <- function(w, n, call) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || !is.null(dim(w)) && length(dim(w)) != 1L || length(w) != n ||
      !all(is.finite(w)) || any(w < 0) || !(sum(w) > 0)) {
    stop_call(call, paste0("'weights' must be NULL or %d finite numbers >= 0, one per row of 'x', ",
                           "with a positive sum"), n)
  }
  w <- as.double(w)
  if (all(w == w[1L])) NULL else w
}

# Observation weights (checked, not NULL) against the data: the rows of
# positive weight alone are fitted, and they must make a model as the whole
# data must: two rows or more, a column of x that varies over them, and no
# response constant over them (zero without an intercept). With zeros among
# the weights the fit would otherwise have no spread to scale by and report
# NaN levels.
check_weighted_rows <- function(w, x, y, intercept, call) {
  if (all(w > 0)) return(invisible())
  pos <- which(w > 0)
  if (length(pos) < 2L) {
    stop_call(call, paste0(
      "'weights' must be positive for at least 2 rows of 'x', not %d: the rows of weight 0 take ",
      "no part in the fit"),
              length(pos))
  }
  xp <- x[pos, , drop = FALSE]
  # (an NA or NaN in x leaves the answer to the design's own check, which
  # refuses it by name)
  if (isFALSE(any(xp != xp[rep(1L, length(pos)), , drop = FALSE]))) {
    stop_call(call, paste0(
      "'weights' leave no column of 'x' that varies: over the %d rows of positive weight every ",
      "column is constant"),
              length(pos))
  }
  problem <- response_problem(y[pos, , drop = FALSE], intercept)
  if (!is.null(problem)) {
    stop_call(call, paste0("'weights' leave a response without variation: over the %d rows of ",
                           "positive weight, %s"),
              length(pos), problem)
  }
  invisible()
}

# The penalty on Omega's off-diagonal entries, for a fit (one number) or a
# CV's grid (distinct numbers, returned in decreasing order): each >= 0, Inf
# the uncoupled fit (omega diagonal, each response's inverse variance).
# Where Omega is not estimated (omega given, or one response) there is
# nothing for it to apply to, and it is refused.
check_lambda_omega <- function(lambda_omega, estimate, call, grid = FALSE) {
  if (is.null(lambda_omega)) return(NULL)
  if (!estimate) {
    stop_call(call, paste0(
      "'lambda_omega' applies only when 'omega' is estimated (omega = NULL and a 'y' with ",
      "several columns)"))
  }
  ok <- is.numeric(lambda_omega) && length(lambda_omega) > 0L && !anyNA(lambda_omega) &&
    all(lambda_omega >= 0)
  if (!grid && !(ok && length(lambda_omega) == 1L)) {
    stop_call(call, "'lambda_omega' must be a number >= 0 (Inf: the uncoupled fit)")
  }
  if (grid && !(ok && !anyDuplicated(lambda_omega))) {
    stop_call(call, paste0("'lambda_omega' must be a vector of distinct numbers >= 0 (Inf: the ",
                           "uncoupled fit)"))
  }
  sort(as.double(lambda_omega), decreasing = TRUE)
}

check_lambda <- function(lambda, call) {
  if (!is.numeric(lambda) || length(lambda) == 0L || !is.null(dim(lambda)) ||
      !all(is.finite(lambda)) || any(lambda < 0)) {
    stop_call(call, "'lambda' must be a vector of finite numbers >= 0")
  }
  if (is.unsorted(rev(lambda))) stop_call(call, "'lambda' must be non-increasing")
  as.double(lambda)
}

# The levels of a path: a given lambda (check_lambda()), or the count and
# the smallest level's share of the largest for the default ones.
check_path_levels <- function(lambda, nlambda, lambda_min_ratio, call) {
  if (!is.null(lambda)) return(list(lambda = check_lambda(lambda, call)))
  if (!is_count(nlambda)) stop_call(call, "'nlambda' must be a positive whole number")
  list(nlambda = nlambda,
       lambda_min_ratio = check_number(lambda_min_ratio, "lambda_min_ratio", call, 0, 1,
                                       open = TRUE))
}
