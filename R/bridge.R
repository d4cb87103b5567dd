# The native path engine's one R entry, the engine's data and its caches.

#' The data of a fit, prepared once for any number of paths
#'
#' @param x The n x p design, centred (and scaled) by the caller, finite.
#' @param y The n x K response, likewise.
#' @param mode "covariance" fits on t(x) x (best when n is well above p),
#'   "residual" on x itself, holding the n x K residuals (no p x p matrix;
#'   best when p > n); "auto" picks residual mode when p > n, when t(x) x
#'   would take more than 1 GiB, or when p >= 500 K. Covariance mode pays
#'   for a column of t(x) x (n p operations) once for all K responses, where
#'   residual mode pays n per response at every visit of a coefficient, so
#'   residual mode is the faster from about p = 500 K on (constants.R).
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

# The engine's data `data` (of engine_data()) for a fit of its own: the
# same design and products, its caches (the Gram columns, the omega-weighted
# products) empty, so that a fit of data shared with others runs as it
# would alone: the path reads a column another fit cached where it would
# compute one itself, and the numbers can differ in their last bits.
engine_data_own <- function(data) {
  own <- list2env(mget(c("x", "y", "n", "p", "K", "mode", "xty", "yty"), envir = data),
                  parent = emptyenv())
  own$gram <- NULL
  own$cache <- NULL
  own$weighted <- NULL
  class(own) <- class(data)
  own
}

# t(x) x, computed at first use and kept: for a sparse design p x p and
# dense, as the exact routine takes it (symmetric to the bit).
engine_gram <- function(data) {
  if (is.null(data$gram)) {
    x <- data$x
    data$gram <- if (is_csc_design(x)) symmetric_part(gram_cols(x, seq_len(data$p)))
                 else if (is_dense_design(x)) qm_crossprod(dense_centred(x))
                 else qm_crossprod(x)
  }
  data$gram
}

symmetric_part <- function(Q) (Q + t(Q)) / 2

# Columns `cols` of t(x) x (p x length(cols)) for a design x: a matrix, a
# dense design or a sparse one, its centring folded in as the native
# engine's Gram cache folds it (src/gram.h).
gram_cols <- function(x, cols) .Call(C_R_gram_columns, x, as.integer(cols))

# The native path engine's three inputs, built here alone (R_engine_path):
# the data, list(x, y, q, r, s, cache): R = r (p x K) and S = s (K x K),
# the quadratic term from q (p x p), or from the columns of t(x) x (read
# from and kept in `cache`), or in residual mode from x and y.
path_data <- function(r, s, x = NULL, y = NULL, q = NULL, cache = NULL) {
  list(x = x, y = y, q = q, r = r, s = s, cache = cache)
}

# The problem: level l's weights scale * lambda[l] * penalty, F's divisor
# nscale; alpha the lasso's share of the penalty, ridge NULL or the p x K
# weights of the ridge part (NULL: penalty), start NULL or the first level's
# p x K coefficients, limits NULL or list(lower, upper), the p x K bounds on
# B.
path_problem <- function(penalty, lambda, nscale, scale = nscale, start = NULL, alpha = 1,
                         ridge = NULL, limits = NULL) {
  c(list(penalty = penalty, ridge = ridge, lambda = as.double(lambda), start = start,
         nscale = as.double(nscale), scale = as.double(scale), alpha = alpha),
    limits)
}

# The control: tol absolute, on F; mode the engine data's. With null_loss
# given (the path's null loss) the path is a default one, which the engine
# ends early by glmnet's rule (constants.R); without, every level is fitted.
# on_level is called after a level at most every `interval` seconds (0:
# after every level). beta comes with sparse_beta as the levels' p x (K L)
# dgCMatrix (levels_matrix()).
path_control <- function(tol, maxit, mode = "covariance", null_loss = NULL, on_level = NULL,
                         interval = 0, sparse_beta = FALSE) {
  c(path_end_rule(!is.null(null_loss)),
    list(tol = tol, maxit = maxit, mode = native_code("mode", mode), null_loss = null_loss %or% 1,
         report_interval = interval, on_level = on_level, sparse_beta = as.integer(sparse_beta)))
}

# The native path engine on prepared data, for the known omega's weighted
# data w (omega_weighted()), on the problem and control of path_problem()
# and path_control(). In covariance mode the columns of t(x) x that it
# computes are kept in the data for its later paths.
fast_path <- function(data, w, problem, control) {
  residual <- data$mode == "residual"
  fit <- native_path(path_data(w$r, w$omega, x = data$x, y = if (residual) data$y,
                               cache = data$cache),
                     problem, control)
  if (!residual) data$cache <- fit$cache
  fit
}

# The one R call of the native path engine (R_engine_path, engine.h) on the
# lists of path_data(), path_problem() and path_control(). Returns the
# engine's list, its per-level entries cut to the levels fitted; beta is the
# p x K x L array, or with sparse_beta the levels' p x (K L) dgCMatrix.
native_path <- function(data, problem, control) {
  fit <- .Call(C_R_engine_path, data, problem, control)
  if (identical(control$sparse_beta, 1L)) fit$beta <- levels_matrix(fit$beta, nrow(data$r))
  truncate_levels(fit, fit$levels, c("beta", "niter", "converged", "objective", "fit", "nonzero"))
}

# The first L levels of a path's per-level entries `fields` (vectors, or
# p x K x levels arrays): the one place where a path that ended early is cut
# to the levels it fitted, whichever engine fitted it (the engine's sparse
# levels hold the fitted ones alone).
truncate_levels <- function(res, L, fields) {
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

# The engine's sparse levels (list(p, i, x), the fitted levels' columns
# alone) as the p x (K L) dgCMatrix whose columns l K + 1, ..., l K + K are
# level l's B: the dense p x K x L array never exists, which for many
# predictors with few in use is most of a fit's memory.
levels_matrix <- function(b, p) dgc_matrix(b$i, b$p, b$x, c(as.integer(p), length(b$p) - 1L))
