# The statistics of a cross-validation: the weights of the responses in the
# summed error, the held-out deviance and a member's fold errors (the curves
# and the chosen penalties are computed from them in qm_cv_mvreg()).

# The weights of the responses in the summed error: for several responses
# each one's squared error divided by its variance (absolute error by its
# standard deviation), 1/n about the mean over all the rows given, so that
# no response dominates by its units; for one response 1, as cv.glmnet's.
cv_response_weights <- function(y, measure, w = NULL) {
  K <- ncol(y)
  if (K == 1L || measure == "deviance") return(rep(1, K))
  v <- response_variances(y, w)
  if (measure == "mse") 1 / v else 1 / sqrt(v)
}

# The mean held-out deviance per level, e' Omega e - log det Omega, for the
# residuals d (n x K x L) and the fit's Omega (K x K given, K x K x L
# estimated), the rows weighted as cv_average() weights them.
cv_deviance <- function(d, omega, wt) {
  L <- dim(d)[3L]
  K <- dim(d)[2L]
  omega <- array(omega, c(K, K, L))
  vapply(seq_len(L), function(l) {
    e <- matrix(d[, , l], ncol = K)
    o <- matrix(omega[, , l], K, K)
    cv_average(rowSums((e %*% o) * e), wt) - 2 * sum(log(diag(chol(o))))
  }, 0)
}


# The held-out rows' average of a (rows first): the mean, or with
# observation weights wt (summing to 1) the weighted mean, as cv.glmnet's.
cv_average <- function(a, wt = NULL) {
  if (is.null(dim(a))) return(if (is.null(wt)) mean(a) else sum(wt * a))
  if (is.null(wt)) colMeans(a) else colSums(wt * a)
}

# Held-out errors beyond double's range, Inf in the CV's curves `out` (the
# squared error of a response whose predictions err by some 1e154 times
# its size): warned of once, naming the responses and how many penalties,
# as the choice of penalty takes them as larger than any other. With a
# given omega (`given`) far from the responses' own units, the fits of
# small responses take up the errors of large ones, as the model it states
# has them do.
cv_warn_overflow <- function(out, given, call) {
  curves <- out[intersect(c("cvm", "cvsd", "cvup", "cvlo", "cvm_response", "cvsd_response",
                            "cvm_grid", "cvsd_grid"), names(out))]
  bad <- Reduce(`|`, lapply(curves, function(v) rowSums(!is.finite(as.matrix(v))) > 0))
  if (!any(bad) && all(is.finite(c(out$cvm_omega, out$cvsd_omega)))) return(invisible())
  of <- if (!is.null(out$cvm_response)) {
    own <- !is.finite(rbind(out$cvm_response, out$cvsd_response))
    at <- colnames(out$cvm_response)[colSums(own) > 0]
    if (length(at)) paste0(" of ", paste(at, collapse = ", "))
  }
  where <- if (any(bad)) sprintf("at %d of the %d penalties", sum(bad), length(bad))
           else "summed over the responses"
  warning(simpleWarning(sprintf(
    paste0("the held-out error%s is beyond double's range (Inf) %s, ",
           "where the choice of penalty takes it as larger than any other%s"),
    if (is.null(of)) "" else of, where,
    if (given) {
      paste0("; an 'omega' far from the responses' own units makes the fits of small responses ",
             "take up the errors of large ones")
    } else {
      ""
    }),
    call))
}

# Member g's errors from the folds' jobs (G members a fold, fold by fold),
# K x L x folds (by observation K x L x rows: `units`).
cv_fold_errors <- function(errors, g, G, nf, units) {
  e <- lapply(seq_len(nf), function(f) errors[[(f - 1L) * G + g]])
  d <- dim(e[[1L]])
  array(unlist(e), c(d[1L], d[2L], units))
}
