#' Plot the coefficient paths of a fit
#'
#' Draws each coefficient against the L1 norm of the coefficients, against
#' `log(lambda)` or against the fraction of the null loss explained
#' (`dev_ratio`), with the number of non-zero coefficients along the top
#' axis, as glmnet's plot does; for several responses one panel per
#' response (as glmnet's family "mgaussian" draws one plot per response),
#' whose L1 norm is that of the whole B, shared by the panels. Only the
#' predictors with a non-zero coefficient somewhere on the path are drawn.
#' Base graphics only.
#'
#' @param x A `qm_mvreg` fit.
#' @param xvar `"norm"` for the L1 norm of the coefficients (summed over the
#'   responses), `"lambda"` for `log(lambda)`, `"dev"` for the fraction of
#'   the null loss explained.
#' @param label Whether to label the curves by the predictors' names at the
#'   end of the path.
#' @param type_coef For several responses, `"coef"` (a panel per response)
#'   or `"2norm"`: one panel of each predictor's 2-norm of its coefficients
#'   over the responses (glmnet's `type.coef`, a name plot takes too).
#' @param ... Passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(100 * 6), 100, 6)
#' y <- x[, 1:2] %*% matrix(c(1, 0.5, -1, 1), 2) + matrix(rnorm(200), 100)
#' fit <- qm_mvreg(x, y, nlambda = 30)
#' plot(fit)
#' plot(fit, xvar = "lambda", label = TRUE)
#' plot(fit, xvar = "dev")
#' @export
plot.qm_mvreg <- function(x, xvar = c("norm", "lambda", "dev"), label = FALSE,
                          type_coef = c("coef", "2norm"), ...) {
  call <- sys.call()
  # glmnet's type.coef is type_coef; the rest are graphical parameters
  extra <- take_glmnet_names(list(...), "plot", "type_coef",
                             names(match.call(expand.dots = FALSE))[-1L], call, pass = TRUE)
  if (!is.null(extra$type_coef)) type_coef <- extra$type_coef
  extra$type_coef <- NULL
  xvar <- check_choice(xvar, c("norm", "lambda", "dev"), "xvar", call)
  label <- check_flag(label, "label", call)
  type_coef <- check_choice(type_coef, c("coef", "2norm"), "type_coef", call)
  betas <- fit_betas(x)
  if (type_coef == "2norm" && length(betas) == 1L) {
    stop_call(call, paste0(
      "'type_coef' = \"2norm\" needs several responses: it draws the 2-norm of each predictor's ",
      "coefficients over them"))
  }
  at <- switch(xvar,
               norm = Reduce(`+`, lapply(betas, function(b) Matrix::colSums(abs(b)))),
               lambda = log(x$lambda),
               dev = x$dev_ratio)
  xlab <- c(norm = "L1 Norm", lambda = "Log Lambda", dev = "Fraction Deviance Explained")[[xvar]]
  ylab <- "Coefficients"
  if (type_coef == "2norm") {
    # one panel: each predictor's coefficients as one 2-norm over the responses
    betas <- list(sqrt(Reduce(`+`, lapply(betas, function(b) b^2))))
    ylab <- "Coefficient 2Norms"
  }
  K <- length(betas)
  if (K > 1L) {
    # up to three panels side by side (stacked, their axis labels met), then
    # a grid; room above each for the counts and the response's name
    layout <- if (K <= 3L) c(1L, K) else grDevices::n2mfrow(K)
    old <- graphics::par(mfrow = layout, mar = c(4, 4, 4.5, 1) + 0.1, mgp = c(2.5, 0.8, 0))
    on.exit(graphics::par(old))
  }
  ticks <- pretty(at)
  ticks <- ticks[ticks >= min(at) & ticks <= max(at)]
  # the level nearest each tick
  near <- vapply(ticks, function(t) which.min(abs(at - t)), 1L)
  for (k in seq_len(K)) {
    b <- betas[[k]]
    nz <- diff(b@p)
    used <- which(Matrix::rowSums(b != 0) > 0)
    bk <- as.matrix(b[used, , drop = FALSE])
    if (length(used) > 0L) {
      do.call(graphics::matplot, c(list(at, t(bk), type = "l", lty = 1, xlab = xlab, ylab = ylab),
                                   extra))
    } else {
      do.call(graphics::plot, c(list(range(at), c(-1, 1), type = "n", xlab = xlab, ylab = ylab),
                                extra))
    }
    # above the axis of non-zero counts, not on it
    if (K > 1L) graphics::title(main = names(betas)[k], line = 2.5)
    graphics::abline(h = 0, col = "grey", lty = 3)
    graphics::axis(3, at = ticks, labels = nz[near], tick = FALSE, line = 0)
    if (label && length(used) > 0L) {
      end <- which.max(if (xvar == "lambda") -at else at)
      graphics::text(at[end], bk[, end], rownames(bk), cex = 0.6,
                     pos = if (xvar == "lambda") 2 else 4, xpd = TRUE)
    }
  }
  invisible(x)
}

#' Partial correlations of the errors, and their plot
#'
#' The partial correlations of the errors that a fit's Omega implies,
#' `-Omega[j, k] / sqrt(Omega[j, j] * Omega[k, k])` off the diagonal (1 on
#' it): the correlation of two responses' errors given the other responses'
#' errors. A zero in an estimated Omega is a pair of responses whose errors
#' are unrelated given the rest. The plot draws them as a heat map, blue
#' for negative, red for positive, each cell with its value and the zeros
#' blank.
#'
#' @param object A `qm_mvreg` fit of several responses or a `qm_cv_mvreg`
#'   of one.
#' @param s For a fit, one of its levels (`object$lambda`), the last by
#'   default; for a cross-validation `"lambda_1se"` (the default) or
#'   `"lambda_min"`: the estimate at the level of the response penalised
#'   least there (see [coef.qm_cv_mvreg()]). A known Omega is the same at
#'   every level.
#' @param x A `qm_partial_cor`.
#' @param digits The digits of the values printed in the cells.
#' @param ... Passed to [graphics::image()].
#' @return `qm_partial_cor()`: a K x K matrix of class `qm_partial_cor`,
#'   with the responses' names. `plot()`: `x`, invisibly.
#' @examples
#' set.seed(4)
#' x <- matrix(rnorm(100 * 8), 100, 8)
#' e <- matrix(rnorm(300), 100, 3) %*% chol(0.8^abs(outer(1:3, 1:3, "-")))
#' y <- x[, 1:3] + e
#' fit <- qm_mvreg(x, y, nlambda = 20)
#' pc <- qm_partial_cor(fit)
#' pc
#' plot(pc)
#' @export
qm_partial_cor <- function(object, s = NULL) {
  call <- sys.call()
  if (inherits(object, "qm_cv_mvreg")) {
    s <- if (is.null(s)) "lambda_1se" else s
    if (!is.character(s) || length(s) != 1L || !s %in% c("lambda_1se", "lambda_min")) {
      stop_call(call, "'s' must be \"lambda_1se\" or \"lambda_min\" for a cross-validation")
    }
    level <- max(object$index[sub("lambda_", "", s), ])
    object <- object$fit
  } else if (inherits(object, "qm_mvreg")) {
    L <- length(object$lambda)
    level <- if (is.null(s)) L else match(s, object$lambda)
    if (length(level) != 1L || is.na(level)) {
      stop_call(call, "'s' must be one of the fit's levels ('lambda' of the fit)")
    }
  } else {
    stop_call(call, "'object' must be a fit of qm_mvreg() or qm_cv_mvreg()")
  }
  omega <- object$omega
  if (length(dim(omega)) == 3L) omega <- omega[, , level]
  if (!is.matrix(omega) || nrow(omega) < 2L) {
    stop_call(call, "'object' must be a fit of several responses")
  }
  pc <- -stats::cov2cor(omega)
  diag(pc) <- 1
  structure(pc, class = "qm_partial_cor")
}

#' @rdname qm_partial_cor
#' @method print qm_partial_cor
#' @export
print.qm_partial_cor <- function(x, digits = 3L, ...) {
  print(round(unclass(x), digits))
  invisible(x)
}

#' @rdname qm_partial_cor
#' @method plot qm_partial_cor
#' @export
plot.qm_partial_cor <- function(x, digits = 2L, ...) {
  pc <- unclass(x)
  K <- nrow(pc)
  names <- rownames(pc)
  if (is.null(names)) names <- paste0("y", seq_len(K))
  shown <- pc
  diag(shown) <- NA
  shown[shown == 0] <- NA
  args <- list(x = seq_len(K), y = seq_len(K), z = shown[, rev(seq_len(K)), drop = FALSE],
               zlim = c(-1, 1), col = grDevices::hcl.colors(21L, "Blue-Red 3"),
               axes = FALSE, xlab = "", ylab = "", main = "Partial correlations of the errors")
  extra <- list(...)
  args[names(extra)] <- extra
  do.call(graphics::image, args)
  graphics::axis(1, at = seq_len(K), labels = names, las = 2, tick = FALSE)
  graphics::axis(2, at = seq_len(K), labels = rev(names), las = 1, tick = FALSE)
  graphics::box()
  cells <- which(!is.na(shown), arr.ind = TRUE)
  if (nrow(cells) > 0L) {
    graphics::text(cells[, 1L], K + 1L - cells[, 2L],
                   formatC(shown[cells], format = "f", digits = digits), cex = 0.8)
  }
  invisible(x)
}
