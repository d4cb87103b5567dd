# The cost of a small fit and a prediction in two builds of the package,
# each timed by bench::mark in its own R process, the processes alternating
# (A B A B ...) so that both see the machine's load alike.
#
#   Rscript bench/studies/fit_overhead.R LIB_A LIB_B [ROUNDS]
#
# prints the medians of each build over the rounds and their ratio B / A;
# glmnet's fit of the one response, timed in the same processes, is the
# peer beside them.
args <- commandArgs(TRUE)
libs <- args[1:2]
rounds <- if (length(args) > 2L) as.integer(args[3]) else 3L
time_build <- function(lib) {
  callr::r(function() {
    library(Quillmere)
    set.seed(1)
    x <- matrix(rnorm(500 * 13), 500, 13, dimnames = list(NULL, paste0("x", 1:13)))
    y <- x[, 1:3] %*% matrix(0.5, 3, 3) + matrix(rnorm(1500), 500, 3)
    fit <- qm_mvreg(x, y, omega = diag(3))
    m <- bench::mark(
      one = qm_mvreg(x, y[, 1]),
      known = qm_mvreg(x, y, omega = diag(3)),
      estimated = qm_mvreg(x, y, nlambda = 20),
      predict = predict(fit, x[1:50, 13:1], s = 0.05),
      glmnet = glmnet::glmnet(x, y[, 1]),
      check = FALSE, min_iterations = 20)
    stats::setNames(as.numeric(m$median), as.character(m$expression))
  }, libpath = c(lib, .libPaths()))
}
res <- lapply(seq_len(rounds), function(r) lapply(libs, time_build))
med <- sapply(1:2, function(b) apply(sapply(res, `[[`, b), 1, stats::median))
out <- data.frame(a_ms = med[, 1] * 1e3, b_ms = med[, 2] * 1e3, ratio = med[, 2] / med[, 1])
print(round(out, 3))
