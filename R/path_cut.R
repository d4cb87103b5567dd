# glmnet's limits on the size of a path's models: `dfmax` on the predictors
# in the model at a level, `pmax` on those ever in it along the path. A
# path is fitted as it would be without them and cut after: its levels do
# not depend on where it ends.

check_model_limit <- function(v, name, call) {
  if (is.null(v)) return(NULL)
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v != round(v)) {
    stop_call(call, "'%s' must be NULL or a whole number >= 0", name)
  }
  as.double(v)
}

# Per level, the predictors in the model (df) and those in it at that level
# or before (ever), from the fit's sparse coefficients (one p x L dgCMatrix
# per response) or a fold's dense p x K x L array.
path_use <- function(beta, L) {
  if (is.array(beta) && length(dim(beta)) == 3L) {
    nz <- apply(beta != 0, c(1L, 3L), any)
    rows <- row(nz)[nz]
    cols <- col(nz)[nz]
    df <- colSums(nz)
  } else {
    betas <- if (is.list(beta)) beta else list(beta)
    rows <- unlist(lapply(betas, function(b) b@i + 1L))
    cols <- unlist(lapply(betas, function(b) rep(seq_len(L), diff(b@p))))
    df <- tabulate(unique(cbind(rows, cols))[, 2L], L)
  }
  first <- if (length(rows)) vapply(split(cols, rows), min, 1L) else integer(0)
  list(df = df, ever = cumsum(tabulate(first, L)))
}

# The fit cut to the levels that dfmax and pmax allow. As glmnet's, the path
# ends at the first level whose model has more than dfmax predictors (that
# level kept), and before the first level at which more than pmax
# predictors have been in the model (that level left out, with a warning).
cut_path <- function(fit, dfmax, pmax, call) {
  L <- length(fit$lambda)
  use <- path_use(fit$beta, L)
  keep <- L
  over <- if (!is.null(dfmax)) which(use$df > dfmax)
  if (length(over) > 0L) keep <- over[1L]
  over <- if (!is.null(pmax)) which(use$ever > pmax)
  if (length(over) > 0L && over[1L] <= keep) {
    if (over[1L] == 1L) {
      stop_call(call, paste0("'pmax' = %d is below the %d predictors in the model at the ",
                             "path's first level"),
                as.integer(pmax), as.integer(use$ever[1L]))
    }
    keep <- over[1L] - 1L
    warning(simpleWarning(sprintf(
      paste0("more than pmax = %d predictors had been in the model by level %d of %d: the %d ",
             "levels before it are returned"),
      as.integer(pmax), over[1L], L, keep), call))
  }
  if (keep < L) fit_levels(fit, keep) else fit
}

# A fit's first L levels: every element with one entry (or column, or
# matrix) per level cut to them.
fit_levels <- function(fit, L) {
  n <- length(fit$lambda)
  at <- seq_len(L)
  level <- function(v) {
    d <- dim(v)
    if (isS4(v)) return(v[, at, drop = FALSE])
    if (is.null(d)) return(if (length(v) == n) v[at] else v)
    if (length(d) == 2L && d[2L] == n) return(v[, at, drop = FALSE])
    if (length(d) == 3L && d[3L] == n) return(v[, , at, drop = FALSE])
    v
  }
  per_level <- c("lambda", "a0", "df", "dev_ratio", "niter", "converged", "objective",
                 "null_loss", "null_deviance", "alternations", "round_limit", "engine_converged",
                 "covariance_scale", "omega_held", "penalty_scale")
  for (f in intersect(per_level, names(fit))) fit[[f]] <- level(.subset2(fit, f))
  if (length(dim(fit$omega)) == 3L) fit$omega <- level(fit$omega)
  fit$beta <- if (is.list(fit$beta)) lapply(fit$beta, level) else level(fit$beta)
  fit$dim[2L] <- L
  fit
}
