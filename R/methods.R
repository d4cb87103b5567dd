# Methods of a fitted path: printing, coefficients and predictions at any
# penalty (interpolated between levels), fitted values and residuals.

#' Print a fitted path
#'
#' Prints the call, then one line per level: the penalty, the number of
#' non-zero coefficients, the percentage of the null loss explained, the
#' passes run and whether the level converged.
#'
#' @param x A `qm_mvreg` fit.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' fit <- qm_mvreg(as.matrix(mtcars[, -1]), mtcars$mpg, nlambda = 10)
#' fit
#' @method print qm_mvreg
#' @export
print.qm_mvreg <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  K <- dim(x$beta)[2L]
  if (K > 1L) {
    cat(sprintf("%d responses, error precision %s\n\n", K,
                if (x$omega_estimated) "estimated" else "given"))
  }
  tab <- data.frame(Lambda = signif(x$lambda, digits), Nonzero = x$nzero,
                    `%Dev` = round(100 * x$dev_ratio, 2), Sweeps = x$niter,
                    Converged = x$converged, check.names = FALSE)
  print(tab, right = TRUE)
  invisible(x)
}

# Where the penalties s fall on the path, as glmnet interpolates: linearly
# in lambda between the two neighbouring levels, clamped to the path's ends.
# The coefficients at s[i] are frac[i] * at left[i] + (1 - frac[i]) * at
# right[i].
lambda_interp <- function(lambda, s) {
  k <- length(lambda)
  if (k == 1L) {
    one <- rep(1L, length(s))
    return(list(left = one, right = one, frac = rep(1, length(s))))
  }
  span <- lambda[1L] - lambda[k]
  if (span == 0) {
    one <- rep(1L, length(s))
    return(list(left = one, right = one, frac = rep(1, length(s))))
  }
  pos <- (lambda[1L] - lambda) / span
  sf <- pmin(pmax((lambda[1L] - s) / span, 0), 1)
  coord <- stats::approx(pos, seq_len(k), sf, ties = "ordered")$y
  left <- floor(coord)
  right <- ceiling(coord)
  gap <- pos[left] - pos[right]
  frac <- ifelse(left == right | abs(gap) < .Machine$double.eps, 1,
                 (sf - pos[right]) / gap)
  list(left = as.integer(left), right = as.integer(right), frac = frac)
}

check_s <- function(s, call) {
  if (!is.numeric(s) || length(s) == 0L || !all(is.finite(s)) || any(s < 0)) {
    stop_call(call, "'s' must be NULL or a vector of finite penalties >= 0")
  }
  as.double(s)
}

# Intercepts and coefficients at the penalties s (NULL: the path's levels)
# as a (p + 1) x K x length(s) array.
coef_array <- function(fit, s, call) {
  beta <- fit$beta
  d <- dim(beta)
  rows <- c("(Intercept)", dimnames(beta)[[1L]])
  if (is.null(s)) {
    out <- array(0, c(d[1L] + 1L, d[2L], d[3L]),
                 dimnames = list(rows, dimnames(beta)[[2L]], dimnames(beta)[[3L]]))
    out[1L, , ] <- fit$a0
    out[-1L, , ] <- beta
    return(out)
  }
  s <- check_s(s, call)
  at <- lambda_interp(fit$lambda, s)
  out <- array(0, c(d[1L] + 1L, d[2L], length(s)),
               dimnames = list(rows, dimnames(beta)[[2L]], as.character(seq_along(s))))
  for (i in seq_along(s)) {
    a <- at$left[i]
    b <- at$right[i]
    f <- at$frac[i]
    out[1L, , i] <- f * fit$a0[, a] + (1 - f) * fit$a0[, b]
    out[-1L, , i] <- if (f == 1) beta[, , a] else f * beta[, , a] + (1 - f) * beta[, , b]
  }
  out
}

# One s: a (p + 1) x K matrix; several: the array, or for one response the
# (p + 1) x length(s) matrix.
shape_by_s <- function(a) {
  d <- dim(a)
  if (d[3L] == 1L) return(matrix(a, d[1L], d[2L], dimnames = dimnames(a)[1:2]))
  if (d[2L] == 1L) return(matrix(a, d[1L], d[3L], dimnames = dimnames(a)[c(1L, 3L)]))
  a
}

#' Coefficients and predictions of a fitted path
#'
#' The intercepts and coefficients, or the predictions, at the penalties `s`
#' (on the scale of `lambda`). A penalty between two levels of the path gets
#' the linear interpolation of the neighbouring levels' fits (as glmnet
#' does); one outside the path gets the fit at the nearer end.
#'
#' @param object A `qm_mvreg` fit.
#' @param s Penalties, or `NULL` for every level of the path.
#' @param newx A matrix of new predictors, with the columns of the fit's
#'   `x` (for a fit from a formula, a data frame is accepted).
#' @param type `"response"` for predictions, `"coefficients"` for the
#'   coefficients, `"nonzero"` for the positions of the non-zero
#'   coefficients.
#' @param ... Unused.
#' @return `coef()`: for one penalty a (p + 1) x K matrix whose first row is
#'   the intercepts; for several an array (p + 1) x K x `length(s)`, or a
#'   (p + 1) x `length(s)` matrix for one response. `predict()` with
#'   `type = "response"`: for one penalty an n x K matrix, for several an
#'   n x K x `length(s)` array (n x `length(s)` for one response).
#'   `type = "nonzero"`: per penalty, a list over the responses of the
#'   indices of the non-zero coefficients (for one response, the indices
#'   themselves). `fitted()` and `residuals()`: the predictions and the
#'   residuals on the data of the fit, shaped as `predict()`'s.
#' @examples
#' fit <- qm_mvreg(as.matrix(mtcars[, -(1:2)]), as.matrix(mtcars[, 1:2]), nlambda = 20)
#' coef(fit, s = 0.5)
#' predict(fit, as.matrix(mtcars[1:4, -(1:2)]), s = c(1, 0.1))
#' predict(fit, type = "nonzero", s = 1)
#' head(residuals(fit, s = 0.1))
#' @export
coef.qm_mvreg <- function(object, s = NULL, ...) {
  call <- sys.call()
  check_no_dots(call, ...)
  shape_by_s(coef_array(object, s, call))
}

#' @rdname coef.qm_mvreg
#' @export
predict.qm_mvreg <- function(object, newx, s = NULL,
                             type = c("response", "coefficients", "nonzero"), ...) {
  call <- sys.call()
  check_no_dots(call, ...)
  type <- check_choice(type, c("response", "coefficients", "nonzero"), "type", call)
  a <- coef_array(object, s, call)
  if (type == "coefficients") return(shape_by_s(a))
  if (type == "nonzero") {
    nz <- lapply(seq_len(dim(a)[3L]), function(i) {
      per <- lapply(seq_len(dim(a)[2L]), function(k) which(a[-1L, k, i] != 0))
      if (length(per) == 1L) per[[1L]] else stats::setNames(per, dimnames(a)[[2L]])
    })
    return(stats::setNames(nz, dimnames(a)[[3L]]))
  }
  if (missing(newx)) stop_call(call, "'newx' is needed for predictions")
  newx <- new_design(object, newx, call)
  d <- dim(a)
  out <- array(0, c(nrow(newx), d[2L], d[3L]),
               dimnames = list(rownames(newx), dimnames(a)[[2L]], dimnames(a)[[3L]]))
  for (i in seq_len(d[3L])) {
    B <- matrix(a[-1L, , i], d[1L] - 1L, d[2L])
    rows <- which(rowSums(B != 0) > 0)
    fx <- if (length(rows) == 0L) 0 else newx[, rows, drop = FALSE] %*% B[rows, , drop = FALSE]
    out[, , i] <- rep(a[1L, , i], each = nrow(newx)) + fx
  }
  shape_by_s(out)
}

# New predictors checked against the fit's design; for a fit from a formula
# a data frame goes through the fit's terms.
new_design <- function(object, newx, call) {
  if (is.data.frame(newx) && !is.null(object$terms)) {
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newx, xlev = object$xlevels)
    newx <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    newx <- newx[, colnames(newx) != "(Intercept)", drop = FALSE]
  }
  p <- dim(object$beta)[1L]
  if (!is.numeric(newx) || !is.matrix(newx)) stop_call(call, "'newx' must be a numeric matrix")
  if (ncol(newx) != p) {
    stop_call(call, "'newx' must have %d columns, as the fit's 'x', not %d", p, ncol(newx))
  }
  if (!all(is.finite(newx))) stop_call(call, "'newx' must hold finite numbers only")
  newx
}

#' @rdname coef.qm_mvreg
#' @export
fitted.qm_mvreg <- function(object, s = NULL, ...) {
  check_no_dots(sys.call(), ...)
  predict.qm_mvreg(object, object$x, s = s)
}

#' @rdname coef.qm_mvreg
#' @export
residuals.qm_mvreg <- function(object, s = NULL, ...) {
  check_no_dots(sys.call(), ...)
  f <- predict.qm_mvreg(object, object$x, s = s)
  y <- object$y
  if (length(dim(f)) == 3L) return(array(y, dim(f), dimnames(f)) - f)
  if (ncol(y) == 1L) return(drop(y) - f)
  y - f
}
