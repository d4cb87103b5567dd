# glmnet's names, read as this package's: the arguments of the fits and of
# their methods, and the elements of the objects. One table of each, and
# the functions that apply them; a glmnet user's call with the function's
# name changed means what it meant, or is refused with the name to use.

# glmnet's argument names whose meaning is ours, each with our name (and,
# where glmnet's values differ in form, the translation of its value). An
# alias applies to a function that has the argument of our name.
glmnet_argument_aliases <- list(
  penalty.factor = list(to = "penalty_factor"),
  lambda.min.ratio = list(to = "lambda_min_ratio"),
  standardize.response = list(to = "standardize_response"),
  type.measure = list(to = "type_measure",
                      value = function(v) if (identical(v, "default")) "mse" else v),
  lower.limits = list(to = "lower_limits"),
  upper.limits = list(to = "upper_limits"),
  sign.lambda = list(to = "sign_lambda"),
  type.coef = list(to = "type_coef"),
  trace.it = list(to = "trace",
                  value = function(v) {
                    if (is.numeric(v) && length(v) == 1L && !is.na(v)) v > 0 else v
                  }),
  type.gaussian = list(to = "mode", value = function(v) {
    if (identical(v, "naive")) "residual" else v
  })
)

# glmnet's arguments that mean something here only at some of their
# values: each a function of the value giving NULL where it is this
# package's behaviour already (the argument is then dropped), else the
# message of its refusal; and the functions (the generics' names) it is
# glmnet's argument of.
glmnet_argument_values <- list(
  family = list(where = c("qm_mvreg", "qm_cv_mvreg"), check = function(v) {
    if (!identical(v, "gaussian") && !identical(v, "mgaussian")) {
      paste0("'family' must be \"gaussian\" or \"mgaussian\": the fits are of the Gaussian model ",
             "(one response or several)")
    }
  }),
  exact = list(where = c("coef", "predict"), check = function(v) {
    if (!identical(v, FALSE)) {
      paste0("'exact' = TRUE is not available: give the penalties wanted as 'lambda' of the fit, ",
             "whose levels are then exact; between levels the coefficients are interpolated ",
             "(glmnet's exact = FALSE)")
    }
  }),
  grouped = list(where = "qm_cv_mvreg", check = function(v) {
    if (!identical(v, TRUE)) {
      paste0("'grouped' = FALSE is not available: the errors are grouped by fold, and by ",
             "observation only when a fold has fewer than 3 observations")
    }
  }),
  parallel = list(where = "qm_cv_mvreg", check = function(v) {
    if (!identical(v, FALSE)) {
      paste0("'parallel' is not an argument: the folds run under future's plan; set it with ",
             "future::plan(), e.g. future::plan(future::multisession, workers = 4)")
    }
  }),
  relax = list(where = c("qm_mvreg", "qm_cv_mvreg"), check = function(v) {
    if (!identical(v, FALSE)) {
      "'relax' = TRUE is not available: the fits are of the lasso and the elastic net only"
    }
  })
)

# A call's arguments args (a named list) with glmnet's names replaced by
# ours, for the function `fun` (qm_mvreg, qm_cv_mvreg, coef, predict, plot)
# whose arguments are `known`; `given` are the names of the function's
# formals that the caller gave (an argument given by both names is
# refused). Any other name is refused with the nearest of the known ones.
# With `pass`, names neither glmnet's nor known are returned too (a plot's
# graphical parameters).
take_glmnet_names <- function(args, fun, known, given, call, pass = FALSE) {
  nm <- names(args)
  if (is.null(nm)) nm <- rep("", length(args))
  out <- list()
  for (i in seq_along(args)) {
    name <- nm[i]
    alias <- glmnet_argument_aliases[[name]]
    values <- glmnet_argument_values[[name]]
    if (!is.null(alias) && alias$to %in% known) {
      if (alias$to %in% c(given, names(out))) {
        stop_call(call, "'%s' and glmnet's name for it, '%s', are both given: give one",
                  alias$to, name)
      }
      value <- args[[i]]
      out[alias$to] <- list(if (is.null(alias$value)) value else alias$value(value))
    } else if (!is.null(values) && fun %in% values$where) {
      problem <- values$check(args[[i]])
      if (!is.null(problem)) stop_call(call, "%s", problem)
    } else if (nzchar(name) && name %in% known && !name %in% c(given, names(out)) || pass) {
      out[length(out) + 1L] <- list(args[[i]])
      names(out)[length(out)] <- name
    } else {
      stop_call(call, "%s", unknown_argument(name, known))
    }
  }
  out
}

# The message for an argument the function does not have: the nearest of
# its own names (a prefix of one, or within a few edits, glmnet's dots
# read as underscores) when there is one.
unknown_argument <- function(name, known) {
  if (!nzchar(name)) {
    return("unused argument without a name: every argument after the first ones must be named")
  }
  wanted <- gsub(".", "_", name, fixed = TRUE)
  near <- known[startsWith(known, wanted)]
  if (length(near) == 0L) {
    d <- utils::adist(wanted, known, ignore.case = TRUE)[1L, ]
    near <- known[d <= max(1, nchar(wanted) %/% 4) & d == min(d)]
  }
  if (length(near) == 0L) return(sprintf("unused argument: %s", name))
  sprintf("unused argument: %s (did you mean %s?)", name,
          paste0("'", near, "'", collapse = " or "))
}

# glmnet's element names of a fit and of a cross-validation, each with the
# element of ours that answers it, or a function of the object computing it.
glmnet_fit_elements <- list(
  dev.ratio = "dev_ratio",
  nulldev = "null_deviance",
  npasses = function(x) sum(.subset2(x, "niter"))
)
glmnet_cv_elements <- list(
  lambda.min = "lambda_min",
  lambda.1se = "lambda_1se",
  glmnet.fit = "fit",
  fit.preval = "fit_preval",
  nz = "nzero"
)

# An element of x by its exact name, or by glmnet's name for it: x$name
# never matches a part of a name (`keep` is not `keep_data`), and a name
# that is neither ours nor glmnet's gives NULL, as for a list.
element_of <- function(x, name, elements) {
  # (the object's own element first: the methods read them often)
  v <- .subset2(x, name)
  if (!is.null(v)) return(v)
  at <- elements[[name]]
  if (is.null(at)) return(NULL)
  if (is.function(at)) return(at(x))
  if (!at %in% names(x)) {
    stop(sprintf("this object has no '%s' (glmnet's name for '%s')%s", name, at,
                 if (at == "fit_preval") ": fit the cross-validation with keep = TRUE" else ""),
         call. = FALSE)
  }
  .subset2(x, at)
}

#' glmnet's element names
#'
#' A fit and a cross-validation answer glmnet's names of their elements as
#' well as their own: `cv$lambda.min`, `cv$lambda.1se`, `cv$glmnet.fit`,
#' `cv$fit.preval` and `cv$nz` are `cv$lambda_min`, `cv$lambda_1se`,
#' `cv$fit`, `cv$fit_preval` and `cv$nzero`; `fit$dev.ratio`, `fit$nulldev`
#' and `fit$npasses` are `fit$dev_ratio`, `fit$null_deviance` and the sum of
#' `fit$niter`. Names are matched exactly (no part of a name matches).
#'
#' @param x A `qm_mvreg` or `qm_cv_mvreg` object.
#' @param name The element's name.
#' @return The element, or `NULL` for a name that is neither the object's
#'   nor glmnet's.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200), 40, 5)
#' cv <- qm_cv_mvreg(x, x[, 1] + rnorm(40), nfolds = 4, nlambda = 10)
#' identical(cv$lambda.min, cv$lambda_min)
#' cv$glmnet.fit$dev.ratio
#' @name glmnet_names
#' @export
`$.qm_mvreg` <- function(x, name) element_of(x, name, glmnet_fit_elements)

#' @rdname glmnet_names
#' @export
`$.qm_cv_mvreg` <- function(x, name) element_of(x, name, glmnet_cv_elements)

#' The deviance of a fitted path
#'
#' glmnet's deviance: per level, `(1 - dev_ratio) * null_deviance`, the
#' null deviance being the weighted sum of the squared centred responses
#' under the error precision, `sum_i w_i yc_i' Omega yc_i` (`weights` as
#' given; for one response and `omega = 1` the residual sum of squares).
#' With Omega estimated, each level's own Omega.
#'
#' @param object A `qm_mvreg` fit.
#' @param ... Unused.
#' @return A vector with one deviance per level.
#' @examples
#' x <- as.matrix(mtcars[, -1])
#' fit <- qm_mvreg(x, mtcars$mpg, nlambda = 10)
#' deviance(fit)
#' @importFrom stats deviance
#' @export
deviance.qm_mvreg <- function(object, ...) {
  check_no_dots(sys.call(), ...)
  (1 - object$dev_ratio) * object$null_deviance
}
