# The error precision estimated with the coefficients: the joint fit of the
# path engine. At each level the pair (B, Omega) minimises
#   J(B, Omega) = tr(S_E Omega) / 2
#                 + lambda s(Omega) * sum(alpha * penalty * |B| + (1 - alpha) / 2 * ridge * B^2)
#                 + (-log det Omega + sum over j != k of rho[j, k] |Omega[j, k]|) / (2 c)
# over B and Omega with Omega's scale at its best, S_E = t(E) E / n the
# residual covariance, by alternating exact block steps from the previous
# level's pair, all inside one native call: the B step is the engine's level
# lambda s(Omega) given Omega, the Omega step a graphical lasso on c S_E
# (the shape of J's Omega; its best multiple has a closed form, and Omega is
# reported at the graphical lasso's own scale). s(Omega) = (det Omega /
# det Omega_0)^(1/K), Omega_0 the start's: the penalty grows with Omega's
# scale as the loss does, so that the loss's weight against a level does
# not grow as the residuals shrink (it would, with Omega roughly their
# inverse covariance, and the coefficients at the start of the path would
# enter with a jump). lambda is on the scale of the start's Omega, as the
# uncoupled path's is on its Omega's.
# rho and c are fixed per level from the level's starting residuals:
# rho[j, k] = lambda_omega * sd_j * sd_k with sd_j^2 the diagonal of c S_E
# (a graphical lasso on the residual correlation, so that the units of the
# responses do not matter), and c = n / (n - df), df the mean number of
# non-zero coefficients per response (so that residuals fitted by many
# coefficients do not make Omega too large).

# The joint fit's problem and control, as the engine takes them
# (R_engine_joint): the problem from the starting omega at the levels
# lambda, from the coefficients start (NULL: zeros); hold: one level at
# which only the unpenalised coefficients and Omega are free. early: a
# default path, which may end early (see ?qm_mvreg); a given sequence is
# fitted in full. on_level as for path_control(). The path's coefficients
# come in sparse columns when the settings ask for them
# (settings$sparse_beta, levels_matrix()).
joint_problem <- function(settings, omega, lambda, lambda_omega, start = NULL, hold = FALSE,
                          ridge = NULL) {
  c(list(omega = omega, penalty = settings$penalty, ridge = ridge, lambda = as.double(lambda),
         start = start, alpha = settings$alpha, lambda_omega = lambda_omega, relative = 1L,
         df_correct = 1L, hold = as.integer(hold)),
    settings$limits)
}

joint_control <- function(settings, mode, on_level = NULL, hold = FALSE, early = TRUE) {
  c(list(thresh = settings$thresh, round_thresh = omega_round_factor * settings$thresh,
         maxit = settings$maxit, rounds = settings$omega_maxit,
         omega_tol = omega_step_tol(settings$thresh), omega_maxit = omega_step_maxit,
         hold_share = omega_hold_share, mode = native_code("mode", mode), on_level = on_level,
         sparse_beta = as.integer(!hold && isTRUE(settings$sparse_beta))),
    path_end_rule(early))
}

# The native joint fit on prepared data; in covariance mode the columns of
# t(x) x that it computes are kept in the data for its later paths.
engine_joint <- function(data, problem, control) {
  fit <- .Call(C_R_engine_joint,
               list(x = data$x, y = data$y, xty = data$xty, yty = data$yty, cache = data$cache),
               problem, control)
  if (data$mode != "residual") data$cache <- fit$cache
  if (identical(control$sparse_beta, 1L)) fit$beta <- levels_matrix(fit$beta, nrow(data$xty))
  fit
}

# Stops when an Omega step had no solution with lambda_omega = 0.
check_omega_solution <- function(fit, lambda_omega, lambda, call) {
  bad <- which(fit$omega_stop == native_code("omega_stop", "no solution"))
  if (length(bad) > 0L && lambda_omega == 0) {
    stop_call(call, omega_no_solution_message,
              if (is.null(lambda)) "the start of the path"
              else sprintf("lambda = %.4g", lambda[bad[1L]]))
  }
}

# A joint fit (engine_joint()) whose precision step lost its footing stops
# with a message that says why and what to change.
joint_or_stop <- function(lambda_omega, call, ...) {
  tryCatch(engine_joint(...), quillmere_failure = function(e) {
    message <- native_failure_message(e$code)
    if (is.na(message)) stop(e)
    stop_call(call, message, lambda_omega)
  })
}

path_estimated_omega <- function(data, levels, settings, lambda_omega, reporter, call) {
  K <- data$K
  p <- data$p
  if (is.null(lambda_omega)) lambda_omega <- omega_penalty_default
  # the start: B = 0 but for the unpenalised coefficients, with Omega
  # estimated beside them, from the diagonal estimate
  omega0 <- diag(data$n / diag(data$yty), K)
  start <- joint_or_stop(lambda_omega, call, data,
                         joint_problem(settings, omega0, 0, lambda_omega, hold = TRUE),
                         joint_control(settings, data$mode, hold = TRUE))
  check_omega_solution(start, lambda_omega, NULL, call)
  omega <- matrix(start$omega, K, K)
  B0 <- matrix(start$beta, p, K)
  if (is.null(levels$lambda)) {
    # the largest useful level from the start's own gradient, with the
    # margin of largest_level_fit() when unpenalised coefficients moved it
    margin <- if (any(B0 != 0)) start_margin(data$xty %*% omega) else 0
    lambda <- path_levels(levels, largest_level_bound(start$gradient, settings$penalty, data$n,
                                                      margin, settings$alpha))
  } else {
    lambda <- levels$lambda
  }
  res <- joint_or_stop(lambda_omega, call, data,
                       joint_problem(settings, omega, lambda, lambda_omega, B0,
                                     ridge = settings$ridge),
                       joint_control(settings, data$mode, reporter,
                                     early = is.null(levels$lambda)))
  check_omega_solution(res, lambda_omega, lambda, call)
  res$lambda <- lambda
  res <- truncate_levels(res, res$levels, c("lambda", "beta", "omega", "niter", "converged",
                                         "nonzero", "round_limit", "held", "loss", "null_loss",
                                         "objective", "rounds", "scale", "penalty_scale"))
  list(lambda = res$lambda, beta = res$beta, omega = res$omega, niter = res$niter,
       nonzero = res$nonzero,
       converged = res$converged & !res$round_limit, engine_converged = res$converged,
       round_limit = res$round_limit, loss = res$loss, null_loss = res$null_loss,
       objective = res$objective, alternations = res$rounds,
       lambda_omega = lambda_omega, covariance_scale = res$scale, omega_held = res$held,
       penalty_scale = res$penalty_scale)
}
