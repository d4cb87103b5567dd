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

# ---- Data ---------------------------------------------------------------------

# A design the engine reads in compressed columns: x~ = A[, cols] - u
# t(center), A a "dgCMatrix" whose slots p, i and x the native code reads in
# place (the list holds the slots themselves, not copies), cols NULL (all of
# A's columns) or the columns kept (the design's columns are then A's
# pointers begin and end at them, and A is not subset), center NULL (zeros)
# or one number per column of the design, u NULL (ones) or one per row.
# With an intercept the centres are u's column means, t(A) u / sum(u^2),
# and y is centred alike, so that t(u) x~ = 0 and t(u) y = 0, which the
# engine's residual mode relies on (engine.cpp). `matrix` is A itself, for
# the products formed in R.
csc_design <- function(A, center = NULL, u = NULL, cols = NULL) {
  list(p = A@p, i = A@i, x = A@x, dim = A@Dim,
       begin = if (!is.null(cols)) A@p[cols], end = if (!is.null(cols)) A@p[cols + 1L],
       center = center, u = u, matrix = A, cols = cols)
}

is_csc_design <- function(x) is.list(x) && !is.null(x$matrix)

# A dense design read in place as x~ = x - 1 t(center): the matrix x itself
# (not a centred copy) and its columns' centres, folded by the native code
# into its products as a sparse design's are. y is centred alike, so that
# t(1) x~ = 0 and t(1) y = 0, as residual mode relies on.
dense_design <- function(x, center) list(dense = x, center = center)

is_dense_design <- function(x) is.list(x) && !is.null(x$dense)

# Columns `cols` of a dense design's x~, formed (for the products made in R
# on a few columns, and the exact routine's t(x) x).
dense_centred <- function(x, cols = seq_len(ncol(x$dense))) {
  xc <- x$dense[, cols, drop = FALSE] - rep(x$center[cols], each = nrow(x$dense))
  dimnames(xc) <- NULL
  xc
}

# Columns `cols` of t(x~) x~ for a dense design: t(x) x~_c less the
# rounding residue m t(t(1) x~_c), with no cancellation of t(x) x - n m t(m).
dense_gram_cols <- function(x, cols) {
  xc <- dense_centred(x, cols)
  q <- qm_txy(x$dense, xc) - outer(x$center, colSums(xc))
  dimnames(q) <- NULL
  q
}

design_dim <- function(x) {
  if (is_dense_design(x)) return(dim(x$dense))
  if (!is_csc_design(x)) return(dim(x))
  c(x$dim[1L], if (is.null(x$cols)) x$dim[2L] else length(x$cols))
}

# The design's columns of a sparse design's A (all of them for NULL cols).
design_cols <- function(x) if (is.null(x$cols)) seq_len(x$dim[2L]) else x$cols

# The centring's two parts of a sparse design: m (zeros for NULL) and u
# (ones for NULL).
design_center <- function(x) if (is.null(x$center)) rep(0, design_dim(x)[2L]) else x$center
design_u <- function(x) if (is.null(x$u)) rep(1, x$dim[1L]) else x$u

# t(x) y (y dense): for a sparse design Matrix's product t(A) y less the
# centring term m t(t(u) y).
design_txy <- function(x, y) {
  if (is_dense_design(x)) {
    xty <- qm_txy(x$dense, y) - outer(x$center, colSums(y))
    dimnames(xty) <- NULL
    return(xty)
  }
  if (!is_csc_design(x)) return(qm_txy(x, y))
  xty <- as.matrix(Matrix::crossprod(x$matrix, y))
  if (!is.null(x$cols)) xty <- xty[x$cols, , drop = FALSE]
  if (!is.null(x$center)) xty <- xty - outer(x$center, colSums(design_u(x) * y))
  dimnames(xty) <- NULL
  xty
}

# x B (B dense): for a sparse design A B - u t(t(B) m).
design_times <- function(x, B) {
  if (is_dense_design(x)) {
    B <- matrix(B, ncol(x$dense))
    return(unname(x$dense %*% B) - rep(colSums(x$center * B), each = nrow(x$dense)))
  }
  if (!is_csc_design(x)) return(x %*% B)
  B <- matrix(B, design_dim(x)[2L])
  shift <- if (!is.null(x$center)) colSums(x$center * B)
  if (!is.null(x$cols)) {
    full <- matrix(0, x$dim[2L], ncol(B))
    full[x$cols, ] <- B
    B <- full
  }
  out <- as.matrix(x$matrix %*% B)
  if (!is.null(shift)) out <- out - outer(design_u(x), shift)
  dimnames(out) <- NULL
  out
}

# Columns `cols` of t(x) x for a sparse design, densely (p x length(cols)):
# t(A) A_c - m t(t(u) A_c) - t(A) u t(m_c) + (t(u) u) m t(m_c).
design_gram_cols <- function(x, cols) {
  A <- x$matrix
  u <- design_u(x)
  m <- design_center(x)
  kept <- design_cols(x)
  au <- as.vector(Matrix::crossprod(A, u))[kept]
  Q <- as.matrix(Matrix::crossprod(A, A[, kept[cols], drop = FALSE]))[kept, , drop = FALSE] -
    outer(m, au[cols]) - outer(au, m[cols]) + sum(u^2) * outer(m, m[cols])
  dimnames(Q) <- NULL
  if (length(cols) == length(kept)) Q <- (Q + t(Q)) / 2
  Q
}

#' The data of a fit, prepared once for any number of paths
#'
#' @param x The n x p design, centred (and scaled) by the caller, finite.
#' @param y The n x K response, likewise.
#' @param mode "covariance" fits on t(x) x (best when n is well above p),
#'   "residual" on x itself, holding the n x K residuals (no p x p matrix;
#'   best when p > n); "auto" picks residual mode when p > n, when t(x) x
#'   would take more than 1 GiB, or when p >= 500 K. Covariance mode pays
#'   for a column of t(x) x (n p operations) once for all K responses, where
#'   residual mode pays n per response at every visit of a coefficient; timed
#'   against each other on random designs, residual mode was the faster from
#'   p = 500 on for one response, covariance mode at p = 500 for ten.
#' @return An environment of class "qm_engine_data" holding x, y, their
#'   sizes, t(x) y and the chosen `mode`; t(x) x (or, in the native engine,
#'   the columns of it that a fit needed) is kept in it once computed, so that
#'   later paths on the same data reuse it.
#' @noRd
engine_data <- function(x, y, mode = "auto") {
  # x as it is (its dimnames do not matter to the native code): no copy of it
  y <- unname(y)
  d <- design_dim(x)
  n <- d[1L]
  p <- d[2L]
  if (mode == "auto") {
    residual <- p > n || p >= residual_mode_share * ncol(y) || 8 * p^2 > engine_gram_limit
    mode <- if (residual) "residual" else "covariance"
  }
  data <- new.env(parent = emptyenv())
  data$x <- x
  data$y <- y
  data$n <- n
  data$p <- p
  data$K <- ncol(y)
  data$mode <- mode
  data$xty <- design_txy(x, y)
  data$yty <- qm_crossprod(y)
  data$gram <- NULL
  data$cache <- NULL
  data$weighted <- NULL
  class(data) <- "qm_engine_data"
  data
}

# R = t(x) y omega and the null loss tr(y omega t(y)) / n for a known omega,
# computed once for the data and that omega: the first level and the path
# both read them.
engine_weighted <- function(data, omega) {
  w <- data$weighted
  if (is.null(w) || !identical(w$omega, omega)) {
    w <- list(omega = omega, r = qm_xy(data$xty, omega), null_loss = engine_null_loss(data, omega))
    data$weighted <- w
  }
  w
}

# The first L levels of a path's per-level entries `fields` (vectors, or
# p x K x levels arrays): the one place where a path that ended early is cut
# to the levels it fitted, whichever engine fitted it (the engine's sparse
# levels hold the fitted ones alone).
first_levels <- function(res, L, fields) {
  for (f in fields) {
    v <- res[[f]]
    d <- dim(v)
    if (is.null(d)) {
      if (length(v) > L) res[[f]] <- v[seq_len(L)]
    } else if (length(d) == 3L && d[3L] > L) {
      res[[f]] <- v[, , seq_len(L), drop = FALSE]
    }
  }
  res
}

# t(x) x, computed at first use and kept: for a sparse design p x p and
# dense, as the exact routine takes it.
engine_gram <- function(data) {
  if (is.null(data$gram)) {
    x <- data$x
    data$gram <- if (is_csc_design(x)) design_gram_cols(x, seq_len(data$p))
                 else if (is_dense_design(x)) qm_crossprod(dense_centred(x))
                 else qm_crossprod(x)
  }
  data$gram
}

engine_null_loss <- function(data, omega) {
  sum((data$y %*% omega) * data$y) / data$n
}

# loss(B) = tr((y - x B) omega t(y - x B)) / n.
engine_loss <- function(data, omega, B) {
  E <- data$y - design_times(data$x, B)
  sum((E %*% omega) * E) / data$n
}

# ---- The exact routine along a path -------------------------------------------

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
  first_levels(list(beta = beta, niter = niter, converged = converged, objective = objective),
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

# ---- The path -------------------------------------------------------------------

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
engine_path <- function(data, omega, lambda, penalty, thresh = 1e-7, maxit = 100000L,
                        engine = "fast", start = NULL, on_level = NULL, early = FALSE,
                        interval = 0, alpha = 1, ridge = NULL, sparse_beta = FALSE,
                        limits = NULL) {
  w <- engine_weighted(data, omega)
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
    fit <- engine_fast(data, w, lambda, penalty, thresh * null_loss, maxit, start, report_fast,
                       early = early, interval = interval, alpha = alpha, ridge = ridge,
                       sparse_beta = sparse_beta, limits = limits)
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

# The native path engine on prepared data, for the known omega's weighted
# data w (engine_weighted()); tol is absolute, on F. In covariance mode the
# columns of t(x) x that it computes are kept in the data for its later
# paths.
engine_fast <- function(data, w, lambda, penalty, tol, maxit, start, on_level, early = FALSE,
                        interval = 0, alpha = 1, ridge = NULL, sparse_beta = FALSE,
                        limits = NULL) {
  residual <- data$mode == "residual"
  fit <- engine_native_path(w$r, w$omega, penalty, lambda, tol, maxit, nscale = data$n,
                            x = data$x, y = if (residual) data$y, start = start,
                            residual = residual, cache = data$cache, on_level = on_level,
                            null_loss = if (early) w$null_loss, interval = interval,
                            alpha = alpha, ridge = ridge, sparse_beta = sparse_beta,
                            limits = limits)
  if (!residual) data$cache <- fit$cache
  fit
}

# The one R call of the native path engine (R_engine_path, engine.h): a path
# at the levels lambda, level l's weights scale * lambda[l] * penalty, on R
# = r (p x K) and S = s (K x K), F's divisor nscale; the quadratic term from
# q (p x p), or from the columns of t(x) x (read from and kept in `cache`),
# or in residual mode from x and y; tol absolute, on F. With null_loss given
# (the path's null loss) the path is a default one, which the engine ends
# early by glmnet's rule (constants.R); without, every level is fitted.
# on_level is called after a level at most every `interval` seconds (0:
# after every level). alpha is the lasso's share of the penalty, ridge NULL
# or the p x K weights of the ridge part (NULL: penalty); limits NULL or
# list(lower, upper), the p x K bounds on B. Returns the
# engine's list, its per-level entries cut to the levels fitted; beta is the
# p x K x L array, or with sparse_beta the levels' p x (K L) dgCMatrix
# (levels_matrix()).
engine_native_path <- function(r, s, penalty, lambda, tol, maxit, nscale, scale = nscale,
                               x = NULL, y = NULL, q = NULL, start = NULL, residual = FALSE,
                               cache = NULL, on_level = NULL, null_loss = NULL, interval = 0,
                               alpha = 1, ridge = NULL, sparse_beta = FALSE, limits = NULL) {
  control <- c(path_end_rule(!is.null(null_loss)),
               list(null_loss = if (is.null(null_loss)) 1 else null_loss, report_interval = interval,
                    alpha = alpha, sparse_beta = as.integer(sparse_beta)), limits)
  fit <- .Call(C_R_engine_path, x, y, q, r, s, penalty, ridge, lambda, start, as.double(nscale),
               as.double(scale), tol, maxit, as.integer(residual), cache, on_level, control)
  if (sparse_beta) fit$beta <- levels_matrix(fit$beta, nrow(r))
  first_levels(fit, fit$levels, c("beta", "niter", "converged", "objective", "fit", "nonzero"))
}

# The engine's sparse levels (list(p, i, x), the fitted levels' columns
# alone) as the p x (K L) dgCMatrix whose columns l K + 1, ..., l K + K are
# level l's B: the dense p x K x L array never exists, which for many
# predictors with few in use is most of a fit's memory.
levels_matrix <- function(b, p) dgc_matrix(b$i, b$p, b$x, c(as.integer(p), length(b$p) - 1L))

# A "dgCMatrix" of the slots i, p, x (0-based, each column's rows in
# increasing order, p from 0 to length(i)), which its maker vouches for:
# new() with the slots would check them again, which took half the time of a
# small fit, and so did new() of an empty one: that one is made once.
dgc_matrix <- function(i, p, x, dim, dimnames = list(NULL, NULL)) {
  m <- dgc_empty()
  methods::slot(m, "i", check = FALSE) <- i
  methods::slot(m, "p", check = FALSE) <- p
  methods::slot(m, "x", check = FALSE) <- x
  methods::slot(m, "Dim", check = FALSE) <- dim
  methods::slot(m, "Dimnames", check = FALSE) <- dimnames
  m
}

dgc_empty <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) {
      use_matrix()
      empty <<- methods::new("dgCMatrix")
    }
    empty
  }
})

# The default levels of a path: n of them, geometrically from top down to
# ratio times it.
geometric_levels <- function(top, ratio, n) top * ratio^seq(0, 1, length.out = n)

# ---- The largest useful level ------------------------------------------------------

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
    Qf <- gram_cols(rows)[rows, , drop = FALSE]
    at <- match(k, rows)
    M <- Qf[at, at, drop = FALSE] * S[j, j, drop = FALSE]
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
level_max <- function(G, weights, scale, margin = 0, alpha = 1) {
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
# non-zero in it (see level_max()), for the problem's R: one per response,
# from its own column, as responses fitted in units of their own (and their
# penalties) can lie far apart in size, and one margin from the largest
# would swamp the smaller ones' gradients.
start_margin <- function(R) start_margin_ulps * .Machine$double.eps * apply(abs(R), 2L, max)

# The largest useful level and the fit of the unpenalised coefficients at it,
# for a problem on Q (through gram_cols(cols) = Q[, cols]), S, R and n, the
# levels being weights of scale * lambda * weights.
start_level <- function(gram_cols, S, R, n, weights, hold, scale = n, alpha = 1) {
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
  list(lambda_max = level_max(G, weights, scale, margin, alpha), start = B)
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
engine_lambda_max <- function(data, omega, penalty, thresh = 1e-7, maxit = 100000L, alpha = 1) {
  w <- engine_weighted(data, omega)
  # the unpenalised fit, when it takes coordinate descent, to a tolerance
  # well below the path's
  tol <- thresh * w$null_loss * unpenalised_tol_factor
  hold <- function(weights) engine_fast(data, w, 1, weights, tol, maxit, NULL, NULL)
  gram_cols <- function(cols) {
    if (!is.null(data$gram)) return(data$gram[, cols, drop = FALSE])
    if (is_csc_design(data$x)) design_gram_cols(data$x, cols)
    else if (is_dense_design(data$x)) dense_gram_cols(data$x, cols)
    else qm_txy(data$x, data$x[, cols, drop = FALSE])
  }
  start_level(gram_cols, omega, w$r, data$n, penalty, hold, alpha = alpha)
}
