# The fit object in glmnet's shapes, and its sparse coefficients.

# A path fitted to standardised responses in the responses' own units:
# column j of B times y_scale[j], Omega[j, k] divided by y_scale[j] y_scale[k]
# (the known one given back as it was given). The losses are the same in
# either units.
unstandardize_response <- function(res, y_scale, omega) {
  res$beta <- beta_scaled(res$beta, responses = y_scale)
  res$omega <- if (is.null(dim(res$omega)) || length(dim(res$omega)) == 2L) omega
               else res$omega / as.vector(outer(y_scale, y_scale))
  res
}

# The engine's coefficients, dense (p x K x L) or its sparse levels
# (p x (K L), levels_matrix()), with the rows (predictors) times `rows` and
# each response's coefficients times its entry of `responses`.
beta_scaled <- function(beta, rows = NULL, responses = NULL) {
  if (!isS4(beta)) {
    if (!is.null(rows)) beta <- beta * rows
    if (!is.null(responses)) beta <- beta * rep(responses, each = dim(beta)[1L])
    return(beta)
  }
  # the non-zeros scaled in place of their slot: row i's by rows[i], column
  # c's by the c-th entry of the responses recycled over the levels
  x <- beta@x
  if (!is.null(rows)) x <- x * rows[beta@i + 1L]
  if (!is.null(responses)) x <- x * rep(rep_len(responses, ncol(beta)), diff(beta@p))
  dgc_matrix(beta@i, beta@p, x, beta@Dim, beta@Dimnames)
}

# The fit on the original scale: the engine's coefficients are already on
# it (the scales went into the penalty); constant columns get zeros. The
# engine's dense p x K x L array goes into sparse columns, glmnet's shapes
# (levels_by_response()), and is not kept; with `dense`, the fit of a fold of a
# cross-validation, it is kept as it is and nothing is made sparse: the
# fold is only predicted from, in one product (cv_job()), and such a
# fit is never handed to the user. x and y are kept when asked
# (`keep_data`), for fitted() and residuals() without new data.
mvreg_object <- function(res, design, y_center, x, y, pf, keep_data = FALSE, dense = FALSE) {
  p <- length(design$keep)
  K <- length(y_center)
  L <- length(res$lambda)
  xnames <- colnames(x)
  if (is.null(xnames)) xnames <- paste0("V", seq_len(p))
  ynames <- colnames(y)
  if (is.null(ynames)) ynames <- paste0("y", seq_len(K))
  levels <- paste0("s", seq_len(L) - 1L)
  beta <- res$beta
  res$beta <- NULL
  pk <- sum(design$keep)
  # the intercepts from the levels side by side, without copying beta (the
  # engine's sparse levels are pk x (K L) already)
  sparse <- isS4(beta)
  if (!sparse) dim(beta) <- c(pk, K * L)
  shift <- if (sparse) as.vector(Matrix::crossprod(beta, design$center[design$keep]))
           else crossprod(beta, design$center[design$keep])
  a0 <- matrix(y_center - shift, K, L, dimnames = list(ynames, levels))
  omega <- res$omega
  res$omega <- NULL
  if (is.matrix(omega)) dimnames(omega) <- list(ynames, ynames)
  else dimnames(omega) <- list(ynames, ynames, levels)
  if (dense) {
    if (!all(design$keep)) {
      full <- matrix(0, p, K * L)
      full[design$keep, ] <- beta
      beta <- full
    }
    dim(beta) <- c(p, K, L)
    df <- NULL
  } else {
    path <- levels_by_response(beta, design$keep, K, list(xnames, levels))
    beta <- if (K == 1L) path$beta[[1L]] else stats::setNames(path$beta, ynames)
    df <- path$df
  }
  dimnames(pf) <- list(xnames, ynames)
  fit <- list(lambda = res$lambda, a0 = a0, beta = beta, df = df,
              dev_ratio = if (is.null(res$dev_ratio)) 1 - res$loss / res$null_loss
                          else res$dev_ratio,
              niter = as.integer(res$niter), converged = as.logical(res$converged),
              omega = omega, null_loss = res$null_loss, objective = res$objective,
              omega_estimated = !is.matrix(omega),
              x_center = stats::setNames(design$center, xnames),
              x_scale = stats::setNames(design$scale, xnames),
              y_center = stats::setNames(y_center, ynames),
              penalty_factor = pf, nobs = nrow(x), dim = c(p, L))
  if (keep_data && !dense) fit[c("x", "y")] <- list(x, y)
  if (!is.null(res$alternations)) {
    fit$alternations <- res$alternations
    fit$round_limit <- res$round_limit
    fit$engine_converged <- res$engine_converged
    fit$lambda_omega <- res$lambda_omega
    fit$covariance_scale <- res$covariance_scale
    fit$omega_held <- res$omega_held
    fit$penalty_scale <- res$penalty_scale
  }
  class(fit) <- "qm_mvreg"
  fit
}

# A fit made with mvreg_fit(dense = TRUE) in the shapes mvreg_fit() gives
# the user (sparse coefficients, df, the data when asked): the
# cross-validation's full-data fits are made so in its jobs, whose worker
# processes then need not load Matrix (a second of each worker's time).
sparse_fit_shapes <- function(fit, x, y, keep_data) {
  d <- dim(fit$beta)
  path <- levels_by_response(matrix(fit$beta, d[1L], d[2L] * d[3L]), rep(TRUE, d[1L]), d[2L],
                      list(names(fit$x_center), colnames(fit$a0)))
  fit$beta <- if (d[2L] == 1L) path$beta[[1L]] else stats::setNames(path$beta, rownames(fit$a0))
  fit$df <- path$df
  if (keep_data) fit[c("x", "y")] <- list(x, y)
  fit
}

# The engine's coefficients, pk x (K L) (the kept columns of x; level l's
# K columns side by side), as one p x L dgCMatrix per response, and df: per
# level, the number of predictors with a non-zero coefficient for any
# response (glmnet's df; for several responses the rows of B in use).
# Matrix converts the dense columns in one pass, holding only the
# non-zeros; each response's columns are then cut from its slots: response
# k's level l is column l K + k, whose entries keep their order.
levels_by_response <- function(beta, keep, K, dimnames) {
  p <- length(keep)
  L <- ncol(beta) %/% K
  use_matrix()
  # (a general matrix: a square, symmetric beta, such as a path's all-zero
  # first level, would otherwise become a symmetric one holding one triangle)
  all_levels <- if (isS4(beta)) beta else as_dgc(beta)
  if (!all(keep)) {
    # rows back to x's columns; the order within a column stays increasing
    all_levels@i <- which(keep)[all_levels@i + 1L] - 1L
    all_levels@Dim <- c(p, ncol(beta))
  }
  if (K == 1L) {
    # a new object on the same slots (assigning the names to a slot would
    # copy the object's arrays)
    one <- dgc_matrix(all_levels@i, all_levels@p, all_levels@x, all_levels@Dim, dimnames)
    return(list(beta = list(one), df = diff(all_levels@p)))
  }
  level <- rep((seq_len(ncol(beta)) - 1L) %/% K, diff(all_levels@p))
  in_use <- unique(level * p + all_levels@i)
  df <- tabulate(in_use %/% p + 1L, L)
  start <- all_levels@p[-length(all_levels@p)]
  count <- diff(all_levels@p)
  dim <- c(as.integer(p), as.integer(L))
  out <- lapply(seq_len(K), function(k) {
    cols <- seq(k, by = K, length.out = L)
    at <- sequence(count[cols], from = start[cols] + 1L)
    dgc_matrix(all_levels@i[at], c(0L, cumsum(count[cols])), all_levels@x[at], dim, dimnames)
  })
  list(beta = out, df = df)
}
