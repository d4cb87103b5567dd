# The two methods of the precision step side by side (this commit only: the
# choice between them), bench::mark medians summed over the cases of a size.
suppressPackageStartupMessages({library(bench); library(Quillmere)})
simulate_s <- function(K, type, n = 200, p = 10) {
  # the errors' precision: AR(0.6) (dense) or tridiagonal
  P <- if (type == "ar") 0.6^abs(outer(1:K, 1:K, "-")) else { P <- diag(K); P[abs(row(P) - col(P)) == 1] <- 0.4; P }
  # errors with precision P
  E <- matrix(rnorm(n * K), n) %*% solve(chol(P))
  x <- matrix(rnorm(n * p), n); B <- matrix(rnorm(p * K), p)
  y <- x %*% B + E
  R <- y - x %*% qr.solve(x, y)
  crossprod(R) / n
}
set.seed(3)
cases <- expand.grid(f = c(0.01, 0.05, 0.2, 0.5), type = c("ar", "tri"), K = c(5, 20, 50, 100), stringsAsFactors = FALSE)
methods <- list(columns = c(QUILLMERE_PRECISION_METHOD = "columns", QM_INNER = "0.5"),
                newton = c(QUILLMERE_PRECISION_METHOD = "newton"))
rows <- list()
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  s <- simulate_s(cs$K, cs$type)
  rho <- cs$f * max(abs(s[row(s) != col(s)]))
  do.call(Sys.setenv, as.list(methods$columns))
  warm <- Quillmere:::precision_fit(s, 1.2 * rho, tol = 1e-10)$omega
  for (start in c("cold", "warm", "far")) {
    st <- switch(start, cold = NULL, warm = warm, far = diag(1e3, cs$K))
    for (m in names(methods)) {
      Sys.unsetenv("QM_INNER"); do.call(Sys.setenv, as.list(methods[[m]]))
      fit <- Quillmere:::precision_fit(s, rho, st, tol = 1e-8)
      b <- bench::mark(Quillmere:::precision_fit(s, rho, st, tol = 1e-8), min_iterations = 5, max_iterations = 200, time_unit = "ms", check = FALSE, filter_gc = FALSE)
      rows[[length(rows) + 1]] <- data.frame(K = cs$K, type = cs$type, f = cs$f, start = start, method = m,
                                             median = as.numeric(b$median), it = fit$iterations, stop = fit$stop, obj = fit$objective)
    }
  }
}
d <- do.call(rbind, rows)
saveRDS(d, file.path(tempdir(), "methods.rds"))
agg <- aggregate(median ~ K + start + method, d, sum)
w <- reshape(agg, idvar = c("K", "start"), timevar = "method", direction = "wide")
w$ratio <- w$median.newton / w$median.columns
print(w[order(w$start, w$K), ], digits = 3)
cat("not converged:\n"); print(d[d$stop != "converged", ])
cat("largest objective gap between methods:", max(tapply(d$obj, paste(d$K, d$type, d$f, d$start), function(o) diff(range(o)) / abs(mean(o)))), "\n")
