# glmnet's names of arguments and elements: read as ours where they mean
# the same, refused by name where they do not, and no argument matched by a
# part of its name.

names_data <- function(n = 40, p = 6, K = 2, seed = 3) {
  set.seed(seed)
  x <- matrix(stats::rnorm(n * p), n, p)
  y <- x[, 1:2] %*% matrix(stats::rnorm(2 * K), 2, K) + matrix(stats::rnorm(n * K), n, K)
  list(x = x, y = if (K == 1L) drop(y) else y)
}

test_that("a call in glmnet's names fits what the call in ours fits", {
  d <- names_data()
  pf <- c(0.5, 1, 1, 2, 1, 1)
  cases <- list(
    list(glmnet = list(penalty.factor = pf), ours = list(penalty_factor = pf)),
    list(glmnet = list(lambda.min.ratio = 0.05), ours = list(lambda_min_ratio = 0.05)),
    list(glmnet = list(standardize.response = FALSE), ours = list(standardize_response = FALSE)),
    list(glmnet = list(type.gaussian = "naive"), ours = list(mode = "residual")),
    list(glmnet = list(type.gaussian = "covariance"), ours = list(mode = "covariance")),
    list(glmnet = list(trace.it = 0, family = "mgaussian"), ours = list(trace = FALSE)),
    list(glmnet = list(lower.limits = -0.2, upper.limits = 0.7),
         ours = list(lower_limits = -0.2, upper_limits = 0.7)))
  for (case in cases) {
    label <- paste(names(case$glmnet), collapse = ", ")
    a <- do.call(qm_mvreg, c(list(d$x, d$y, nlambda = 8), case$glmnet))
    b <- do.call(qm_mvreg, c(list(d$x, d$y, nlambda = 8), case$ours))
    expect_identical(coef(a), coef(b), label = label)
    expect_identical(a$lambda, b$lambda, label = label)
    expect_identical(a$mode, b$mode, label = label)
  }
  # the CV's own argument and the fits' alike
  foldid <- rep_len(1:4, 40)
  a <- qm_cv_mvreg(d$x, d$y[, 1], foldid = foldid, type.measure = "mae", penalty.factor = pf,
                   nlambda = 8)
  b <- qm_cv_mvreg(d$x, d$y[, 1], foldid = foldid, type_measure = "mae", penalty_factor = pf,
                   nlambda = 8)
  expect_identical(a$cvm, b$cvm)
  expect_identical(a$name, "Mean absolute error")
  # glmnet's "default" measure is its mse for the Gaussian model
  expect_identical(qm_cv_mvreg(d$x, d$y[, 1], foldid = foldid, type.measure = "default",
                               nlambda = 8)$type_measure, "mse")
})

test_that("glmnet's own call with the function's name changed gives glmnet's path", {
  skip_if_not_installed("glmnet")
  d <- names_data(K = 1)
  pf <- c(0, 1, 1, 2, 1, 1)
  ours <- qm_mvreg(d$x, d$y, penalty.factor = pf, lambda.min.ratio = 0.01, nlambda = 30,
                   thresh = 1e-14)
  theirs <- glmnet::glmnet(d$x, d$y, penalty.factor = pf, lambda.min.ratio = 0.01, nlambda = 30,
                           thresh = 1e-14)
  L <- min(length(ours$lambda), length(theirs$lambda))
  expect_equal(ours$lambda[1:L], theirs$lambda[1:L], tolerance = 1e-10)
  expect_equal(unname(as.matrix(ours$beta)[, 1:L]), unname(as.matrix(theirs$beta)[, 1:L]),
               tolerance = 1e-7)
  expect_equal(deviance(ours)[1:L], deviance(theirs)[1:L], tolerance = 1e-7)
  expect_equal(ours$dev.ratio[1:L], theirs$dev.ratio[1:L], tolerance = 1e-7)
  expect_equal(ours$nulldev, theirs$nulldev, tolerance = 1e-12)
})

test_that("names that are not ours nor glmnet's with our meaning are refused by name", {
  d <- names_data()
  x <- d$x
  y <- d$y
  fit <- qm_mvreg(x, y, nlambda = 3)
  cases <- list(
    # no argument is matched by a part of its name
    list(quote(qm_mvreg(x, y, keep = TRUE)), "unused argument: keep (did you mean 'keep_data'?)"),
    list(quote(qm_mvreg(x, y, penaltyfactor = 1)), "did you mean 'penalty_factor'?"),
    list(quote(qm_mvreg(x, y, lambda.min = 0.1)), "did you mean 'lambda_min_ratio'?"),
    list(quote(qm_mvreg(x, y, zzz = 1)), "unused argument: zzz"),
    list(quote(qm_mvreg(x, y, NULL, 5)), "unused argument without a name"),
    list(quote(qm_mvreg(x, y, penalty.factor = 1, penalty_factor = 1)),
         "'penalty_factor' and glmnet's name for it, 'penalty.factor', are both given"),
    list(quote(qm_mvreg(x, y, family = "binomial")),
         "'family' must be \"gaussian\" or \"mgaussian\""),
    list(quote(qm_mvreg(x, y, relax = TRUE)), "'relax' = TRUE is not available"),
    list(quote(qm_cv_mvreg(x, y, parallel = TRUE)), "set it with future::plan()"),
    list(quote(qm_cv_mvreg(x, y, grouped = FALSE)), "'grouped' = FALSE is not available"),
    list(quote(qm_cv_mvreg(x, y, keep_dat = TRUE)), "did you mean 'keep_data'?"),
    list(quote(qm_cv_mvreg(x, y, type.measure = "auc")), "'type_measure' must be"),
    list(quote(coef(fit, s = 0.1, exact = TRUE)), "'exact' = TRUE is not available"),
    list(quote(predict(fit, x, s = 0.1, exact = TRUE)), "'exact' = TRUE is not available"),
    list(quote(plot(fit, type.coef = "3norm")), "'type_coef' must be one of"),
    list(quote(plot(qm_mvreg(x, y[, 1], nlambda = 3), type_coef = "2norm")),
         "'type_coef' = \"2norm\" needs several responses"))
  for (case in cases) {
    label <- deparse(case[[1]])
    err <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = label)
    # raised from the user's call (a method's own name for a method)
    expect_identical(sub("[.].*", "", deparse(conditionCall(err)[[1]])), deparse(case[[1]][[1]]),
                     label = label)
  }
  # glmnet's values that are this package's behaviour change nothing
  expect_identical(coef(fit, s = 0.1, exact = FALSE), coef(fit, s = 0.1))
  expect_identical(qm_mvreg(x, y, family = "gaussian", nlambda = 3)$beta, fit$beta)
})

test_that("$ answers glmnet's element names, exactly, and NULL for others", {
  d <- names_data()
  cv <- qm_cv_mvreg(d$x, d$y[, 1], nfolds = 4, nlambda = 10)
  expect_identical(cv$lambda.min, cv[["lambda_min"]])
  expect_identical(cv$lambda.1se, cv[["lambda_1se"]])
  expect_identical(cv$glmnet.fit, cv[["fit"]])
  expect_identical(cv$nz, cv[["nzero"]])
  expect_error(cv$fit.preval, "fit the cross-validation with keep = TRUE")
  fit <- cv$glmnet.fit
  expect_identical(fit$dev.ratio, fit[["dev_ratio"]])
  expect_identical(fit$npasses, sum(fit[["niter"]]))
  expect_identical(fit$nulldev, fit[["null_deviance"]])
  # exact names only, as elements absent from a fit must read as NULL
  expect_null(fit$lamb)
  expect_null(cv$lambda_m)
  expect_null(fit$no_such_element)
})

test_that("deviance() is the weighted residual sum of squares under Omega at each level", {
  d <- names_data(K = 2)
  set.seed(5)
  w <- stats::runif(40, 0.2, 2)
  omega <- matrix(c(2, 0.5, 0.5, 1), 2)
  for (case in list(list(omega = omega, w = NULL), list(omega = omega, w = w),
                    list(omega = NULL, w = w))) {
    fit <- qm_mvreg(d$x, d$y, omega = case$omega, weights = case$w, nlambda = 6)
    wt <- if (is.null(case$w)) rep(1, 40) else case$w
    rss <- vapply(seq_along(fit$lambda), function(l) {
      e <- d$y - predict(fit, d$x, s = fit$lambda[l])[, , 1]
      om <- if (is.null(case$omega)) fit$omega[, , l] else case$omega
      sum(wt * rowSums((e %*% om) * e))
    }, 0)
    expect_equal(deviance(fit), rss, tolerance = 1e-8)
  }
})

test_that("plot takes glmnet's sign.lambda and type.coef, without graphical warnings", {
  d <- names_data(K = 3)
  fit <- qm_mvreg(d$x, d$y, nlambda = 10)
  cv <- qm_cv_mvreg(d$x, d$y[, 1], nfolds = 4, nlambda = 10)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_silent(plot(cv, sign.lambda = -1))
  # the axis runs over -log(lambda)
  usr <- graphics::par("usr")[1:2]
  expect_equal(mean(usr), mean(range(-log(cv$lambda))), tolerance = 1e-8)
  expect_silent(plot(fit, type.coef = "2norm", xvar = "lambda"))
  # one panel of the norms, from 0 (the first level) to the largest norm,
  # the axis 4% wider on each side
  usr <- graphics::par("usr")
  expect_equal(graphics::par("mfrow"), c(1L, 1L))
  top <- max(sqrt(Reduce(`+`, lapply(fit$beta, function(b) as.matrix(b)^2))))
  expect_equal(usr[3] + usr[4], top, tolerance = 1e-8)
})
