# The penalised solver: preparing a start, calling the native solver through
# .C, and packaging what it returns.

# The checked problem data of a fit: every message names the caller's
# argument.
blasso_problem <- function(Q, S, R, n, call) {
  Q <- check_factor(Q, "Q", call)
  S <- check_factor(S, "S", call)
  R <- check_data_matrix(R, "R", call)
  if (nrow(R) != nrow(Q) || ncol(R) != nrow(S)) {
    stop_call(call, "'R' must be %d x %d (nrow(Q) x nrow(S)), not %d x %d",
              nrow(Q), nrow(S), nrow(R), ncol(R))
  }
  if (!is_positive_definite(S)) stop_call(call, "'S' must be positive definite")
  n <- check_n(n, call)
  size <- problem_size(Q, S, R, n)
  if (!is.finite(size)) {
    stop_call(call, paste0(
      "'R' is too large for the objective to be a number: sum(R^2 / outer(diag(Q), diag(S))) / n ",
      "exceeds %.3g; divide 'R' (and the penalties) by a common factor, which divides the ",
      "coefficients by it"),
              .Machine$double.xmax)
  }
  prob <- list(Q = Q, S = S, R = R, n = n, size = size)
  # The native engine checks Q (a Cholesky factorisation of Q plus a rounding
  # sized ridge) before it fits; with no levels it does nothing else.
  tryCatch(blasso_fast(prob, matrix(0, nrow(R), ncol(R)), numeric(0), 0, 1L),
           error = function(e) stop_call(call, "%s", conditionMessage(e)))
  prob
}

#' Kronecker-structured lasso
#'
#' Minimises over the p x K coefficient matrix B
#' \deqn{F(B) = (\langle B, Q B S^T \rangle - 2 \langle R, B \rangle +
#'   2 \langle \Lambda, |B| \rangle) / n}{F(B) = (<B, Q B t(S)> - 2 <R, B> +
#'   2 <Lambda, |B|>) / n}
#' by cyclic coordinate descent, where \eqn{\langle X, Y \rangle}{<X, Y>} is
#' `sum(X * Y)`. The quadratic term is the Kronecker product of `S` and `Q`,
#' so a multivariate regression with known error precision is the case
#' `Q = t(X) %*% X`, `S = Omega`, `R = t(X) %*% Y %*% Omega` (see
#' [qm_mvreg()]).
#'
#' Sweeps over all coefficients run until the largest decrease of `F` by one
#' coefficient within a sweep is at most `tol`, or `maxit` sweeps have run.
#' `S` must be positive definite and `Q` positive semi-definite (up to
#' rounding), so that `F` is convex and bounded below.
#' A fit starts from `B = 0` or, warm, from `start`; a warm start from the
#' coefficients of an earlier fit continues it, for instance with a larger
#' `maxit` or at another penalty.
#'
#' @param Q A p x p symmetric matrix with positive diagonal.
#' @param S A K x K symmetric matrix with positive diagonal.
#' @param R The p x K matrix of the linear term.
#' @param lambda The penalty: a finite number >= 0 for every coefficient, or a
#'   p x K matrix of them, one per coefficient.
#' @param n The positive whole number that divides the objective (the number
#'   of observations in a regression).
#' @param tol Tolerance on the largest decrease of the objective within a
#'   sweep: a finite number >= 0.
#' @param maxit The largest number of sweeps, a positive whole number. For
#'   `engine = "fast"`, the largest number of passes: sweeps over its working
#'   set or over the non-zero coefficients.
#' @param engine `"exact"` for the library's coordinate-descent routine, bit
#'   for bit; `"fast"` for the path engine, which reaches the same optimum
#'   by sweeping a working set of coefficients (the non-zero ones, the
#'   unpenalised ones and those a screening rule keeps), checking the
#'   optimality conditions over all the others, and touching only the blocks
#'   that `S` couples (`S[l, j] != 0`). Both stop by the same rule: a full
#'   sweep in which no single step decreases `F` by more than `tol`. The
#'   fast engine also refuses a `Q` that is not positive semi-definite up to
#'   rounding.
#' @param thresh `NULL`, or a tolerance relative to the problem's own scale
#'   that replaces `tol`: `tol = thresh * sum(R^2 / H) / n` with
#'   `H[k, j] = Q[k, k] * S[j, j]`, the total decrease of `F` by a step from
#'   zero in each coefficient alone without penalty. For a regression this
#'   scale does not change with the units of `x` and `y` relative to `F`, so
#'   a given `thresh` gives the same relative accuracy whatever the units.
#' @param start `NULL` to start from zero, a p x K matrix of starting
#'   coefficients, or an earlier fit, whose coefficients are used.
#' @return An object of class `qm_blasso`, a list with
#'   \item{coefficients}{the p x K matrix B, with the dimnames of `R`;}
#'   \item{niter}{the number of sweeps run;}
#'   \item{converged}{`TRUE` when the largest decrease of the last sweep was
#'     at most `tol`. When `maxit` sweeps ran, the routine itself cannot tell;
#'     one further sweep from the result then decides (its total decrease at
#'     most `tol`), and is discarded;}
#'   \item{objective}{F(B);}
#'   \item{amat}{the solver's working matrix at B,
#'     `R - Q %*% B %*% t(S) + H * B` with `H[k, j] = Q[k, k] * S[j, j]`;}
#'   \item{lambda, n, tol, maxit}{the settings of the fit, `lambda` as a p x K
#'     matrix.}
#' @seealso [qm_blasso_path()] for a sequence of penalties, [qm_mvreg()].
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(200), 50, 4)
#' Q <- qm_crossprod(X)
#' S <- matrix(c(1, 0.5, 0.5, 1), 2, 2)
#' R <- qm_txyz(X, matrix(rnorm(100), 50, 2), S)
#' fit <- qm_blasso(Q, S, R, lambda = 5, n = 50)
#' fit
#' coef(fit)
#' # continue at a smaller penalty from where this fit stopped
#' fit2 <- qm_blasso(Q, S, R, lambda = 1, n = 50, start = fit)
#' fit2$niter
#' @export
qm_blasso <- function(Q, S, R, lambda, n, tol = 1e-7, maxit = 1000L, start = NULL,
                      engine = c("exact", "fast"), thresh = NULL) {
  call <- sys.call()
  engine <- check_choice(engine, c("exact", "fast"), "engine", call)
  blasso_fit(blasso_problem(Q, S, R, n, call), lambda, tol, maxit, start, call, engine, thresh)
}

#' @rdname qm_blasso
#' @param object,x A `qm_blasso` fit.
#' @param ... Unused.
#' @export
coef.qm_blasso <- function(object, ...) object$coefficients

#' @rdname qm_blasso
#' @param digits Significant digits to print.
#' @method print qm_blasso
#' @export
print.qm_blasso <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  B <- x$coefficients
  lam <- range(x$lambda)
  cat(sprintf("Kronecker-structured lasso: %d x %d coefficients, %d non-zero\n",
              nrow(B), ncol(B), sum(B != 0)))
  cat("penalty:   ", if (lam[1L] == lam[2L]) format(lam[1L], digits = digits)
                     else paste(format(lam, digits = digits), collapse = " to "), "\n")
  cat(sprintf("sweeps:     %d of at most %d (%s)\n", x$niter, x$maxit,
              if (x$converged) "converged" else "not converged"))
  cat("objective: ", format(x$objective, digits = digits), "\n")
  if (length(B) <= 60L) {
    cat("coefficients:\n")
    print(B, digits = digits)
  }
  invisible(x)
}

#' Lasso path over decreasing penalties
#'
#' Fits [qm_blasso()] at a decreasing sequence of penalty levels, each fit
#' warm-started from where the previous one stopped (its working matrix is
#' carried over, not recomputed). The penalty of coefficient (k, j) at level
#' `l` is `lambda[l] * weights[k, j]`.
#'
#' By default the levels run geometrically from the smallest level at which
#' every penalised coefficient is zero down to `lambda_min_ratio` times it.
#' Coefficients with weight 0 are not penalised: they are fitted first, by
#' least squares with every penalised coefficient at zero, and the largest
#' level is computed at that fit, `max(abs(G) / weights)` over the entries
#' with positive weight, `G = R - Q B t(S)` (just `max(abs(R) / weights)`
#' when every weight is positive). The first level starts from that fit, so
#' its penalised coefficients are all zero.
#'
#' @inheritParams qm_blasso
#' @param weights Penalty weights, a finite number >= 0 or a p x K matrix of
#'   them; for the default levels at least one must be positive.
#' @param lambda `NULL` for the default levels, or a non-increasing vector of
#'   finite levels >= 0.
#' @param nlambda Number of default levels.
#' @param lambda_min_ratio Smallest default level as a fraction of the
#'   largest, in (0, 1].
#' @return An object of class `qm_blasso_path`, a list with
#'   \item{lambda}{the levels;}
#'   \item{coefficients}{a p x K x `length(lambda)` array, slice `l` holding
#'     the fit at `lambda[l]`;}
#'   \item{nonzero, niter, converged, objective}{per level: the number of
#'     non-zero coefficients, the sweeps run, whether the fit converged and
#'     its objective;}
#'   \item{weights, n, tol, maxit}{the settings, `weights` as a p x K matrix.}
#' @seealso [qm_mvreg()] for a multivariate regression.
#' @examples
#' set.seed(1)
#' X <- matrix(rnorm(200), 50, 4)
#' S <- diag(2)
#' R <- qm_txyz(X, matrix(rnorm(100), 50, 2), S)
#' path <- qm_blasso_path(qm_crossprod(X), S, R, n = 50, nlambda = 5)
#' path
#' coef(path, 5)
#' @export
qm_blasso_path <- function(Q, S, R, n, weights = 1, lambda = NULL, nlambda = 20L,
                           lambda_min_ratio = 0.01, tol = 1e-7, maxit = 1000L,
                           engine = c("exact", "fast"), thresh = NULL) {
  call <- sys.call()
  engine <- check_choice(engine, c("exact", "fast"), "engine", call)
  prob <- blasso_problem(Q, S, R, n, call)
  blasso_path_run(prob, weights, lambda, nlambda, lambda_min_ratio, tol, maxit, call, engine,
                  thresh)
}

# The levels of a path and the start of its first level: given levels start
# from zero; the default levels from the fit of the unpenalised coefficients,
# at the largest useful level.
blasso_levels_start <- function(lambda, nlambda, lambda_min_ratio, prob, weights, tol, maxit,
                                call) {
  given <- check_path_levels(lambda, nlambda, lambda_min_ratio, call)
  if (!is.null(lambda)) return(list(levels = given$lambda, start = NULL))
  if (!any(weights > 0)) {
    stop_call(call, "'weights' must have a positive entry when 'lambda' is not given")
  }
  hold <- function(w) blasso_fast(prob, w, 1, tol * unpenalised_tol_factor, maxit)
  first <- largest_level_fit(function(cols) prob$Q[, cols, drop = FALSE], prob$S, prob$R, prob$n,
                       weights, hold, scale = 1)
  top <- first$lambda_max
  levels <- geometric_levels(top, given$lambda_min_ratio, nlambda)
  list(levels = levels, start = first$start)
}

blasso_path_run <- function(prob, weights, lambda, nlambda, lambda_min_ratio, tol, maxit,
                            call, engine = "exact", thresh = NULL) {
  p <- nrow(prob$R)
  K <- ncol(prob$R)
  weights <- check_weights(weights, "weights", p, K, call)
  control <- blasso_tol(prob, tol, thresh, maxit, call)
  first <- blasso_levels_start(lambda, nlambda, lambda_min_ratio, prob, weights, control$tol,
                        control$maxit, call)
  fit <- if (engine == "exact") {
    exact_path(prob$Q, prob$S, prob$R, prob$n, first$levels, weights, control$tol,
               control$maxit, first$start, scale = 1)
  } else {
    blasso_fast(prob, weights, first$levels, control$tol, control$maxit, first$start)
  }
  coefficients <- fit$beta
  if (!is.null(dimnames(prob$R))) dimnames(coefficients) <- c(dimnames(prob$R), list(NULL))
  structure(list(lambda = first$levels, coefficients = coefficients,
                 nonzero = as.integer(colSums(coefficients != 0, dims = 2L)),
                 niter = fit$niter, converged = fit$converged, objective = fit$objective,
                 weights = weights, n = prob$n, tol = control$tol, maxit = control$maxit),
            class = "qm_blasso_path")
}

#' @rdname qm_blasso_path
#' @param object,x A `qm_blasso_path`.
#' @param index `NULL` for the whole array of coefficients, or the position of
#'   one level, for its p x K matrix.
#' @param ... Unused.
#' @export
coef.qm_blasso_path <- function(object, index = NULL, ...) {
  if (is.null(index)) return(object$coefficients)
  if (!is_count(index) || index > length(object$lambda)) {
    stop("'index' must be the position of one of the ", length(object$lambda), " levels")
  }
  d <- dim(object$coefficients)
  matrix(object$coefficients[, , index], d[1L], d[2L],
         dimnames = dimnames(object$coefficients)[1:2])
}

#' @rdname qm_blasso_path
#' @param digits Significant digits to print.
#' @method print qm_blasso_path
#' @export
print.qm_blasso_path <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  d <- dim(x$coefficients)
  cat(sprintf("Kronecker-structured lasso path: %d x %d coefficients, %d levels\n",
              d[1L], d[2L], d[3L]))
  tab <- data.frame(lambda = signif(x$lambda, digits), nonzero = x$nonzero,
                    niter = x$niter, converged = x$converged,
                    objective = signif(x$objective, digits))
  print(tab, row.names = FALSE)
  invisible(x)
}
