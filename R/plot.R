#' Plot the coefficient paths of a fit
#'
#' Draws each coefficient against `log(lambda)` or against the L1 norm of
#' its response's coefficients, one panel per response, with the number of
#' non-zero coefficients of the response along the top axis, as glmnet's
#' plot does. Base graphics only.
#'
#' @param x A `qm_mvreg` fit.
#' @param xvar `"lambda"` for `log(lambda)`, `"norm"` for the L1 norm.
#' @param label Whether to label the curves by the predictors' names at the
#'   end of the path.
#' @param ... Passed to [graphics::matplot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(100 * 6), 100, 6)
#' y <- x[, 1:2] %*% matrix(c(1, 0.5, -1, 1), 2) + matrix(rnorm(200), 100)
#' fit <- qm_mvreg(x, y, nlambda = 30)
#' plot(fit)
#' plot(fit, xvar = "norm", label = TRUE)
#' @export
plot.qm_mvreg <- function(x, xvar = c("lambda", "norm"), label = FALSE, ...) {
  call <- sys.call()
  xvar <- check_choice(xvar, c("lambda", "norm"), "xvar", call)
  label <- check_flag(label, "label", call)
  beta <- x$beta
  d <- dim(beta)
  K <- d[2L]
  if (K > 1L) {
    # up to three panels side by side (stacked, their axis labels met), then
    # a grid; room above each for the counts and the response's name
    layout <- if (K <= 3L) c(1L, K) else grDevices::n2mfrow(K)
    old <- graphics::par(mfrow = layout, mar = c(4, 4, 4.5, 1) + 0.1, mgp = c(2.5, 0.8, 0))
    on.exit(graphics::par(old))
  }
  for (k in seq_len(K)) {
    Bk <- matrix(beta[, k, ], d[1L], d[3L], dimnames = dimnames(beta)[c(1L, 3L)])
    nz <- colSums(Bk != 0)
    if (xvar == "lambda") {
      at <- log(x$lambda)
      xlab <- "Log Lambda"
    } else {
      at <- colSums(abs(Bk))
      xlab <- "L1 Norm"
    }
    main <- if (K > 1L) dimnames(beta)[[2L]][k] else ""
    graphics::matplot(at, t(Bk), type = "l", lty = 1, xlab = xlab,
                      ylab = "Coefficients", ...)
    # Above the axis of non-zero counts, not on it.
    if (nzchar(main)) graphics::title(main = main, line = 2.5)
    graphics::abline(h = 0, col = "grey", lty = 3)
    ticks <- pretty(at)
    ticks <- ticks[ticks >= min(at) & ticks <= max(at)]
    nz_at <- nz[vapply(ticks, function(t) which.min(abs(at - t)), 1L)]
    graphics::axis(3, at = ticks, labels = nz_at, tick = FALSE, line = 0)
    if (label) {
      end <- which.max(if (xvar == "lambda") -at else at)
      graphics::text(at[end], Bk[, end], rownames(Bk), cex = 0.6, pos = 4, xpd = TRUE)
    }
  }
  invisible(x)
}
