# A fit's sparse coefficients (a p x L dgCMatrix per response, one alone
# for one response) as the dense p x K x L array of earlier versions, for
# the tests whose oracles are written on it.
beta_array <- function(fit) {
  betas <- if (is.list(fit$beta)) fit$beta else list(fit$beta)
  b1 <- betas[[1L]]
  out <- array(0, c(nrow(b1), length(betas), ncol(b1)),
               dimnames = list(rownames(b1), rownames(fit$a0), colnames(b1)))
  for (k in seq_along(betas)) out[, k, ] <- as.matrix(betas[[k]])
  out
}

# coef() at one penalty, dense: the (p + 1) x K matrix, intercepts first.
dense_coef <- function(co) {
  if (is.list(co)) sapply(co, function(b) as.matrix(b)[, 1]) else as.matrix(co)
}
