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
    stop_call(call, "'type_coef' = \"2norm\" needs several responses: it draws the 2-norm of each predictor's coefficients over them")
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
    Bk <- as.matrix(b[used, , drop = FALSE])
    if (length(used) > 0L) {
      do.call(graphics::matplot, c(list(at, t(Bk), type = "l", lty = 1, xlab = xlab, ylab = ylab),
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
      graphics::text(at[end], Bk[, end], rownames(Bk), cex = 0.6,
                     pos = if (xvar == "lambda") 2 else 4, xpd = TRUE)
    }
  }
  invisible(x)
}
