# The path: its levels, the largest useful level, and the known-Omega path by
# either engine.
#
# The fitting engine behind the regression functions: a multivariate lasso
# (or elastic net) path on centred (and possibly scaled) data,
#
#   minimise over B (p x K)  (1/(2n)) tr((y - x B) omega t(y - x B))
#                            + lambda * sum(alpha * penalty * |B| + (1 - alpha) / 2 * ridge * B^2),
#
# at a decreasing sequence of levels lambda. On the exact routine's scale
# this is Q = t(x) x, S = omega, R = t(x) y omega with weights
# n * lambda * penalty, and its F is twice the objective above less
# null_loss = tr(y omega t(y)) / n.
#
# engine = "exact" runs the exact routine level by level, carrying its
# working matrix down the path. Both engines stop a level when the largest
# decrease of F by one coordinate step within a full sweep is at most
# thresh * null_loss, so that thresh means the same whatever the units of
# x and y.

# The levels of a path: given, or geometric from the largest useful one.
path_levels <- function(levels, lambda_max) {
  if (!is.null(levels$lambda)) return(levels$lambda)
  geometric_levels(lambda_max, levels$ratio, levels$nlambda)
}

# The default levels of a path: n of them, geometrically from top down to
# ratio times it.
geometric_levels <- function(top, ratio, n) top * ratio^seq(0, 1, length.out = n)

# A default path ends early (run_engine()'s `early`, by glmnet's rule),
# never a given one.
path_known_omega <- function(data, omega, levels, settings, reporter) {
  start <- NULL
  early <- is.null(levels$lambda)
  if (early) {
    top <- largest_level(data, omega, settings$penalty, settings$thresh, settings$maxit,
                             settings$alpha)
    start <- top$start
    lambda <- path_levels(levels, top$lambda_max)
  } else {
    lambda <- levels$lambda
  }
  res <- run_engine(data, omega, lambda, settings$penalty, settings$thresh,
                     settings$maxit, settings$engine, start = start,
                     on_level = reporter$on_level, early = early, interval = reporter$interval,
                     alpha = settings$alpha, ridge = settings$ridge,
                     sparse_beta = settings$sparse_beta, limits = settings$limits)
  res$lambda <- lambda[seq_len(length(res$niter))]
  res$omega <- omega
  res
}

# The progress of a path: with trace = TRUE a line per level, and steps of
# progressr's progress bar (silent unless the user asked for it). The
# engine calls on_level after a level, every `interval` seconds at most
# (after every level when tracing); finish() completes the bar when the
# path has ended, early or not. The engine's levels are lambda / unit
# (power_of_two_unit()); the lines show lambda.
level_reporter <- function(trace, nlevels, unit = 1) {
  progress <- progressr::progressor(steps = nlevels)
  done <- 0L
  list(
    interval = if (trace) 0 else progress_interval,
    on_level = function(l, info) {
      if (trace) {
        cat(sprintf("level %d: lambda = %.4g, %d non-zero, %d passes%s\n", l, info$lambda * unit,
                    as.integer(info$nonzero), as.integer(info$niter),
                    if (isTRUE(info$converged)) "" else ", not converged"))
      }
      progress(amount = l - done)
      done <<- l
      TRUE
    },
    finish = function() {
      if (done < nlevels) progress(amount = nlevels - done)
      done <<- nlevels
    })
}

#' A lasso path on prepared data
#'
#' The caller vouches for the arguments (qm_mvreg() checked them): omega a
#' symmetric positive definite double K x K matrix (the native engine still
#' factorises it), penalty a double p x K matrix, lambda double, maxit an
#' integer, engine one of the two.
#' @param data From engine_data().
#' @param omega The K x K error precision.
#' @param lambda A non-increasing vector of levels >= 0.
#' @param penalty The p x K weights >= 0.
#' @param thresh A level ends when the largest decrease of F by one
#'   coordinate step within a full sweep is at most thresh * null_loss.
#' @param maxit The largest number of passes per level: for the fast engine
#'   its sweeps over the working set and over the non-zero coefficients (a
#'   check of the optimality conditions is not counted), for the exact
#'   routine its sweeps over all coefficients.
#' @param engine "fast" or "exact".
#' @param alpha The lasso's share of the penalty, in [0, 1]; 1 with the exact
#'   routine, which fits the lasso only.
#' @param ridge NULL or the p x K weights of the ridge part (NULL: penalty).
#' @param limits NULL, or list(lower, upper): p x K bounds on B (lower <= 0
#'   <= upper), in the engine's units (engine_limits()).
#' @param start NULL or p x K coefficients for the first level.
#' @param on_level NULL or function(l, info) called after a level with
#'   info = list(lambda, nonzero, niter, converged, dev_ratio), dev_ratio
#'   being 1 - loss / null_loss at the level: by the fast engine at most every
#'   `interval` seconds (0: after every level), by the exact routine after
#'   every level. Its returning FALSE ends the path after level l.
#' @param early TRUE for a default path, which ends early by glmnet's rule
#'   (constants.R), decided by the engine.
#' @return A list: beta (p x K x L), niter, converged, nonzero (the non-zero
#'   coefficients), loss, objective (per level), null_loss and mode, L being
#'   the number of levels fitted.
#' @noRd
run_engine <- function(data, omega, lambda, penalty, thresh = 1e-7, maxit = 100000L,
                        engine = "fast", start = NULL, on_level = NULL, early = FALSE,
                        interval = 0, alpha = 1, ridge = NULL, sparse_beta = FALSE,
                        limits = NULL) {
  w <- omega_weighted(data, omega)
  null_loss <- w$null_loss
  if (engine == "fast") {
    report_fast <- NULL
    if (!is.null(on_level)) {
      report_fast <- function(l, info) {
        info$dev_ratio <- 1 - (null_loss - info$fit) / null_loss
        info$fit <- NULL
        on_level(l, info)
      }
    }
    fit <- fast_path(data, w,
                     path_problem(penalty, lambda, data$n, start = start, alpha = alpha,
                                  ridge = ridge, limits = limits),
                     path_control(thresh * null_loss, maxit, data$mode,
                                  null_loss = if (early) null_loss, on_level = report_fast,
                                  interval = interval, sparse_beta = sparse_beta))
    return(list(beta = fit$beta, niter = fit$niter, converged = fit$converged,
                nonzero = fit$nonzero, loss = null_loss - fit$fit,
                objective = (null_loss + fit$objective) / 2, null_loss = null_loss,
                mode = data$mode, reads = fit$reads))
  }
  report <- NULL
  if (!is.null(on_level) || early) {
    end <- path_end_rule(early)
    previous <- 0
    report <- function(l, B, niter, converged) {
      dev_ratio <- 1 - engine_loss(data, omega, B) / null_loss
      if (!is.null(on_level)) {
        go_on <- on_level(l, list(lambda = lambda[l], nonzero = sum(B != 0), niter = niter,
                                  converged = converged, dev_ratio = dev_ratio))
        if (identical(go_on, FALSE)) return(FALSE)
      }
      ends <- early && .Call(C_R_path_ends, end, l, dev_ratio, previous)
      previous <<- dev_ratio
      !ends
    }
  }
  fit <- exact_path(exact_gram(data), omega, w$r, data$n, lambda,
                    penalty, thresh * null_loss, maxit, start, report)
  L <- length(fit$niter)
  loss <- vapply(seq_len(L), function(l) engine_loss(data, omega, fit$beta[, , l]), 0)
  penalties <- vapply(seq_len(L), function(l) sum(penalty * abs(fit$beta[, , l])), 0)
  list(beta = fit$beta, niter = fit$niter, converged = fit$converged,
       nonzero = as.integer(colSums(fit$beta != 0, dims = 2L)), loss = loss,
       objective = loss / 2 + lambda[seq_len(L)] * penalties, null_loss = null_loss,
       mode = "exact")
}

# R = t(x) y omega and the null loss tr(y omega t(y)) / n for a known omega,
# computed once for the data and that omega: the first level and the path
# both read them.
omega_weighted <- function(data, omega) {
  w <- data$weighted
  if (is.null(w) || !identical(w$omega, omega)) {
    w <- list(omega = omega, r = qm_xy(data$xty, omega), null_loss = engine_null_loss(data, omega))
    data$weighted <- w
  }
  w
}

engine_null_loss <- function(data, omega) {
  sum((data$y %*% omega) * data$y) / data$n
}

# loss(B) = tr((y - x B) omega t(y - x B)) / n.
engine_loss <- function(data, omega, B) {
  E <- data$y - design_times(data$x, B)
  sum((E %*% omega) * E) / data$n
}

# The least-squares fit of the unpenalised coefficients (`free`, a p x K
# logical) with every other one at zero: the normal equations of those
# coordinates, Q[k, m] S[j, l] over the free pairs, solved by a Cholesky
# factorisation when there are few; else (or when they are singular) by the
# path engine, `hold(weights)` fitting one level with the given weights,
# where an infinite weight holds a coefficient at zero.
unpenalised_fit <- function(gram_cols, S, R, free, hold) {
  p <- nrow(R)
  B <- matrix(0, p, ncol(R))
  idx <- which(free)
  if (length(idx) == 0L) return(B)
  k <- (idx - 1L) %% p + 1L
  j <- (idx - 1L) %/% p + 1L
  rows <- unique(k)
  if (length(idx) <= unpenalised_chol_limit) {
    q_free <- gram_cols(rows)[rows, , drop = FALSE]
    at <- match(k, rows)
    M <- q_free[at, at, drop = FALSE] * S[j, j, drop = FALSE]
    U <- tryCatch(chol(M), error = function(e) NULL)
    if (!is.null(U)) {
      B[idx] <- backsolve(U, forwardsolve(t(U), R[idx]))
      return(B)
    }
  }
  matrix(hold(ifelse(free, 0, Inf))$beta, p, ncol(R))
}

# The smallest level at which every coordinate with a positive weight stays
# at zero given the rest of B: |G[k, j]| <= scale * lambda * alpha *
# weights[k, j] with G = R - Q B t(S) at B (only the lasso part of the
# penalty holds a coefficient at zero). The quotient is rounded, and is
# raised by an ulp until the test holds, in the engine's arithmetic. With
# unpenalised coefficients in B, their next steps move G by a few roundings:
# a margin of that size keeps the first level clear of them. As glmnet's,
# the level divides the lasso's by max(alpha, path_alpha_floor): below the
# floor no level holds every coefficient at zero, and the first one has
# the ridge part's fit.
largest_level_bound <- function(G, weights, scale, margin = 0, alpha = 1) {
  pen <- weights > 0
  g <- abs(G[pen]) + rep_len(margin, ncol(weights))[col(weights)[pen]]
  w <- weights[pen]
  top <- max(g / (scale * w)) / max(alpha, path_alpha_floor)
  if (alpha >= path_alpha_floor) {
    # a larger top only raises the bounds, so only the entries still above
    # theirs are tested again
    a <- abs(G[pen])
    above <- which(a > scale * top * alpha * w)
    while (length(above) > 0L) {
      top <- top * (1 + .Machine$double.eps)
      above <- above[a[above] > scale * top * alpha * w[above]]
    }
  }
  top
}

# The rounding margin of the first level when unpenalised coefficients are
# non-zero in it (see largest_level_bound()), for the problem's R: one per response,
# from its own column, as responses fitted in units of their own (and their
# penalties) can lie far apart in size, and one margin from the largest
# would swamp the smaller ones' gradients.
start_margin <- function(R) start_margin_ulps * .Machine$double.eps * apply(abs(R), 2L, max)

# The largest useful level and the fit of the unpenalised coefficients at it,
# for a problem on Q (through gram_cols(cols) = Q[, cols]), S, R and n, the
# levels being weights of scale * lambda * weights.
largest_level_fit <- function(gram_cols, S, R, n, weights, hold, scale = n, alpha = 1) {
  free <- weights == 0
  B <- unpenalised_fit(gram_cols, S, R, free, hold)
  G <- R
  margin <- 0
  if (any(free)) {
    rows <- which(rowSums(B != 0) > 0)
    if (length(rows) > 0L) {
      G <- R - gram_cols(rows) %*% B[rows, , drop = FALSE] %*% S
      margin <- start_margin(R)
    }
  }
  list(lambda_max = largest_level_bound(G, weights, scale, margin, alpha), start = B)
}

#' The largest useful level
#'
#' Fits the unpenalised coefficients (penalty == 0) with all others at zero,
#' then finds the smallest lambda at which every penalised coefficient stays
#' at zero given that fit. The fit is by the normal equations of the
#' unpenalised coefficients (up to unpenalised_chol_limit of them),
#' otherwise, or when those are singular, by the fast path engine whichever
#' engine fits the path: it decides only the start, not the path's bits.
#' @return list(lambda_max, start), start the p x K fit.
#' @noRd
largest_level <- function(data, omega, penalty, thresh = 1e-7, maxit = 100000L, alpha = 1) {
  w <- omega_weighted(data, omega)
  # the unpenalised fit, when it takes coordinate descent, to a tolerance
  # well below the path's
  tol <- thresh * w$null_loss * unpenalised_tol_factor
  hold <- function(weights) {
    fast_path(data, w, path_problem(weights, 1, data$n), path_control(tol, maxit, data$mode))
  }
  data_gram_cols <- function(cols) {
    if (!is.null(data$gram)) return(data$gram[, cols, drop = FALSE])
    gram_cols(data$x, cols)
  }
  largest_level_fit(data_gram_cols, omega, w$r, data$n, penalty, hold, alpha = alpha)
}
