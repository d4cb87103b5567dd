# The CV's numbers on a table of cases, to compare two builds with
# identical(): cvm, cvsd, lambda, the choices (index, lambda_min, lambda_1se,
# lambda_omega_min), the grid's curves, nzero, the prevalidated fits and the
# chosen fit's coefficients and omega, sequentially and on two multisession
# workers. The cases: bench/value.R's real data sets but NIR at two splits;
# a simulation plain, with weights, a sparse x, a given lambda, keep = TRUE,
# a given grid, dfmax, mae, deviance, two_stage = FALSE, leave-one-out, a
# known omega and nfolds.
#
#   QM_LIB=dir Rscript bench/studies/cv_same_numbers.R out.rds
#   Rscript bench/studies/cv_same_numbers.R compare before.rds after.rds
argv <- commandArgs(trailingOnly = TRUE)
if (identical(argv[1L], "compare")) {
  a <- readRDS(argv[2L])
  b <- readRDS(argv[3L])
  for (mode in names(a)) for (nm in names(a[[mode]])) {
    x <- a[[mode]][[nm]]
    y <- b[[mode]][[nm]]
    keys <- union(names(x), names(y))
    bad <- keys[!vapply(keys, function(k) identical(x[[k]], y[[k]]), NA)]
    cat(sprintf("%s %s: %s\n", mode, nm, if (length(bad)) paste("differ in", toString(bad))
                else "identical"))
  }
  quit(save = "no")
}
root <- getwd()
.libPaths(c(Sys.getenv("QM_LIB", file.path(root, ".Rlib")), .libPaths()))
value_main <- FALSE
source(file.path(root, "bench", "value.R"))
library(Matrix)
rc <- real_cases()
cases <- list()
for (nm in setdiff(names(rc), "NIR")) for (seed in 1:2) {
  s <- split_data(rc[[nm]], seed)
  cases[[paste(nm, seed)]] <- list(x = s$train$x, y = s$train$y, foldid = s$foldid)
}
set.seed(3)
n <- 60
p <- 30
K <- 4
x <- matrix(rnorm(n * p), n, p)
B <- matrix(0, p, K)
B[sample(p * K, 10)] <- rnorm(10)
y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(0.7^abs(outer(1:K, 1:K, "-")))
fid <- sample(rep_len(1:5, n))
cases$sim <- list(x = x, y = y, foldid = fid)
cases$weights <- list(x = x, y = y, foldid = fid, weights = rexp(n))
xs <- x
xs[abs(xs) < 1] <- 0
cases$sparse <- list(x = Matrix::Matrix(xs, sparse = TRUE), y = y, foldid = fid)
cases$lambda <- list(x = x, y = y, foldid = fid, lambda = 10^seq(0, -2, length.out = 20))
cases$keep <- list(x = x, y = y, foldid = fid, keep = TRUE)
cases$grid <- list(x = x, y = y, foldid = fid, lambda_omega = c(Inf, 0.1, 0.03))
cases$dfmax <- list(x = x, y = y, foldid = fid, dfmax = 5)
cases$mae <- list(x = x, y = y, foldid = fid, type_measure = "mae")
cases$deviance <- list(x = x, y = y, foldid = fid, type_measure = "deviance")
cases$no_two_stage <- list(x = x, y = y, foldid = fid, two_stage = FALSE)
cases$loo <- list(x = x[1:25, ], y = y[1:25, ], foldid = 1:25)
cases$known <- list(x = x, y = y, foldid = fid, omega = diag(K))
cases$nfolds <- list(x = x, y = y, nfolds = 4)
run <- function() {
  lapply(names(cases), function(nm) {
    a <- cases[[nm]]
    if (nm == "nfolds") set.seed(9)
    # a build that fails a case keeps its message in place of the numbers
    f <- tryCatch(suppressWarnings(do.call(qm_cv_mvreg, a)), error = function(e) e)
    if (inherits(f, "error")) return(list(error = conditionMessage(f)))
    out <- f[c("lambda", "cvm", "cvsd", "lambda_omega_min", "index", "lambda_min", "lambda_1se",
                "cvm_grid", "cvsd_grid", "nzero", "nzero_grid", "cvm_response", "cvsd_response",
                "fit_preval", "two_stage_omega", "foldid")]
    out$beta <- f$fit$beta
    out$a0 <- f$fit$a0
    out$omega <- f$fit$omega
    out
  })
}
res <- run()
names(res) <- names(cases)
future::plan(future::multisession, workers = 2)
par <- run()
names(par) <- names(cases)
future::plan(future::sequential)
saveRDS(list(sequential = res, multisession = par), argv[1L])
cat("wrote", argv[1L], "\n")
