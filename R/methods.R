# Methods of a fitted path: printing, coefficients and predictions at any
# penalty (interpolated between levels), fitted values and residuals.

#' Print a fitted path
#'
#' Prints the call, then one line per level: the penalty, the number of
#' predictors in use (`df`: with a non-zero coefficient for any response),
#' the percentage of the null loss explained, the passes run and whether the
#' level converged.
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
  K <- nrow(x$a0)
  if (K > 1L) {
    cat(sprintf("%d responses, error precision %s\n\n", K,
                if (x$omega_estimated) "estimated" else "given"))
  }
  tab <- data.frame(Lambda = signif(x$lambda, digits), Df = x$df,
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

# The fit's coefficients as one p x L dgCMatrix per response, for one
# response as for several.
fit_betas <- function(fit) {
  use_matrix()
  if (is.list(fit$beta)) fit$beta else list(fit$beta)
}

# Intercepts (K x length(s)) and, per response, the p x length(s)
# coefficients (dgCMatrix) at the penalties s, or at every level for
# s = NULL; the columns named as glmnet names them ("s0", ... for the
# levels; "s1", ... for given s with one response, "1", ... with several).
coef_at <- function(fit, s, call) {
  betas <- fit_betas(fit)
  if (is.null(s)) return(list(a0 = fit$a0, beta = betas))
  s <- check_s(s, call)
  at <- lambda_interp(fit$lambda, s)
  names <- if (length(betas) == 1L) paste0("s", seq_along(s)) else as.character(seq_along(s))
  left <- Matrix::Diagonal(x = at$frac)
  right <- Matrix::Diagonal(x = 1 - at$frac)
  beta <- lapply(betas, function(b) {
    # zeros times a weight of 0 would stay as stored zeros
    b <- Matrix::drop0(b[, at$left, drop = FALSE] %*% left + b[, at$right, drop = FALSE] %*% right)
    b@Dimnames[[2L]] <- names
    b
  })
  a0 <- fit$a0[, at$left, drop = FALSE] * rep(at$frac, each = nrow(fit$a0)) +
    fit$a0[, at$right, drop = FALSE] * rep(1 - at$frac, each = nrow(fit$a0))
  dimnames(a0) <- list(rownames(fit$a0), names)
  list(a0 = a0, beta = beta)
}

# coef()'s shapes: per response the (p + 1) x length(s) dgCMatrix whose
# first row, "(Intercept)", is the intercepts; one response's alone, several
# in a list named by the responses (glmnet's family "mgaussian").
coef_shape <- function(co) {
  out <- lapply(seq_along(co$beta), function(k) {
    methods::rbind2(matrix(co$a0[k, ], 1L, dimnames = list("(Intercept)", NULL)), co$beta[[k]])
  })
  if (length(out) == 1L) out[[1L]] else stats::setNames(out, rownames(co$a0))
}

#' Coefficients and predictions of a fitted path
#'
#' The intercepts and coefficients, or the predictions, at the penalties `s`
#' (on the scale of `lambda`), in glmnet's shapes. A penalty between two
#' levels of the path gets the linear interpolation of the neighbouring
#' levels' fits (as glmnet does); one outside the path gets the fit at the
#' nearer end.
#'
#' @param object A `qm_mvreg` fit.
#' @param s Penalties, or `NULL` for every level of the path.
#' @param newx New predictors, with the columns of the fit's `x`: a numeric
#'   matrix, or a sparse one (a `Matrix::dgCMatrix`, or anything
#'   `as(newx, "CsparseMatrix")` converts), which is never made dense; for a
#'   fit from a formula, a data frame, whose rows with a missing value are
#'   predicted as `NA` (as [stats::predict.lm()] does). When `newx` and the
#'   fit's `x` both have column names, the columns are matched by name (put
#'   in the fit's order when they come in another), and names that are not
#'   the fit's are refused. For `fitted()` and `residuals()`, the
#'   data to take in place of the fit's own.
#' @param newy For `residuals()` with `newx`: the responses observed at
#'   `newx` (a vector for one response, else a matrix with a column per
#'   response).
#' @param type `"link"` (the default) or `"response"`, the same for this
#'   model: the predictions; `"coefficients"` the coefficients, as
#'   `coef()`; `"nonzero"` the indices of the non-zero coefficients.
#' @param newoffset For a fit with an `offset`, the offset of the rows of
#'   `newx` (n numbers, or an n x K matrix), added to the predictions as
#'   glmnet's `newoffset`; needed then, refused otherwise.
#' @param ... glmnet's `exact = FALSE` (interpolation between levels, what
#'   is done anyway); any other argument is an error, `exact = TRUE` among
#'   them.
#' @return `coef()`: for one response a `Matrix::dgCMatrix` with p + 1 rows,
#'   the first `"(Intercept)"`, and a column per penalty (`length(s)`, or
#'   one per level for `s = NULL`); for several responses a list of them,
#'   one per response, named by the responses (the shapes of glmnet's
#'   gaussian and mgaussian families). `predict()`: for one response an
#'   n x `length(s)` matrix, for several an n x K x `length(s)` array.
#'   `type = "nonzero"`: for one response a list with the indices of the
#'   non-zero coefficients at each penalty; for several a list of those,
#'   one per response. `fitted()` and `residuals()`: the predictions and the
#'   residuals, shaped as `predict()`'s, on the fit's data (kept only with
#'   `keep_data = TRUE`) or on `newx` (and `newy`).
#' @examples
#' fit <- qm_mvreg(as.matrix(mtcars[, -(1:2)]), as.matrix(mtcars[, 1:2]), nlambda = 20)
#' coef(fit, s = 0.5)
#' predict(fit, as.matrix(mtcars[1:4, -(1:2)]), s = c(1, 0.1))
#' predict(fit, type = "nonzero", s = 1)
#' head(residuals(fit, s = 0.1, newx = as.matrix(mtcars[, -(1:2)]),
#'                newy = as.matrix(mtcars[, 1:2])))
#' @export
coef.qm_mvreg <- function(object, s = NULL, ...) {
  call <- sys.call()
  take_glmnet_names(list(...), "coef", "s", character(), call)
  coef_shape(coef_at(object, s, call))
}

#' @rdname coef.qm_mvreg
#' @export
predict.qm_mvreg <- function(object, newx, s = NULL,
                             type = c("link", "response", "coefficients", "nonzero"),
                             newoffset = NULL, ...) {
  call <- sys.call()
  take_glmnet_names(list(...), "predict", c("newx", "s", "type", "newoffset"), character(), call)
  type <- check_choice(type, c("link", "response", "coefficients", "nonzero"), "type", call)
  co <- coef_at(object, s, call)
  if (type == "coefficients") return(coef_shape(co))
  if (type == "nonzero") {
    nz <- lapply(co$beta, function(b) {
      stats::setNames(lapply(seq_len(ncol(b)), function(j) {
        if (b@p[j] == b@p[j + 1L]) integer(0) else b@i[(b@p[j] + 1L):b@p[j + 1L]] + 1L
      }), colnames(b))
    })
    return(if (length(nz) == 1L) nz[[1L]] else stats::setNames(nz, rownames(co$a0)))
  }
  if (missing(newx)) stop_call(call, "'newx' is needed for predictions")
  add_offset(object, link_at(co, new_design(object, newx, call)), newoffset, call)
}

# The predictions at newx (checked) of the coefficients co (coef_at()):
# every response and penalty in one product with the sparse coefficients,
# newx dense or sparse as it came.
link_at <- function(co, newx) {
  n <- nrow(newx)
  K <- nrow(co$a0)
  S <- ncol(co$a0)
  B <- if (K == 1L) co$beta[[1L]] else do.call(cbind, co$beta)
  fx <- as.matrix(newx %*% B) + rep(as.vector(t(co$a0)), each = n)
  fx[attr(newx, "missing_rows"), ] <- NA
  if (K == 1L) return(matrix(fx, n, S, dimnames = list(rownames(newx), colnames(co$a0))))
  out <- aperm(array(fx, c(n, S, K)), c(1L, 3L, 2L))
  dimnames(out) <- list(rownames(newx), rownames(co$a0), colnames(co$a0))
  out
}

# New predictors checked against the fit's design, the one place that
# checks them: for a fit from a formula a data frame goes through the fit's
# terms; a numeric matrix stays as it is, a sparse matrix (or anything else
# Matrix makes a CsparseMatrix of) becomes a dgCMatrix, never dense.
new_design <- function(object, newx, call) {
  missing_rows <- NULL
  if (is.data.frame(newx) && !is.null(object$terms)) {
    # as lm's predict(): a row of newdata with a missing value is kept, and
    # predicted as NA (na.pass), so that the predictions line up with it
    tt <- stats::delete.response(object$terms)
    mf <- stats::model.frame(tt, newx, na.action = stats::na.pass, xlev = object$xlevels)
    newx <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    newx <- newx[, colnames(newx) != "(Intercept)", drop = FALSE]
    missing_rows <- which(rowSums(is.na(newx)) > 0)
    newx[missing_rows, ] <- 0
  }
  p <- object$dim[1L]
  if (is.matrix(newx)) {
    if (!is.numeric(newx)) stop_call(call, "'newx' must be a numeric matrix or a sparse matrix")
    values <- newx
  } else {
    use_matrix()
    newx <- as_dgc(newx)
    if (is.null(newx)) stop_call(call, "'newx' must be a numeric matrix or a sparse matrix")
    values <- newx@x
  }
  if (ncol(newx) != p) {
    stop_call(call, "'newx' must have %d columns, as the fit's 'x', not %d", p, ncol(newx))
  }
  if (!all(is.finite(values))) stop_call(call, "'newx' must hold finite numbers only")
  newx <- named_columns(newx, names(object$x_center), call)
  if (length(missing_rows) > 0L) attr(newx, "missing_rows") <- missing_rows
  newx
}

# New predictors' columns matched to the fit's by name when both have names:
# the same names in another order are put in the fit's order; other names
# are refused, unless the fit's are the ones it makes up for an x without
# names (V1, V2, ...), which match by position.
named_columns <- function(newx, names, call) {
  given <- colnames(newx)
  if (is.null(given) || identical(given, names)) return(newx)
  at <- match(names, given)
  if (!anyNA(at) && !anyDuplicated(given)) return(newx[, at, drop = FALSE])
  if (identical(names, paste0("V", seq_along(names)))) return(newx)
  absent <- names[is.na(at)]
  stop_call(call, paste0(
    "'newx' must have the columns of the fit's 'x', by name: %s %s not among its column names ",
    "(give 'newx' those names, or unname() it to match by position)"),
            paste0("'", utils::head(absent, 5L), "'", collapse = ", "),
            if (length(absent) > 1L) "are" else "is")
}

# The data a fit kept (keep_data = TRUE), for fitted() and residuals()
# without new data.
kept_data <- function(object, what, call) {
  if (is.null(object$x)) {
    stop_call(call, paste0(
      "%s() needs the data of the fit, which it keeps only when asked: fit with keep_data = ",
      "TRUE, or give %s"),
              what, if (what == "fitted") "'newx'" else "'newx' and 'newy'")
  }
  object
}

#' @rdname coef.qm_mvreg
#' @export
fitted.qm_mvreg <- function(object, s = NULL, newx, newoffset = NULL, ...) {
  call <- sys.call()
  check_no_dots(call, ...)
  if (missing(newx)) newx <- kept_data(object, "fitted", call)$x
  predict.qm_mvreg(object, newx, s = s, newoffset = newoffset)
}

#' @rdname coef.qm_mvreg
#' @export
residuals.qm_mvreg <- function(object, s = NULL, newx, newy, newoffset = NULL, ...) {
  call <- sys.call()
  check_no_dots(call, ...)
  if (missing(newx) != missing(newy)) {
    stop_call(call, "'newx' and 'newy' go together: give both, or neither for the fit's own data")
  }
  if (missing(newx)) {
    newx <- kept_data(object, "residuals", call)$x
    newy <- object$y
  }
  f <- predict.qm_mvreg(object, newx, s = s, newoffset = newoffset)
  K <- nrow(object$a0)
  if (!is.numeric(newy) || !(is.null(dim(newy)) || is.matrix(newy)) ||
      NROW(newy) != nrow(newx) || NCOL(newy) != K) {
    stop_call(call, "'newy' must be %s with a row for each of the %d rows of 'newx'",
              if (K == 1L) "a vector (or one-column matrix)"
              else sprintf("a matrix of %d columns", K),
              nrow(newx))
  }
  if (K == 1L) return(as.vector(newy) - f)
  array(newy, dim(f), dimnames(f)) - f
}
