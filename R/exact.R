# The exact routine's bridge: its state, calls through .C and its paths.

# Fits the exact routine at levels[1], levels[2], ..., with weights
# scale * levels[l] * weights (scale is n for the regression's levels, 1 for
# the solver's own), each level starting from the previous one's state:
# its working matrix carries over as it is and F changes by the penalty term
# only. `start` is NULL or p x K coefficients for the first level. After
# each level, on_level(l, B, niter, converged) unless it is NULL; its returning
# FALSE ends the path there.
exact_path <- function(Q, S, R, n, levels, weights, tol, maxit, start = NULL,
                       on_level = NULL, scale = n) {
  p <- nrow(R)
  K <- ncol(R)
  L <- length(levels)
  beta <- array(0, c(p, K, L))
  niter <- integer(L)
  converged <- logical(L)
  objective <- double(L)
  previous <- scale * levels[1L] * weights
  state <- blasso_state(Q, S, R, previous, n, start)
  l <- 0L
  for (l in seq_len(L)) {
    lam <- scale * levels[l] * weights
    state <- blasso_reweigh(state, previous, lam, n)
    state <- blasso_call(Q, S, R, lam, n, tol, maxit, state)
    beta[, , l] <- state$beta
    niter[l] <- state$niter
    converged[l] <- blasso_converged(Q, S, R, lam, n, tol, maxit, state)
    objective[l] <- state$objective
    previous <- lam
    if (!is.null(on_level) && identical(on_level(l, beta[, , l], niter[l], converged[l]), FALSE)) {
      break
    }
  }
  truncate_levels(list(beta = beta, niter = niter, converged = converged, objective = objective),
               l, c("beta", "niter", "converged", "objective"))
}

# The exact routine's Q: a zero column of x would give a zero diagonal, on
# which the routine divides by zero. Such a coefficient can only be zero;
# with a unit diagonal in its place its target is always zero and nothing
# else changes.
exact_gram <- function(data) {
  Q <- engine_gram(data)
  zero <- which(!(diag(Q) > 0))
  if (length(zero) > 0L) Q[cbind(zero, zero)] <- 1
  Q
}

# The solver's working matrix and objective at B, for a warm start:
# A = R - Q B t(S) + H * B with H[k, j] = Q[k, k] * S[j, j], and
# F(B) = (<B, Q B t(S)> - 2 <R, B> + 2 <Lambda, |B|>) / n.
warm_state <- function(Q, S, R, lambda, n, B) {
  QBS <- qm_xytz(Q, B, S)
  H <- outer(diag(Q), diag(S))
  list(amat = R - QBS + qm_hadamard(H, B),
       objective = (sum(B * QBS) - 2 * sum(R * B) + 2 * sum(lambda * abs(B))) / n)
}

# The state the solver starts from: the coefficients (a double vector), their
# working matrix and F at them. A cold start needs no product.
blasso_state <- function(Q, S, R, lambda, n, B = NULL) {
  if (is.null(B) || !any(B != 0)) {
    return(list(beta = double(length(R)), amat = as.double(R), objective = 0))
  }
  state <- warm_state(Q, S, R, lambda, n, B)
  list(beta = as.double(B), amat = as.double(state$amat), objective = state$objective)
}

# A state carried to new weights: the working matrix does not depend on them,
# and F changes by the penalty term alone.
blasso_reweigh <- function(state, from, to, n) {
  state$objective <- state$objective + 2 * sum((to - from) * abs(state$beta)) / n
  state
}

# One call of the native solver from `state`; returns the new state with the
# sweeps run.
blasso_call <- function(Q, S, R, lambda, n, tol, maxit, state) {
  out <- .C(C_blasso,
            beta = state$beta, qmat = Q, rmat = R, smat = S, amat = state$amat,
            nvar = nrow(R), nblock = ncol(R), nscale = n,
            lambda = lambda, tol = tol, maxit = maxit,
            niter = 0L, objective = state$objective)
  out[c("beta", "amat", "objective", "niter")]
}

# Whether the stopping rule held at the end of a call. The routine stops
# before `maxit` sweeps only when a sweep's largest decrease was at most tol.
# After `maxit` sweeps it cannot tell, so one further sweep from the result
# decides: every step's decrease is >= 0, so when that sweep's total decrease
# is at most tol, so is its largest. The further sweep only informs; the
# result stays the routine's own.
blasso_converged <- function(Q, S, R, lambda, n, tol, maxit, out) {
  if (out$niter < maxit) return(TRUE)
  further <- blasso_call(Q, S, R, lambda, n, tol, 1L, out)
  out$objective - further$objective <= tol
}

# One fit of the native solver on arguments that have been checked: Q, S, R
# and lambda double matrices of fitting shapes, n and maxit integers, tol a
# double and B the p x K starting coefficients or NULL for B = 0.
blasso_run <- function(Q, S, R, lambda, n, tol, maxit, B = NULL) {
  p <- nrow(R)
  K <- ncol(R)
  out <- blasso_call(Q, S, R, lambda, n, tol, maxit, blasso_state(Q, S, R, lambda, n, B))
  coefficients <- matrix(out$beta, p, K, dimnames = dimnames(R))
  structure(list(coefficients = coefficients,
                 niter = out$niter,
                 converged = blasso_converged(Q, S, R, lambda, n, tol, maxit, out),
                 objective = out$objective,
                 amat = matrix(out$amat, p, K),
                 lambda = lambda, n = n, tol = tol, maxit = maxit),
            class = "qm_blasso")
}

# The problem's own scale, sum(R^2 / H) / n with H[k, j] = Q[k, k] * S[j, j]:
# the sum over the coefficients of the decrease of F by a step from zero
# without penalty, which for a regression (Q = t(x) x, S = omega, R = t(x) y
# omega) is in the units of its null loss. Beyond double's range the
# objective F, which the routine carries, is no number (R^2 is taken after
# dividing by sqrt(H) when it alone overflows).
problem_size <- function(Q, S, R, n) {
  H <- outer(diag(Q), diag(S))
  size <- sum(R^2 / H) / n
  if (is.finite(size)) size else sum((R / sqrt(H))^2) / n
}

# The tolerance of a fit: `tol` as given, or from `thresh` relative to the
# problem's size (problem_size()).
blasso_tol <- function(prob, tol, thresh, maxit, call) {
  control <- check_control(tol, maxit, call)
  if (!is.null(thresh)) {
    if (!is.numeric(thresh) || length(thresh) != 1L || !is.finite(thresh) || thresh < 0) {
      stop_call(call, "'thresh' must be NULL or a finite number >= 0")
    }
    control$tol <- min(thresh * prob$size, 2^52)
  }
  control
}

# The native engine on a checked problem: a path at the given levels, the
# weights of level l being levels[l] * weights.
blasso_fast <- function(prob, weights, levels, tol, maxit, start = NULL) {
  native_path(path_data(prob$R, prob$S, q = prob$Q),
              path_problem(weights, levels, prob$n, scale = 1, start = start),
              path_control(tol, maxit))
}

# Checks the settings of one fit of a checked problem and runs it.
blasso_fit <- function(prob, lambda, tol, maxit, start, call, engine = "exact", thresh = NULL) {
  p <- nrow(prob$R)
  K <- ncol(prob$R)
  lambda <- check_weights(lambda, "lambda", p, K, call)
  control <- blasso_tol(prob, tol, thresh, maxit, call)
  start <- check_start(start, p, K, call)
  if (engine == "exact") {
    return(blasso_run(prob$Q, prob$S, prob$R, lambda, prob$n, control$tol, control$maxit, start))
  }
  fit <- blasso_fast(prob, lambda, 1, control$tol, control$maxit, start)
  B <- matrix(fit$beta, p, K, dimnames = dimnames(prob$R))
  structure(list(coefficients = B, niter = fit$niter, converged = fit$converged,
                 objective = fit$objective,
                 amat = fit$gradient + outer(diag(prob$Q), diag(prob$S)) * unname(B),
                 lambda = lambda, n = prob$n, tol = control$tol, maxit = control$maxit),
            class = "qm_blasso")
}

check_start <- function(start, p, K, call) {
  if (is.null(start)) return(NULL)
  if (inherits(start, "qm_blasso")) start <- start$coefficients
  if (!is.numeric(start) || !is.matrix(start) || !identical(dim(start), c(p, K)) ||
      !all(is.finite(start))) {
    stop_call(call, "'start' must be NULL, an earlier fit or a finite %d x %d matrix", p, K)
  }
  unname(start) + 0
}
