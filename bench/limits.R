# Bounds on the coefficients and the methods' small calls, against glmnet,
# timed side by side in one R process.
#
#   Rscript bench/limits.R [LIB]    prints the table; with LIB, Quillmere is
#                                   loaded from that library (to time another
#                                   build of it the same way)
#
# Run from the package root after `make install`. The path cases fit 30
# given levels (glmnet's default path's first 30 on the data) at both
# packages' default thresh, unbounded and with every coefficient bounded to
# [0, 0.5] (lower.limits = 0, upper.limits = 0.5 in glmnet), K = 1 and K = 10
# with omega = I against glmnet's mgaussian family (the same problem with
# standardize_response = FALSE). The small calls: coef() and predict() at
# one penalty on a fit of 200 x 50, against glmnet's on its own fit. Times
# are bench::mark medians over rounds of every expression of a case in turn.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(args[1], .libPaths()))
suppressPackageStartupMessages({
  library(Quillmere)
  library(glmnet)
})

bounds <- "lower_limits" %in% names(formals(Quillmere:::qm_mvreg.default))
set.seed(1)
data_of <- function(n, p, K) {
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[seq_len(min(p, 10)), ] <- runif(min(p, 10) * K, -1, 1)
  list(x = x, y = x %*% B + matrix(rnorm(n * K), n, K))
}
path_case <- function(name, n, p, K) {
  d <- data_of(n, p, K)
  y <- if (K == 1) drop(d$y) else d$y
  family <- if (K == 1) "gaussian" else "mgaussian"
  lambda <- glmnet(d$x, y, family = family)$lambda[1:30]
  omega <- diag(K)
  if (K == 1) omega <- 1
  exprs <- list(
    quillmere = quote(qm_mvreg(d$x, y, omega, lambda = lambda, standardize_response = FALSE)),
    glmnet = quote(glmnet(d$x, y, family = family, lambda = lambda)),
    quillmere_bounded = quote(qm_mvreg(d$x, y, omega, lambda = lambda,
                                       standardize_response = FALSE, lower_limits = 0,
                                       upper_limits = 0.5)),
    glmnet_bounded = quote(glmnet(d$x, y, family = family, lambda = lambda, lower.limits = 0,
                                  upper.limits = 0.5)))
  # a build without bounds times the unbounded fits alone
  if (!bounds) exprs <- exprs[c("quillmere", "glmnet")]
  m <- bench::mark(exprs = exprs, check = FALSE, min_iterations = 20, time_unit = "ms")
  t <- setNames(as.numeric(m$median), as.character(m$expression))
  t[setdiff(names(exprs), names(t))] <- NA
  data.frame(case = name, n = n, p = p, K = K,
             quillmere = t[["quillmere"]], glmnet = t[["glmnet"]],
             ratio = t[["quillmere"]] / t[["glmnet"]],
             bounded = t["quillmere_bounded"], glmnet_bounded = t["glmnet_bounded"],
             bounded_ratio = t["quillmere_bounded"] / t["glmnet_bounded"], row.names = NULL)
}
paths <- rbind(path_case("k1-200x50", 200, 50, 1), path_case("k1-500x500", 500, 500, 1),
               path_case("i10-200x50", 200, 50, 10))
print(paths, digits = 3)

d <- data_of(200, 50, 1)
fit <- qm_mvreg(d$x, drop(d$y), nlambda = 30)
gfit <- glmnet(d$x, drop(d$y), nlambda = 30)
newx <- d$x[1:5, ]
m <- bench::mark(
  coef_quillmere = coef(fit, s = 0.1), coef_glmnet = coef(gfit, s = 0.1),
  predict_quillmere = predict(fit, newx, s = 0.1), predict_glmnet = predict(gfit, newx, s = 0.1),
  check = FALSE, min_iterations = 200, time_unit = "us")
small <- setNames(as.numeric(m$median), as.character(m$expression))
print(data.frame(call = c("coef", "predict"),
                 quillmere = small[c("coef_quillmere", "predict_quillmere")],
                 glmnet = small[c("coef_glmnet", "predict_glmnet")],
                 ratio = small[c("coef_quillmere", "predict_quillmere")] /
                   small[c("coef_glmnet", "predict_glmnet")]), digits = 3, row.names = FALSE)
