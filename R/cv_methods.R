# The methods of a cross-validation object: coef, predict, print and plot.
# The penalties named by s: a chosen level (glmnet's names, "lambda.1se"
# and "lambda.min", are the same), or numbers.
cv_s <- function(object, s, call) {
  if (is.numeric(s)) return(s)
  choices <- c("lambda_1se", "lambda_min")
  if (identical(s, choices)) s <- choices[1L]
  if (is.character(s) && length(s) == 1L) s <- sub("^lambda[.]", "lambda_", s)
  if (!is.character(s) || length(s) != 1L || !s %in% choices) {
    stop_call(call, "'s' must be \"lambda_1se\", \"lambda_min\" or numeric penalty values")
  }
  object[[s]]
}

#' Coefficients and predictions of the cross-validated model
#'
#' The full-data fit's coefficients or predictions ([coef.qm_mvreg()],
#' [predict.qm_mvreg()]) at the penalty chosen by cross-validation, or at
#' any others. With a level per response (several responses, `"mse"` or
#' `"mae"`), `s = "lambda_1se"` or `"lambda_min"` gives each response's
#' column at its own level: column k of `coef()` is column k of the fit's
#' coefficients at `object$lambda_min[k]`, and of `predict()` likewise
#' (numeric `s` evaluates every response at each value, as the fit's
#' methods do). With an estimated `omega`, the fit is the one at
#' `lambda_omega_min`, and `object$fit$omega` holds its estimates, one per
#' level; for `lambda_omega_min = Inf` it is the uncoupled fit's diagonal
#' `omega`, not an estimate. The estimate that goes with the coefficients
#' at a chosen `s` is the one at the level of the response penalised least,
#' `object$fit$omega[, , max(object$index["1se", ])]` for `"lambda_1se"`
#' (`"min"` for `"lambda_min"`); see [qm_cv_mvreg()] for why.
#'
#' @param object A `qm_cv_mvreg` from [qm_cv_mvreg()].
#' @param s `"lambda_1se"` (the default), `"lambda_min"` (or glmnet's names
#'   `"lambda.1se"`, `"lambda.min"`), or penalty values
#'   (interpolated between the levels of the path).
#' @param newx The matrix of new predictors, with the columns of `x`.
#' @param ... Further arguments of the fit's method (e.g. `type` for
#'   predict).
#' @return As [coef.qm_mvreg()] and [predict.qm_mvreg()].
#' @examples
#' set.seed(2)
#' x <- matrix(rnorm(300), 50, 6)
#' y <- 2 * x[, 1] - x[, 2] + rnorm(50)
#' cv <- qm_cv_mvreg(x, y, nfolds = 5, nlambda = 30)
#' coef(cv)                      # at lambda_1se
#' coef(cv, s = "lambda_min")
#' predict(cv, x[1:4, ], s = c(cv$lambda_min, 0.1))
#' @export
coef.qm_cv_mvreg <- function(object, s = c("lambda_1se", "lambda_min"), ...) {
  at <- cv_s(object, s, sys.call())
  a <- coef(object$fit, s = at, ...)
  if (is.character(s) && length(at) > 1L) cv_own_levels(a, length(at)) else a
}

#' @rdname coef.qm_cv_mvreg
#' @export
predict.qm_cv_mvreg <- function(object, newx, s = c("lambda_1se", "lambda_min"), ...) {
  at <- cv_s(object, s, sys.call())
  a <- predict(object$fit, newx, s = at, ...)
  if (is.character(s) && length(at) > 1L) cv_own_levels(a, length(at)) else a
}

#' Print or plot a cross-validation
#'
#' `print()` shows the chosen penalties with their error, its standard error
#' and the number of non-zero coefficients, or with a level per response
#' each response's levels with its own error and standard error (and with
#' an estimated `omega`, each `lambda_omega`'s error and the standard error
#' of its gap to the best, `cvm_omega` and `cvsd_omega`, or for the deviance
#' the smallest error at each). `plot()` draws the
#' cross-validated error against log(lambda) with one-standard-error bars,
#' the numbers of non-zero coefficients along the top (of the summed curve
#' `cvm`), and dotted lines at `lambda_min` and `lambda_1se` (each
#' response's, when each has its own, labelled by the responses' names);
#' with several responses the y axis is the sum over the responses of each
#' one's error over its variance (its standard deviation for `"mae"`);
#' with an estimated `omega`, the curves of the other grid values are drawn
#' as grey lines, told apart from the chosen one's in a legend.
#'
#' @param x A `qm_cv_mvreg` from [qm_cv_mvreg()].
#' @param digits Significant digits to print.
#' @param sign_lambda `1` to plot against log(lambda), `-1` against
#'   -log(lambda) (glmnet's `sign.lambda`, a name plot takes too).
#' @param ... For plot, graphical parameters passed to [plot()] (`main`,
#'   `ylim`, ...); unused by print.
#' @return `x`, invisibly.
#' @examples
#' set.seed(3)
#' x <- matrix(rnorm(400), 50, 8)
#' y <- cbind(x[, 1] + rnorm(50), x[, 1] - x[, 2] + rnorm(50))
#' cv <- qm_cv_mvreg(x, y, nfolds = 5, nlambda = 20, lambda_omega = c(0.3, 0.03))
#' print(cv)
#' plot(cv)
#' @method print qm_cv_mvreg
#' @export
print.qm_cv_mvreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Measure:", x$name, "\n\n")
  i <- as.vector(t(x$index))
  if (ncol(x$index) > 1L) {
    # each response at its own levels, with its own error
    k <- rep(seq_len(ncol(x$index)), 2L)
    tab <- data.frame(Lambda = x$lambda[i], Index = i,
                      Measure = x$cvm_response[cbind(i, k)], SE = x$cvsd_response[cbind(i, k)],
                      row.names = paste(rep(c("min", "1se"), each = ncol(x$index)),
                                        colnames(x$index)))
  } else {
    tab <- data.frame(Lambda = x$lambda[i], Index = i, Measure = x$cvm[i], SE = x$cvsd[i],
                      Nonzero = x$nzero[i], row.names = c("min", "1se"))
  }
  print(tab, digits = digits)
  if (!is.null(x$lambda_omega)) {
    if (is.na(x$lambda_omega_min)) {
      cat(sprintf("\nthe two-stage Omega chosen over %d values of lambda_omega\n",
                  length(x$lambda_omega)))
    } else {
      cat(sprintf("\nlambda_omega: %s chosen from %d values%s\n",
                  format(x$lambda_omega_min, digits = digits), length(x$lambda_omega),
                  if (is.null(x$two_stage_omega)) "" else " and the two-stage Omega"))
    }
    lo <- x$lambda_omega
    if (!is.null(x$two_stage_omega)) lo <- c(vapply(lo, format, "", digits = digits), "two-stage")
    grid <- if (is.null(x$cvm_omega)) {
      data.frame(lambda_omega = x$lambda_omega,
                 "min Measure" = apply(x$cvm_grid, 2L, min, na.rm = TRUE),
                 "at Lambda" = x$lambda[apply(x$cvm_grid, 2L, which.min)],
                 check.names = FALSE)
    } else {
      # what chose it: the error at the responses' own lambda_min
      data.frame(lambda_omega = lo, Measure = x$cvm_omega,
                 "SE of gap to best" = x$cvsd_omega, check.names = FALSE)
    }
    print(grid, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

#' @rdname print.qm_cv_mvreg
#' @export
plot.qm_cv_mvreg <- function(x, sign_lambda = 1, ...) {
  # glmnet's sign.lambda is sign_lambda; the rest are graphical parameters
  extra <- take_glmnet_names(list(...), "plot", "sign_lambda",
                             names(match.call(expand.dots = FALSE))[-1L], sys.call(), pass = TRUE)
  if (!is.null(extra$sign_lambda)) sign_lambda <- extra$sign_lambda
  extra$sign_lambda <- NULL
  if (!identical(sign_lambda, 1) && !identical(sign_lambda, -1)) {
    stop_call(sys.call(), "'sign_lambda' must be 1 or -1")
  }
  u <- sign_lambda * log(x$lambda)
  others <- if (is.null(x$cvm_grid)) NULL else x$cvm_grid[, -cv_member_chosen(x), drop = FALSE]
  # several responses' errors are summed, each over its variance (its
  # standard deviation for absolute errors), so that units do not weigh
  ylab <- if (is.null(x$cvm_response)) x$name else
    sprintf("Sum over responses of %s / %s", tolower(x$name),
            if (x$type_measure == "mae") "sd" else "variance")
  args <- list(x = u, y = x$cvm, type = "n",
               ylim = range(x$cvup, x$cvlo, others, na.rm = TRUE),
               xlab = if (sign_lambda > 0) "log(lambda)" else "-log(lambda)", ylab = ylab)
  main <- if (is.null(x$lambda_omega)) NULL else cv_member_label(x, 3L)
  if ("main" %in% names(extra)) main <- extra$main
  args[names(extra)] <- extra
  args$main <- NULL
  do.call(graphics::plot, args)
  # above the axis of non-zero counts
  if (!is.null(main)) graphics::title(main = main, line = 2.5)
  if (!is.null(others) && ncol(others) > 0L) {
    graphics::matlines(u, others, lty = 1, col = "grey75")
  }
  bar <- 0.01 * diff(range(u))
  graphics::segments(u, x$cvlo, u, x$cvup, col = "darkgrey")
  graphics::segments(u - bar, x$cvlo, u + bar, x$cvlo, col = "darkgrey")
  graphics::segments(u - bar, x$cvup, u + bar, x$cvup, col = "darkgrey")
  graphics::points(u, x$cvm, pch = 20, col = "red")
  graphics::axis(3, at = u, labels = x$nzero, tick = FALSE, line = 0)
  # one legend, top left, where the error is low and the 1se lines are not
  key <- list(legend = character(), col = character(), pch = numeric(), lty = numeric())
  add_key <- function(legend, col, pch, lty) {
    key <<- Map(c, key, lapply(list(legend, col, pch, lty), rep_len, length(legend)))
  }
  if (!is.null(others) && ncol(others) > 0L) {
    add_key(cv_member_label(x, 3L), "red", 20, NA)
    add_key(if (is.null(x$two_stage_omega)) "the other lambda_omega values"
            else "the other members", "grey75", NA, 1)
  }
  marks <- sign_lambda * log(c(x$lambda_min, x$lambda_1se))
  if (length(marks) > 2L) {
    # each response's levels, told apart by their type and labelled by the
    # responses they belong to, the labels of one line stacked
    K <- length(x$lambda_min)
    graphics::abline(v = unique(marks[seq_len(K)]), lty = 3)
    graphics::abline(v = unique(marks[K + seq_len(K)]), lty = 2)
    who <- names(x$lambda_min)
    if (is.null(who)) who <- paste0("y", seq_len(K))
    usr <- graphics::par("usr")
    line_h <- graphics::strheight("M", cex = 0.65) * 1.3
    for (half in 0:1) {
      at <- marks[half * K + seq_len(K)]
      labels <- tapply(who, at, paste, collapse = "\n")
      y0 <- if (half == 0L) usr[3L] + line_h else usr[4L] - line_h
      graphics::text(as.numeric(names(labels)), y0, labels, pos = 4, offset = 0.15, cex = 0.65,
                     col = if (half == 0L) "black" else "grey30")
    }
    add_key(c("each response's lambda_min", "its lambda_1se"), "black", NA, c(3, 2))
    graphics::legend("topleft", key$legend, col = key$col, pch = key$pch, lty = key$lty,
                     bty = "n", cex = 0.75)
    return(invisible(x))
  }
  if (length(key$legend) > 0L) {
    graphics::legend("topleft", key$legend, col = key$col, pch = key$pch, lty = key$lty,
                     bty = "n", cex = 0.75)
  }
  graphics::abline(v = marks, lty = 3)
  # labelled on the outer side of each line, so that close lines stay legible
  side <- if ((marks[1L] <= marks[2L]) == (sign_lambda > 0)) c(2, 4) else c(4, 2)
  low <- graphics::par("usr")[3L] + graphics::strheight("M", cex = 0.75)
  graphics::text(marks, low, c("min", "1se"), pos = side, offset = 0.2, cex = 0.75)
  invisible(x)
}

# The grid member a CV chose: its column of cvm_grid, and its label.
cv_member_chosen <- function(x) {
  if (is.na(x$lambda_omega_min)) ncol(x$cvm_grid) else match(x$lambda_omega_min, x$lambda_omega)
}
cv_member_label <- function(x, digits) {
  if (is.na(x$lambda_omega_min)) "the two-stage Omega"
  else sprintf("lambda_omega = %s", format(x$lambda_omega_min, digits = digits))
}
