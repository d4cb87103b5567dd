# The error precision estimated with the coefficients: alternating exact
# block steps on the joint objective
#   J(B, Omega) = tr(S_E Omega) / 2 - log det(Omega) / 2 + lambda * sum(w * |B|)
#                 + (lambda_omega / 2) * sum over j != k of |Omega[j, k]|,
# with S_E = t(E) E / n the residual covariance. The B step is one level of
# the engine from the current B; the Omega step is the graphical lasso on S_E
# from the current Omega. A step is kept only if J does not rise.

# An Omega step is refused when it would explain more than path_devmax of
# the null loss (glmnet's largest deviance ratio, which also ends a default
# path). With p >= n the joint objective is unbounded below: a B that fits
# the data exactly lets Omega grow without limit. This keeps the estimate
# away from that end.

# The graphical lasso's own tolerance: its iterations stop when the mean
# change of the covariance estimate is below this times the mean absolute
# off-diagonal entry of S_E.
glasso_thr <- 1e-10

log_det <- function(omega) {
  ch <- tryCatch(chol(omega), error = function(e) NULL)
  if (is.null(ch)) return(NA_real_)
  2 * sum(log(diag(ch)))
}

# The terms of J that depend on Omega alone; ld is its log determinant.
omega_terms <- function(omega, lambda_omega, ld = log_det(omega)) {
  -ld / 2 + lambda_omega / 2 * (sum(abs(omega)) - sum(abs(diag(omega))))
}

residual_covariance <- function(data, y, B) {
  rows <- which(rowSums(B != 0) > 0)
  E <- if (length(rows) == 0L) y
       else y - data$x[, rows, drop = FALSE] %*% B[rows, , drop = FALSE]
  crossprod(E) / nrow(y)
}

# The graphical lasso starts its covariance estimate from w.init with the
# diagonal of S (the diagonal is not penalised). When the residuals have
# moved far enough, that matrix is no longer positive definite, and the
# graphical lasso's inner iterations then run without end, beyond reach of
# an interrupt: such a step starts cold instead.
warm_start_fits <- function(W, S) {
  diag(W) <- diag(S)
  is_positive_definite(W)
}

# The Omega step at residual covariance S from the current Omega (and its
# inverse W, or NULL): the graphical lasso, diagonal unpenalised,
# warm-started. Returns list(omega, W, log_det), omega symmetrised and
# positive definite, or NULL when the step fails or returns a matrix that is
# not.
omega_step <- function(S, omega, lambda_omega, W = NULL) {
  if (is.null(W)) W <- solve(omega)
  gl <- tryCatch(
    suppressWarnings(if (warm_start_fits(W, S)) {
      glasso::glasso(S, rho = lambda_omega, penalize.diagonal = FALSE,
                     start = "warm", w.init = W, wi.init = omega,
                     thr = glasso_thr, maxit = 10000L)
    } else {
      glasso::glasso(S, rho = lambda_omega, penalize.diagonal = FALSE,
                     thr = glasso_thr, maxit = 10000L)
    }),
    error = function(e) NULL)
  if (is.null(gl)) return(NULL)
  wi <- (gl$wi + t(gl$wi)) / 2
  if (!all(is.finite(wi))) return(NULL)
  ld <- log_det(wi)
  if (is.na(ld)) return(NULL)
  list(omega = wi, W = (gl$w + t(gl$w)) / 2, log_det = ld)
}

# Alternates at one level (lambda = NULL: only the unpenalised coefficients
# free, B from engine_lambda_max) from state = list(B, omega, S, J) until a
# step would raise J, a round lowers it by less than thresh * null_loss, or
# settings$omega_maxit rounds have run.
alternate_level <- function(data, y, lambda, settings, lambda_omega, state) {
  penalty <- settings$penalty
  J <- state$J
  trail <- J
  # the Omega terms of J at the current Omega, kept until Omega moves
  terms <- omega_terms(state$omega, lambda_omega, state$log_det)
  passes <- 0L
  engine_ok <- TRUE
  done <- FALSE
  rounds <- 0L
  while (!done && rounds < settings$omega_maxit) {
    rounds <- rounds + 1L
    J_round <- J
    # B given Omega
    if (is.null(lambda)) {
      top <- engine_lambda_max(data, state$omega, penalty, settings$thresh,
                               settings$maxit, settings$engine)
      B <- top$start
      S <- residual_covariance(data, y, B)
      J_B <- sum(S * state$omega) / 2 + terms
      step <- list(niter = 0L, converged = TRUE)
    } else {
      # omega is symmetric positive definite here (the start, or a step's
      # symmetrised output): the engine's own Cholesky is check enough
      res <- engine_path(data, state$omega, lambda, penalty, settings$thresh,
                         settings$maxit, settings$engine, start = state$B, checked = TRUE)
      B <- matrix(res$beta, nrow(state$B), ncol(state$B))
      S <- residual_covariance(data, y, B)
      J_B <- sum(S * state$omega) / 2 + terms + lambda * sum(penalty * abs(B))
      step <- list(niter = res$niter, converged = res$converged)
    }
    passes <- passes + as.integer(step$niter)
    if (!(J_B <= J)) {
      done <- TRUE
      break
    }
    engine_ok <- step$converged
    state$B <- B
    state$S <- S
    J <- J_B
    trail <- c(trail, J)
    # Omega given B
    step <- omega_step(S, state$omega, lambda_omega, state$W)
    omega <- step$omega
    # no better Omega step: the level ends here
    done <- is.null(step) || 1 - sum(S * omega) / sum(settings$S_y * omega) > path_devmax
    if (done) break
    terms_O <- omega_terms(omega, lambda_omega, step$log_det)
    J_O <- sum(S * omega) / 2 + terms_O +
      if (is.null(lambda)) 0 else lambda * sum(penalty * abs(B))
    if (!(J_O <= J)) {
      done <- TRUE
      break
    }
    state$omega <- omega
    state$W <- step$W
    state$log_det <- step$log_det
    terms <- terms_O
    J <- J_O
    trail <- c(trail, J)
    done <- J_round - J < settings$thresh * sum(settings$S_y * omega)
  }
  # a level is converged when its alternation stopped before the rounds ran
  # out and its last B step met the engine's stopping rule
  state$J <- J
  state$trail <- trail
  state$rounds <- rounds
  state$passes <- passes
  state$engine_converged <- engine_ok
  state$round_limit <- !done
  state$converged <- engine_ok && done
  state
}

path_estimated_omega <- function(data, y, levels, settings, lambda_omega, reporter) {
  n <- nrow(y)
  K <- ncol(y)
  p <- nrow(settings$penalty)
  S_y <- crossprod(y) / n
  settings$S_y <- S_y
  # lambda_omega = NULL: at each level, 0.1 times the mean residual variance
  # of the level's starting fit
  relative <- is.null(lambda_omega)
  omega_penalty <- function(S) if (relative) 0.1 * mean(diag(S)) else lambda_omega
  lo <- omega_penalty(S_y)
  # the start: B = 0 and the graphical lasso at the responses' covariance
  # (from the diagonal estimate), then only the unpenalised coefficients free
  omega0 <- diag(1 / diag(S_y), K)
  step <- omega_step(S_y, omega0, lo, diag(diag(S_y), K))
  if (is.null(step)) step <- list(omega = omega0, W = diag(diag(S_y), K), log_det = log_det(omega0))
  omega <- step$omega
  state <- list(B = matrix(0, p, K), omega = omega, W = step$W, log_det = step$log_det, S = S_y)
  state$J <- sum(S_y * omega) / 2 + omega_terms(omega, lo, state$log_det)
  if (any(settings$penalty == 0)) {
    state <- alternate_level(data, y, NULL, settings, lo, state)
  }
  if (is.null(levels$lambda)) {
    top <- engine_lambda_max(data, state$omega, settings$penalty, settings$thresh,
                             settings$maxit, settings$engine)
    lambda <- path_levels(levels, top$lambda_max)
  } else {
    lambda <- levels$lambda
  }
  lambda <- as.double(lambda)
  L <- length(lambda)
  beta <- array(0, c(p, K, L))
  omegas <- array(0, c(K, K, L))
  niter <- integer(L)
  converged <- engine_converged <- round_limit <- logical(L)
  loss <- null_loss <- objective <- double(L)
  rounds <- integer(L)
  trails <- vector("list", L)
  used <- double(L)
  for (l in seq_len(L)) {
    # the previous level's pair, valued at this level's penalties
    used[l] <- lo <- omega_penalty(state$S)
    state$J <- sum(state$S * state$omega) / 2 + omega_terms(state$omega, lo, state$log_det) +
      lambda[l] * sum(settings$penalty * abs(state$B))
    state <- alternate_level(data, y, lambda[l], settings, lo, state)
    beta[, , l] <- state$B
    omegas[, , l] <- state$omega
    niter[l] <- state$passes
    converged[l] <- state$converged
    engine_converged[l] <- state$engine_converged
    round_limit[l] <- state$round_limit
    loss[l] <- sum(state$S * state$omega)
    null_loss[l] <- sum(S_y * state$omega)
    objective[l] <- state$J
    rounds[l] <- state$rounds
    trails[[l]] <- state$trail
    # the deviance ratio with the level's own Omega, for the path's early end
    go_on <- reporter(l, list(lambda = lambda[l], nonzero = sum(state$B != 0),
                              niter = niter[l], converged = converged[l],
                              dev_ratio = 1 - loss[l] / null_loss[l]))
    if (identical(go_on, FALSE)) break
  }
  keep <- seq_len(l)
  if (l < L) {
    beta <- beta[, , keep, drop = FALSE]
    omegas <- omegas[, , keep, drop = FALSE]
  }
  list(lambda = lambda[keep], beta = beta, omega = omegas, niter = niter[keep],
       converged = converged[keep], engine_converged = engine_converged[keep],
       round_limit = round_limit[keep], loss = loss[keep], null_loss = null_loss[keep],
       objective = objective[keep], alternations = rounds[keep],
       joint_objective = trails[keep], lambda_omega = used[keep])
}
