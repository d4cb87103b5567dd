# The statistics of a cross-validation: the weights of the responses in the
# summed error and the held-out deviance (the curves and the chosen
# penalties are computed from them in qm_cv_mvreg()).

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
