precision_fit <- Quillmere:::precision_fit

# p >> n, two strong effects per response; the errors' correlation r^|j-k|
two_stage_sim <- function(r, seed, n = 40, p = 120, K = 4) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[cbind(1:8, rep(1:K, 2))] <- 1
  list(x = x, y = x %*% B + matrix(rnorm(n * K), n, K) %*% chol(r^abs(outer(1:K, 1:K, "-"))))
}
two_stage_folds <- rep_len(1:5, 40)

# The two-stage Omega built from its definition: the uncoupled fit of the
# rows (x, y) told `uncoupled`, each response's column at its level
# lambda[k], its residuals' covariance with each response's residuals scaled
# by sqrt(n / (n - df_k)), the precision step at 0.1 on the correlation scale.
two_stage_by_hand <- function(x, y, uncoupled, lambda, levels) {
  fit <- qm_mvreg(x, y, omega = uncoupled, lambda = lambda)
  b <- sapply(seq_len(ncol(y)), function(k) dense_coef(coef(fit, s = levels[k]))[, k])
  e <- y - cbind(1, x) %*% b
  n <- nrow(y)
  e <- e %*% diag(sqrt(n / (n - colSums(b[-1L, , drop = FALSE] != 0))))
  s <- crossprod(e) / n
  precision_fit(s, 0.1 * sqrt(outer(diag(s), diag(s))))$omega
}

uncoupled_of <- function(y) diag(1 / apply(y, 2, function(c) mean((c - mean(c))^2)))

test_that("the two-stage member: chosen where p >> n and errors correlate, its Omega by its definition, every fold's from its own rows", {  # nolint: line_length_linter.
  d <- two_stage_sim(0.9, 2)
  u <- uncoupled_of(d$y)
  # every fold's Omega as its job is told it
  told <- new.env()
  trace(Quillmere:::cv_job,
        bquote(if (!is.null(job$omega)) assign(as.character(job$fold), job$omega, envir = .(told))),
        print = FALSE, where = asNamespace("Quillmere"))
  on.exit(untrace(Quillmere:::cv_job, where = asNamespace("Quillmere")), add = TRUE)
  cv <- qm_cv_mvreg(d$x, d$y, foldid = two_stage_folds, nlambda = 20)
  expect_true(is.na(cv$lambda_omega_min))
  expect_identical(colnames(cv$cvm_grid)[ncol(cv$cvm_grid)], "two-stage")
  expect_identical(cv$cvm, unname(cv$cvm_grid[, ncol(cv$cvm_grid)]))
  # the levels: each response's lambda_min on the uncoupled fit's own curve
  levels <- qm_cv_mvreg(d$x, d$y, omega = u, foldid = two_stage_folds,
                        lambda = cv$lambda)$lambda_min
  expect_equal(cv$two_stage_omega, two_stage_by_hand(d$x, d$y, u, cv$lambda, levels),
               tolerance = 1e-10)
  # the fit is the known-Omega path told it, each response at its own level
  full <- qm_mvreg(d$x, d$y, omega = cv$two_stage_omega, lambda = cv$lambda)
  expect_equal(cv$fit$omega, full$omega, ignore_attr = TRUE)
  for (s in c("lambda_min", "lambda_1se")) {
    at <- cv$lambda[cv$index[sub("lambda_", "", s), ]]
    expect_equal(unname(dense_coef(coef(cv, s = s))),
                 unname(sapply(1:4, function(k) dense_coef(coef(full, s = at[k]))[, k])))
    expect_equal(unname(predict(cv, d$x[1:3, ], s = s)[, , 1]),
                 unname(sapply(1:4, function(k) predict(full, d$x[1:3, ], s = at[k])[, k, 1])))
  }
  # each fold: its own training rows' Omega, from their uncoupled path (told
  # the uncoupled member's weights of all the rows) at the same levels
  told <- as.list(told)
  expect_setequal(names(told), c("0", "1", "2", "3", "4", "5"))
  expect_identical(told[["0"]], cv$two_stage_omega)
  for (f in 1:5) {
    train <- two_stage_folds != f
    expect_equal(told[[as.character(f)]],
                 two_stage_by_hand(d$x[train, ], d$y[train, ], u, cv$lambda, levels),
                 tolerance = 1e-10, label = sprintf("fold %d", f))
  }
  expect_output(print(cv), "two-stage Omega chosen")
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(cv))
})

test_that("with independent errors the grid's choice stands, and two_stage = FALSE is the grid alone", {  # nolint: line_length_linter.
  d <- two_stage_sim(0, 1)
  cv <- qm_cv_mvreg(d$x, d$y, foldid = two_stage_folds, nlambda = 20)
  grid <- qm_cv_mvreg(d$x, d$y, foldid = two_stage_folds, nlambda = 20, two_stage = FALSE)
  expect_identical(cv$lambda_omega_min, Inf)
  expect_null(grid$two_stage_omega)
  G <- length(grid$lambda_omega)
  # the member adds its column and changes nothing of the grid's
  expect_identical(unname(cv$cvm_grid[, seq_len(G)]), unname(grid$cvm_grid))
  expect_identical(cv$cvm_omega[seq_len(G)], grid$cvm_omega)
  same <- setdiff(names(grid), c("cvm_grid", "cvsd_grid", "nzero_grid", "cvm_omega",
                                 "cvsd_omega", "call"))
  expect_identical(cv[same], grid[same])
  expect_error(qm_cv_mvreg(d$x, d$y, two_stage = NA), "'two_stage' must be TRUE or FALSE")
  # no two-stage Omega from a response fitted exactly (its residuals' variance 0)
  beta <- cbind(c(1, rep(0, 119)), 0, 0, 0)
  expect_null(Quillmere:::two_stage_omega(d$x, cbind(d$x[, 1], d$y[, -1]), rep(0, 4), beta))
  # no member without the uncoupled fit in the grid, nor with a known omega
  expect_null(qm_cv_mvreg(d$x, d$y, foldid = two_stage_folds, nlambda = 5,
                          lambda_omega = 0.1)$two_stage_omega)
  expect_null(qm_cv_mvreg(d$x, d$y, omega = diag(4), foldid = two_stage_folds,
                          nlambda = 5)$two_stage_omega)
})
