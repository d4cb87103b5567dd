# The cross-validation's choices on bench/value.R's cases and splits, to
# compare two builds of the package: each split's lambda_omega_min, each
# response's lambda_min and lambda_1se, the held-out (model) error at both
# and the time of the CV alone.
#
#   QM_LIB=dir Rscript bench/studies/cv_choice_same.R splits cores cases out.rds
#   Rscript bench/studies/cv_choice_same.R compare before.rds after.rds
argv <- commandArgs(trailingOnly = TRUE)
if (identical(argv[1L], "compare")) {
  a <- readRDS(argv[2L])
  b <- readRDS(argv[3L])
  m <- merge(a, b, by = c("case", "split"), suffixes = c(".a", ".b"))
  same <- function(u, v) mapply(identical, u, v)
  m$omega <- same(m$lambda_omega.a, m$lambda_omega.b)
  m$min <- same(m$lambda_min.a, m$lambda_min.b)
  m$se1 <- same(m$lambda_1se.a, m$lambda_1se.b)
  out <- do.call(rbind, lapply(split(m, m$case), function(d) data.frame(
    case = d$case[1L], splits = nrow(d), same_omega = mean(d$omega), same_min = mean(d$min),
    same_1se = mean(d$se1), ratio_min = mean(d$err_min.b) / mean(d$err_min.a),
    ratio_1se = mean(d$err_1se.b) / mean(d$err_1se.a),
    time_a = median(d$time.a), time_b = median(d$time.b))))
  print(out, digits = 4, row.names = FALSE)
  quit(save = "no")
}
root <- getwd()
lib <- Sys.getenv("QM_LIB", file.path(root, ".Rlib"))
.libPaths(c(lib, .libPaths()))
value_main <- FALSE
source(file.path(root, "bench", "value.R"))
cases <- c(real_cases(), sim_cases())[strsplit(argv[3L], ",")[[1L]]]
RNGkind("L'Ecuyer-CMRG")
res <- run_jobs(cases, as.integer(argv[1L]), as.integer(argv[2L]), function(case, name, split, seed) {
  s <- split_data(case, seed)
  t0 <- proc.time()[[3L]]
  f <- suppressWarnings(qm_cv_mvreg(s$train$x, s$train$y, foldid = s$foldid))
  time <- proc.time()[[3L]] - t0
  err <- vapply(c("lambda_min", "lambda_1se"), function(at) {
    if (is.null(case$y)) {
      b <- do.call(cbind, lapply(coef(f, s = at), as.vector))
      D <- b[-1L, , drop = FALSE] - s$d$B0
      sum(b[1L, ]^2) + sum(D * (s$d$sigma_x %*% D))
    } else {
      p <- matrix(predict(f, s$test$x, s = at), nrow(s$test$x))
      sum(colMeans((s$test$y - p)^2) / s$v)
    }
  }, 0)
  d <- data.frame(case = name, split = split, err_min = err[[1L]], err_1se = err[[2L]], time = time)
  d$lambda_omega <- list(f$lambda_omega_min)
  d$lambda_min <- list(unname(f$lambda_min))
  d$lambda_1se <- list(unname(f$lambda_1se))
  d
})
saveRDS(res, argv[4L])
cat("wrote", argv[4L], nrow(res), "rows\n")
