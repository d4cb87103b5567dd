# Cross-validation: the numbers against fold fits made by hand, the choice of
# the penalty in the methods, the same results under worker processes, and
# the refused arguments.

cv_data <- function(n, p, K, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[1, ] <- 1
  B[cbind(2:3, c(1, K))] <- c(-0.8, 0.6)
  e <- matrix(rnorm(n * K), n, K)
  if (K > 1) e <- e %*% chol(0.5^abs(outer(1:K, 1:K, "-")))
  y <- x %*% B + e
  list(x = x, y = if (K == 1) drop(y) else y)
}

# The held-out error of each observation, summed over the responses (each
# divided by its variance, or its standard deviation for absolute errors,
# when there are several), from a fit without its fold at each of the given
# penalties.
# omega may be a function of the training responses, giving each fold's.
cv_by_hand <- function(x, y, omega, foldid, lambda, measure, ...) {
  y <- as.matrix(y)
  v <- if (ncol(y) > 1) apply(y, 2, function(c) mean((c - mean(c))^2)) else 1
  err <- matrix(NA_real_, nrow(x), length(lambda))
  # each response's own error (mse and mae), observations x levels x responses
  own <- array(NA_real_, c(nrow(x), length(lambda), ncol(y)))
  for (k in unique(foldid)) {
    out <- foldid == k
    ytrain <- y[!out, , drop = FALSE]
    fit <- qm_mvreg(x[!out, , drop = FALSE], ytrain,
                    omega = if (is.function(omega)) omega(ytrain) else omega,
                    lambda = lambda, ...)
    for (l in seq_along(lambda)) {
      pred <- cbind(1, x[out, , drop = FALSE]) %*% dense_coef(coef(fit, s = lambda[l]))
      d <- y[out, , drop = FALSE] - pred
      if (measure != "deviance") {
        own[out, l, ] <- if (measure == "mse") t(t(d^2) / v) else t(t(abs(d)) / sqrt(v))
      }
      err[out, l] <- switch(measure, mse = colSums(t(d^2) / v), mae = colSums(t(abs(d)) / sqrt(v)),
                            deviance = {
        o <- if (is.matrix(fit$omega)) fit$omega else fit$omega[, , l]
        diag(d %*% o %*% t(d)) - log(det(o))
      })
    }
  }
  w <- as.vector(table(foldid))
  curve <- function(err) {
    means <- apply(err, 2, function(e) tapply(e, foldid, mean))
    cvm <- colMeans(err)
    cvsd <- apply(means, 2, function(m) {
      sqrt(stats::cov.wt(matrix(m), wt = w / sum(w), method = "ML")$cov / (length(w) - 1))
    })
    imin <- which(cvm == min(cvm))[1L]  # the largest penalty on ties
    list(cvm = cvm, cvsd = cvsd, lambda_min = lambda[imin],
         lambda_1se = max(lambda[cvm <= cvm[imin] + cvsd[imin]]))
  }
  out <- curve(err)
  # several responses (but the deviance): each its own lambda_min from its
  # own curve; lambda_1se at the largest share t of each response's own
  # standard error (on a fine grid of t) at which the summed error stays
  # within one standard error of the summed error at the lambda_min
  if (ncol(y) > 1 && measure != "deviance") {
    K <- ncol(y)
    per <- lapply(seq_len(K), function(k) curve(own[, , k]))
    imin <- match(vapply(per, `[[`, 0, "lambda_min"), lambda)
    at_min <- rowSums(sapply(seq_len(K), function(k) own[, imin[k], k]))
    bound <- curve(matrix(at_min))
    bound <- bound$cvm + bound$cvsd
    levels_at <- function(t) {
      vapply(seq_len(K), function(k) {
        which(per[[k]]$cvm <= per[[k]]$cvm[imin[k]] + t * per[[k]]$cvsd[imin[k]])[1L]
      }, 1L)
    }
    ok <- vapply(seq(0, 1, by = 1e-4), function(t) {
      l <- levels_at(t)
      sum(vapply(seq_len(K), function(k) per[[k]]$cvm[l[k]], 0)) <= bound
    }, NA)
    out$lambda_min <- lambda[imin]
    out$lambda_1se <- lambda[levels_at(seq(0, 1, by = 1e-4)[max(which(ok))])]
    out$lambda_1se_own <- vapply(per, `[[`, 0, "lambda_1se")
    out$own <- own
  }
  out
}

test_that("cvm, cvsd, lambda_min and lambda_1se agree with fold fits made by hand", {
  # (a lambda_min_ratio given, and no lambda, sets the full fit's default
  # path as it does qm_mvreg()'s)
  cases <- list(
    list(K = 1, omega = NULL, measure = "mse", folds = c(rep(1:4, 11), 1, 2, 3, 1, 2, 1),
         ratio = 0.05),
    list(K = 3, omega = solve(0.5^abs(outer(1:3, 1:3, "-"))), measure = "mae",
         folds = rep(1:5, 10), ratio = 1e-4),
    list(K = 2, omega = matrix(c(2, -0.8, -0.8, 1), 2), measure = "deviance",
         folds = rep(1:3, c(20, 17, 13)), ratio = 1e-3))
  for (case in cases) {
    d <- cv_data(50, 7, case$K, seed = 11)
    foldid <- sample(case$folds)
    cv <- qm_cv_mvreg(d$x, d$y, omega = case$omega, foldid = foldid, nlambda = 15,
                      lambda_min_ratio = case$ratio, type_measure = case$measure)
    full <- qm_mvreg(d$x, d$y, omega = case$omega, nlambda = 15, lambda_min_ratio = case$ratio)
    expect_equal(cv$lambda, full$lambda)
    expect_equal(cv$nzero, full$df)
    expect_equal(coef(cv$fit, s = cv$lambda[5]), coef(full, s = cv$lambda[5]))
    ref <- cv_by_hand(d$x, d$y, case$omega, foldid, full$lambda, case$measure)
    label <- sprintf("K = %d, %s", case$K, case$measure)
    expect_equal(cv$cvm, ref$cvm, tolerance = 1e-10, label = label)
    expect_equal(cv$cvsd, ref$cvsd, tolerance = 1e-10, label = label)
    expect_equal(cv$cvup - cv$cvlo, 2 * ref$cvsd, tolerance = 1e-10, label = label)
    expect_equal(unname(c(cv$lambda_min, cv$lambda_1se)), c(ref$lambda_min, ref$lambda_1se),
                 label = label)
    expect_equal(cv$lambda[t(cv$index)], unname(c(cv$lambda_min, cv$lambda_1se)))
    # one level for one response and for the deviance, else one per response
    # with its own curve; the summed curve stays the same
    own <- case$K > 1 && case$measure != "deviance"
    ynames <- if (own) paste0("y", seq_len(case$K))
    expect_identical(dimnames(cv$index), list(c("min", "1se"), if (own) ynames else "Lambda"),
                     label = label)
    expect_identical(names(cv$lambda_min), ynames, label = label)
    expect_identical(names(cv$lambda_1se), ynames, label = label)
    if (own) {
      expect_equal(cv$cvm_response, apply(ref$own, c(2, 3), mean), tolerance = 1e-10,
                   ignore_attr = TRUE, label = label)
      expect_identical(colnames(cv$cvm_response), ynames)
      expect_equal(rowSums(cv$cvm_response), cv$cvm, tolerance = 1e-12)
    } else {
      expect_null(cv$cvm_response, label = label)
    }
  }
})

test_that("lambda_1se with several responses: the model's one-SE rule along the responses' curves", {  # nolint: line_length_linter.
  # Two responses with their minima at level 4; in units of its own
  # standard error at the minimum, response 1 is (2, 1, 0.4, 0, 0.2) above
  # its minimum along the levels and response 2 (3, 0.5, 0.1, 0, 0). Their
  # summed minimum is 3. With the summed errors' standard error se, each
  # takes its level at the largest share t of its own standard error whose
  # summed error is within se of 3: t = 1 (each response's own one-SE
  # level) costs 1, t = 0.5 costs 0.7, t = 0.4 costs 0.3 and t = 0.2 or
  # 0.1 costs 0.1.
  curves <- list(list(cvm = c(2, 1.5, 1.2, 1, 1.1), cvsd = rep(0.5, 5)),
                 list(cvm = c(5, 2.5, 2.1, 2, 2), cvsd = rep(1, 5)))
  cases <- list(list(se = 2, levels = c(2L, 2L)),     # the responses' own rule
                list(se = 0.75, levels = c(3L, 2L)),  # neither own nor shared
                list(se = 0.5, levels = c(3L, 3L)),
                list(se = 0.05, levels = c(4L, 4L)))  # only the minima
  for (case in cases) {
    expect_identical(Quillmere:::cv_joint_1se(curves, c(4L, 4L), case$se), case$levels,
                     label = sprintf("se = %g", case$se))
  }
  # a flat curve (no standard error) keeps its response at its minimum
  flat <- list(curves[[1]], list(cvm = c(2, 1, 1, 1, 1), cvsd = rep(0, 5)))
  expect_identical(Quillmere:::cv_joint_1se(flat, c(4L, 2L), 2), c(2L, 2L))
  # end to end against fold fits by hand, on data where the summed error's
  # standard error stops a response short of its own one-SE level
  d <- cv_data(60, 8, 3, seed = 5)
  set.seed(1)
  foldid <- sample(rep_len(1:5, 60))
  cv <- qm_cv_mvreg(d$x, d$y, omega = diag(3), foldid = foldid, nlambda = 20)
  ref <- cv_by_hand(d$x, d$y, diag(3), foldid, cv$lambda, "mse")
  expect_equal(unname(cv$lambda_1se), ref$lambda_1se)
  expect_true(all(ref$lambda_1se <= ref$lambda_1se_own))
  expect_false(identical(ref$lambda_1se, ref$lambda_1se_own))
})

test_that("a CV of one level, and held-out errors of extreme size, give the curves or say where they cannot", {  # nolint: line_length_linter.
  d <- cv_data(40, 5, 2, seed = 21)
  foldid <- rep_len(1:4, 40)
  # one level for several responses: that level's row of a longer path's
  # CV, and each response's lambda_min and lambda_1se
  long <- qm_cv_mvreg(d$x, d$y, diag(2), foldid = foldid, nlambda = 5, thresh = 1e-12)
  one <- qm_cv_mvreg(d$x, d$y, diag(2), foldid = foldid, lambda = long$lambda[3], thresh = 1e-12)
  expect_equal(one$cvm_response, long$cvm_response[3, , drop = FALSE], tolerance = 1e-6)
  expect_equal(one$cvsd_response, long$cvsd_response[3, , drop = FALSE], tolerance = 1e-6)
  expect_identical(unname(c(one$lambda_min, one$lambda_1se)), rep(long$lambda[3], 4))
  # a response in units 2^400 or 2^-400, whose errors' spreads square
  # beyond double's range: the moderate curves times 2^800 or 2^-800; and
  # fold averages whose weighted sum passes it
  ref <- qm_cv_mvreg(d$x, d$y[, 1], foldid = foldid, nlambda = 5)
  for (u in 2^c(400, -400)) {
    cv <- qm_cv_mvreg(d$x, d$y[, 1] * u, foldid = foldid, nlambda = 5)
    expect_equal(cv$cvm, ref$cvm * u^2, tolerance = 1e-10, info = log2(u))
    expect_equal(cv$cvsd, ref$cvsd * u^2, tolerance = 1e-10, info = log2(u))
  }
  m <- c(1.1, 0.9, 1.3, 0.7)
  expect_equal(Quillmere:::cv_mean_se(m * 1e307, rep(10, 4)),
               lapply(Quillmere:::cv_mean_se(m, rep(10, 4)), `*`, 1e307))
  # the columns' largest sizes that set those units, against max() column by
  # column: ties within a relative 1e-5 (which max.col() would otherwise
  # break at random), signs, Inf, one row; a column with NaN has no size
  for (a in list(rbind(1, 1 + 1e-9, -1 - 2e-9), rbind(c(-Inf, 3, 0), c(2, -3, 0)),
                 matrix(c(-2.5, 1e-300, 7), 1L), rbind(c(1, NaN), c(2, 1)))) {
    by_column <- apply(abs(a), 2L, max)
    by_column[is.nan(by_column)] <- NA
    expect_identical(Quillmere:::col_abs_max(a), by_column)
  }
  # an omega far from the units of responses 1e200 apart: the small one's
  # fits take up the large one's errors, and its error at the small
  # penalties is beyond double's range. The CV says so, its curves are
  # those made by hand (Inf where theirs is), and each response's choice
  # is one of the levels.
  y <- d$y * rep(c(1e-100, 1e100), each = 40)
  omega <- matrix(c(1, 0.5, 0.5, 1), 2)
  expect_warning(cv <- qm_cv_mvreg(d$x, y, omega, foldid = foldid, nlambda = 5,
                                   standardize_response = FALSE),
                 "the held-out error of y1 is beyond double's range (Inf) at", fixed = TRUE)
  # (the folds' averages by hand in units of 2^600, within double's range)
  v <- colMeans(sweep(y, 2, colMeans(y))^2)
  folds <- array(0, c(4, 5, 2))
  for (f in 1:4) {
    out <- foldid == f
    fit <- qm_mvreg(d$x[!out, ], y[!out, ], omega, lambda = cv$lambda, standardize_response = FALSE)
    e <- predict(fit, d$x[out, ]) - as.vector(y[out, ])
    folds[f, , ] <- sweep(apply(e^2, c(3, 2), mean) * 2^-600, 2, v, "/")
  }
  inf <- apply(folds, c(2, 3), max) > .Machine$double.xmax * 2^-600
  expect_true(any(inf[, 1]) && !any(inf[, 2]))
  expect_identical(is.infinite(cv$cvm_response), inf, ignore_attr = TRUE)
  expect_equal(cv$cvm_response[!inf] * 2^-600, colMeans(folds)[!inf], tolerance = 1e-10)
  expect_true(all(c(cv$lambda_min, cv$lambda_1se) %in% cv$lambda))
})

test_that("default folds are balanced and drawn from the seed; lambda_min ties go to the largest penalty", {  # nolint: line_length_linter.
  d <- cv_data(30, 4, 1, seed = 17)
  folds <- function(seed) {
    set.seed(seed)
    qm_cv_mvreg(d$x, d$y, nfolds = 3, nlambda = 3)$foldid
  }
  a <- folds(1)
  expect_identical(as.vector(table(a)), c(10L, 10L, 10L))
  expect_identical(folds(1), a)
  drawn <- lapply(2:5, folds)
  expect_false(any(vapply(drawn, identical, NA, a)))
  # Penalties above the largest useful one fit the same model, the
  # intercept alone, which for a response unrelated to x predicts best: the
  # smallest cvm is shared by those levels, and lambda_min is the largest.
  set.seed(18)
  noise <- stats::rnorm(30)
  top <- qm_mvreg(d$x, noise, nlambda = 1)$lambda
  lambda <- top * c(1000, 100, 10, 0.5, 0.25, 0.1)
  cv <- qm_cv_mvreg(d$x, noise, foldid = rep_len(1:3, 30), lambda = lambda)
  expect_identical(cv$cvm[1:3], rep(min(cv$cvm), 3))
  expect_gt(min(cv$cvm[4:6]), min(cv$cvm))
  expect_identical(cv$lambda_min, lambda[1])
  expect_identical(unname(cv$index[, 1]), c(1L, 1L))
  # so too for each of several responses: the one unrelated to x takes the
  # largest of its tied levels, the other its own minimum below them
  y <- cbind(d$y, noise)
  cv <- qm_cv_mvreg(d$x, y, diag(2), foldid = rep_len(1:3, 30), lambda = lambda)
  expect_identical(cv$cvm_response[1:3, 2], rep(min(cv$cvm_response[, 2]), 3))
  expect_identical(unname(cv$lambda_min[2]), lambda[1])
  expect_gt(unname(cv$index["min", 1]), 3L)
  # every fold holding the same responses: the intercept-only levels have
  # the same error in each fold, and no spread; lambda_1se is lambda_min
  flat <- rep(c(-2, 0, 2, 4), each = 3)
  x <- matrix(stats::rnorm(12 * 4), 12, 4)
  cv <- qm_cv_mvreg(x, flat, foldid = rep_len(1:3, 12), lambda = lambda)
  expect_identical(cv$cvsd[1:3], rep(0, 3))
  expect_identical(c(cv$lambda_min, cv$lambda_1se), lambda[c(1, 1)])
})

test_that("with an estimated omega, every lambda_omega is cross-validated on one sequence", {
  d <- cv_data(45, 6, 2, seed = 12)
  foldid <- sample(rep_len(1:3, 45))
  grid <- c(0.02, 0.4)
  cv <- qm_cv_mvreg(d$x, d$y, foldid = foldid, nlambda = 12, lambda_omega = grid,
                    type_measure = "deviance")
  expect_equal(cv$lambda_omega, sort(grid, decreasing = TRUE))
  fits <- lapply(cv$lambda_omega, function(g) qm_mvreg(d$x, d$y, nlambda = 12, lambda_omega = g))
  # the sequence of the full-data fit that starts highest
  top <- which.max(vapply(fits, function(f) f$lambda[1], 0))
  expect_equal(cv$lambda, fits[[top]]$lambda)
  for (g in seq_along(grid)) {
    ref <- cv_by_hand(d$x, d$y, NULL, foldid, cv$lambda, "deviance",
                      lambda_omega = cv$lambda_omega[g])
    expect_equal(cv$cvm_grid[, g], ref$cvm, tolerance = 1e-10)
    expect_equal(cv$cvsd_grid[, g], ref$cvsd, tolerance = 1e-10)
  }
  at <- which(cv$cvm_grid == min(cv$cvm_grid), arr.ind = TRUE)[1, ]
  expect_equal(cv$lambda_omega_min, cv$lambda_omega[at[[2]]])
  expect_equal(cv$lambda_min, cv$lambda[at[[1]]])
  expect_equal(cv$cvm, cv$cvm_grid[, at[[2]]])
  chosen <- qm_mvreg(d$x, d$y, lambda = cv$lambda, lambda_omega = cv$lambda_omega_min)
  expect_equal(coef(cv, s = "lambda_min"), coef(chosen, s = cv$lambda_min))
  expect_equal(cv$fit$omega, chosen$omega)
})

test_that("lambda_omega is the largest grid value within half a paired standard error of the best", {  # nolint: line_length_linter.
  sim <- function(r, seed) {
    set.seed(seed)
    x <- matrix(rnorm(40 * 6), 40, 6)
    B <- matrix(0, 6, 3)
    B[1, ] <- 1
    B[cbind(2:4, 1:3)] <- 0.7
    list(x = x, y = x %*% B + matrix(rnorm(120), 40, 3) %*% chol(r^abs(outer(1:3, 1:3, "-"))))
  }
  # the uncoupled member is the fit told the inverse variances of all the
  # rows, in every fold alike
  uncoupled <- function(y) diag(1 / apply(y, 2, function(c) mean((c - mean(c))^2)))
  grid <- c(Inf, 0.3, 0.03)
  foldid <- rep_len(1:4, 40)
  w <- as.vector(table(foldid))
  # two data sets where a larger value than the best is within reach: at
  # r = 0.9 the best is 0.03 and the uncoupled fit within one standard error
  # but not half of one (0.3 is); at r = 0 the best is 0.3 and the uncoupled
  # fit within half
  for (case in list(list(r = 0.9, seed = 24, chosen = 0.3, one_se = Inf),
                    list(r = 0, seed = 2, chosen = Inf, one_se = Inf))) {
    d <- sim(case$r, case$seed)
    cv <- qm_cv_mvreg(d$x, d$y, foldid = foldid, nlambda = 10, lambda_omega = grid,
                      two_stage = FALSE)
    # each member's fold errors, each response at its own lambda_min
    fold_err <- sapply(grid, function(g) {
      ref <- if (is.infinite(g)) cv_by_hand(d$x, d$y, uncoupled(d$y), foldid, cv$lambda, "mse")
             else cv_by_hand(d$x, d$y, NULL, foldid, cv$lambda, "mse", lambda_omega = g)
      imin <- match(ref$lambda_min, cv$lambda)
      rowSums(sapply(1:3, function(k) tapply(ref$own[, imin[k], k], foldid, mean)))
    })
    best <- which.min(colSums(fold_err * w))
    gap <- fold_err - fold_err[, best]
    gap_mean <- colSums(gap * w) / sum(w)
    gap_se <- sqrt(colSums(w * (gap - rep(gap_mean, each = 4))^2) / sum(w) / 3)
    chosen <- max(grid[gap_mean <= 0.5 * gap_se])
    expect_identical(max(grid[gap_mean <= gap_se]), case$one_se)
    label <- sprintf("r = %g", case$r)
    # the rule, not the smallest error, decides here
    expect_identical(chosen, case$chosen, label = label)
    expect_false(chosen == grid[best], label = label)
    expect_identical(cv$lambda_omega_min, chosen, label = label)
    expect_equal(cv$cvm_omega, colSums(fold_err * w) / sum(w), tolerance = 1e-10)
    expect_equal(cv$cvsd_omega, gap_se, tolerance = 1e-10)
    expect_equal(cv$cvm, cv$cvm_grid[, match(chosen, grid)], label = label)
    # each response's column of coef() is its column of the chosen member's
    # full-data fit at its own level
    full <- if (is.infinite(chosen)) qm_mvreg(d$x, d$y, omega = uncoupled(d$y), lambda = cv$lambda)
            else qm_mvreg(d$x, d$y, lambda = cv$lambda, lambda_omega = chosen)
    expect_equal(cv$fit$omega, full$omega, label = label)
    for (s in c("lambda_min", "lambda_1se")) {
      at <- cv$index[sub("lambda_", "", s), ]
      expect_equal(unname(dense_coef(coef(cv, s = s))),
                   unname(sapply(1:3, function(k) {
                     dense_coef(coef(full, s = cv$lambda[at[k]]))[, k]
                   })),
                   label = label)
    }
  }
})

test_that("folds stop past their minimum, read at their last level beyond, without changing the choice", {  # nolint: line_length_linter.
  past <- Quillmere:::cv_past_minimum
  # every response's curve (two folds of equal weight, the same errors)
  # risen past its own minimum by more than 2% of it at the last level, or not
  for (case in list(list(e = rbind(c(3, 2, 1, 1.5), c(2, 1, 1.1, 1.3)), stop = TRUE),
                    list(e = rbind(c(3, 2, 1, 1.5), c(2, 1.5, 1.2, 1)), stop = FALSE),
                    list(e = rbind(c(3, 2, 1, 1.01), c(2, 1, 1.1, 1.3)), stop = FALSE),
                    list(e = rbind(c(1, 2, 3, 4)), stop = TRUE),
                    list(e = rbind(c(1, 1, 1, 1)), stop = FALSE))) {
    expect_identical(past(list(case$e, case$e), c(1, 1), 4L), case$stop, label = deparse(case$e))
  }
  expect_true(past(list(rbind(c(3, 1, 2, 0))), 1, 3L))

  # a fold stopped at level 2 of 3: its errors and held-out predictions
  # those of the whole path at levels 1 and 2, and level 2's at level 3
  d <- cv_data(30, 4, 2, seed = 16)
  settings <- Quillmere:::mvreg_settings(x = d$x, y = d$y, omega = NULL, lambda = c(0.5, 0.2, 0.1),
                                         .call = quote(qm_cv_mvreg()))
  settings$uncoupled_omega <- Quillmere:::cv_uncoupled_omega(settings$y)
  settings$keep_preval <- TRUE
  job <- function(levels) {
    Quillmere:::cv_job(list(g = 1L, fold = 2L, levels = levels), x = settings$x, y = settings$y,
                       settings = settings, weights = c(1, 1), grid = 0.1,
                       foldid = rep_len(1:3, 30), measure = "mse", progress = function(...) NULL,
                       running = Quillmere:::cv_running())$value
  }
  whole <- job(NULL)
  stopped <- job(2L)
  # (the product of fewer levels' coefficients may round otherwise)
  expect_equal(stopped[, 1:3], whole[, c(1, 2, 2)], tolerance = 1e-14)
  pred <- array(attr(whole, "pred"), c(10, 2, 3))
  expect_equal(attr(stopped, "pred"), matrix(pred[, , c(1, 2, 2)], 10), tolerance = 1e-14)
  expect_identical(attr(stopped, "pred")[, 5:6], attr(stopped, "pred")[, 3:4])

  d <- cv_data(120, 15, 3, seed = 41)
  foldid <- rep_len(1:5, 120)
  ns <- asNamespace("Quillmere")
  whole <- function() {
    margin <- ns$cv_stop_margin
    unlockBinding("cv_stop_margin", ns)
    assign("cv_stop_margin", 1e6L, ns)
    on.exit({
      assign("cv_stop_margin", margin, ns)
      lockBinding("cv_stop_margin", ns)
    })
    qm_cv_mvreg(d$x, d$y, foldid = foldid, lambda_omega = c(Inf, 0.3, 0.03))
  }
  stops <- new.env()
  stops$n <- 0L
  trace("cv_extend_levels", where = ns, print = FALSE,
        tracer = bquote(if (ncol(a) < L) assign("n", .(stops)$n + 1L, envir = .(stops))))
  on.exit(untrace("cv_extend_levels", where = ns), add = TRUE)
  cv <- qm_cv_mvreg(d$x, d$y, foldid = foldid, lambda_omega = c(Inf, 0.3, 0.03))
  expect_gt(stops$n, 0L)
  ref <- whole()
  # the uncoupled member's folds run in full; a stopped fold's error is its
  # whole path's up to where it stopped and constant beyond, so every
  # curve keeps its minimum and the choice is the whole paths'
  expect_identical(cv$cvm_grid[, 1], ref$cvm_grid[, 1])
  for (field in c("lambda_omega_min", "lambda_min", "lambda_1se", "index")) {
    expect_identical(cv[[field]], ref[[field]], label = field)
  }
  expect_equal(cv$cvm_omega, ref$cvm_omega, tolerance = 1e-12)
  at <- max(cv$index["min", ])
  expect_equal(cv$cvm_response[seq_len(at), ], ref$cvm_response[seq_len(at), ], tolerance = 1e-12)
  expect_equal(coef(cv, s = "lambda_1se"), coef(ref, s = "lambda_1se"))
  # the full-data paths made: the uncoupled one (the two-stage member's
  # data) and the chosen one; the one that set the sequence and the most
  # coupled value's (its penalty scale sets the sequence's end) only while
  # they are of the sequence the CV ends with; the member's own only when
  # chosen. Each made is the path of the CV's own sequence.
  fitted <- unname(!is.na(cv$nzero_grid[1, ]))
  expect_length(fitted, 4L)
  chosen <- c(Inf, 0.3, 0.03, NA) %in% cv$lambda_omega_min
  expect_true(fitted[1L])
  expect_identical(fitted[4L], chosen[4L])
  expect_true(all(fitted[chosen]))
  for (g in which(fitted[1:3])) {
    path <- qm_mvreg(d$x, d$y, lambda = cv$lambda, lambda_omega = c(Inf, 0.3, 0.03)[g])
    expect_identical(unname(cv$nzero_grid[, g]), as.integer(path$df),
                     label = sprintf("member %d", g))
  }
  expect_identical(cv$nzero, ref$nzero)
})

test_that("with an estimated omega, a lambda_min on the last level of a path that ended early continues the path", {  # nolint: line_length_linter.
  # nearly noiseless responses: the default path ends at a deviance ratio
  # of 0.999 after a few levels, while the held-out error falls on
  set.seed(3)
  x <- matrix(rnorm(200), 40, 5)
  y <- x %*% cbind(c(1, -1, 0.5, 0, 0), c(0, 1, 0, -0.5, 1)) +
    matrix(rnorm(80), 40, 2) %*% chol(matrix(c(1, 0.8, 0.8, 1), 2)) * 0.01
  foldid <- rep_len(1:4, 40)
  grid <- c(Inf, 0.1)
  first <- qm_mvreg(x, y, nlambda = 20, lambda_omega = 0.1)
  expect_lt(length(first$lambda), 20)
  cv <- qm_cv_mvreg(x, y, foldid = foldid, nlambda = 20, lambda_omega = grid)
  # the whole default sequence, and the CV on it as if it had been given
  full <- first$lambda[1] * 1e-4^seq(0, 1, length.out = 20)
  expect_equal(cv$lambda, full)
  expect_true(all(cv$index["min", ] > length(first$lambda)))
  # (its end warned of, as a given sequence's)
  given <- suppressWarnings(qm_cv_mvreg(x, y, foldid = foldid, lambda = full, lambda_omega = grid))
  expect_equal(cv[c("cvm", "cvsd", "lambda_min", "lambda_1se", "lambda_omega_min")],
               given[c("cvm", "cvsd", "lambda_min", "lambda_1se", "lambda_omega_min")])
  expect_equal(cv$call, quote(qm_cv_mvreg(x = x, y = y, nlambda = 20, foldid = foldid,
                                          lambda_omega = grid)))
  # a given sequence is the user's: its end is warned of, naming the
  # responses whose lambda_min it holds, and kept
  short <- full[1:17]
  expect_warning(cut <- qm_cv_mvreg(x, y, foldid = foldid, lambda = short, lambda_omega = grid),
                 "lambda_min is the smallest 'lambda' given \\(for y2\\)")
  expect_equal(cut$lambda, short)
  expect_lt(cut$index["min", "y1"], 17L)
  expect_equal(cut$index["min", "y2"], 17L)
})

test_that("with an estimated omega, the default sequence reaches lambda_min_ratio on the fits' own scale", {  # nolint: line_length_linter.
  # correlated errors and strong effects: Omega grows down the path, and with
  # it the penalty's scale, (det Omega / det Omega_0)^(1/K)
  set.seed(8)
  x <- matrix(rnorm(60 * 8), 60, 8)
  y <- x[, 1:3] %*% diag(3) + matrix(rnorm(180), 60, 3) %*% chol(0.8^abs(outer(1:3, 1:3, "-")))
  foldid <- rep_len(1:4, 60)
  grid <- c(Inf, 0.3, 0.05)
  cv <- qm_cv_mvreg(x, y, foldid = foldid, nlambda = 15, lambda_min_ratio = 0.01,
                    lambda_omega = grid, two_stage = FALSE)
  # the sequence as asked, and the most coupled grid value's scale at its end
  asked <- cv$lambda[1] * 0.01^seq(0, 1, length.out = 15)
  s <- qm_mvreg(x, y, lambda = asked, lambda_omega = 0.05)$penalty_scale[15]
  expect_gt(s, 1.5)
  expect_equal(cv$lambda, cv$lambda[1] * (0.01 / s)^seq(0, 1, length.out = 15))
  # every member's full-data fit and the CV on that sequence, as if given
  expect_equal(cv$fit$lambda, cv$lambda)
  given <- suppressWarnings(qm_cv_mvreg(x, y, foldid = foldid, lambda = cv$lambda,
                                        lambda_omega = grid, two_stage = FALSE))
  expect_equal(cv[c("cvm", "cvm_omega", "lambda_min", "lambda_omega_min")],
               given[c("cvm", "cvm_omega", "lambda_min", "lambda_omega_min")])
})

test_that("coef and predict take s = \"lambda_1se\", \"lambda_min\" or penalties", {
  d <- cv_data(60, 8, 2, seed = 13)
  omega <- diag(2)
  cv <- qm_cv_mvreg(d$x, d$y, omega = omega, nfolds = 4, nlambda = 20)
  expect_true(all(cv$lambda_1se >= cv$lambda_min))
  newx <- d$x[1:5, ]
  # a chosen level is each response's own: its column of the fit there
  own <- function(f, s) unname(sapply(1:2, function(k) f(s[[k]])[, k]))
  for (s in c("lambda_1se", "lambda_min")) {
    co <- coef(cv, s = s)
    expect_named(co, c("y1", "y2"))
    expect_identical(dim(co$y2), c(9L, 1L))
    expect_equal(unname(dense_coef(co)), own(function(v) dense_coef(coef(cv$fit, s = v)), cv[[s]]))
    pr <- predict(cv, newx, s = s)
    expect_identical(dim(pr), c(5L, 2L, 1L))
    expect_equal(unname(pr[, , 1]), own(function(v) predict(cv$fit, newx, s = v)[, , 1], cv[[s]]))
    nz <- predict(cv, s = s, type = "nonzero")
    expect_identical(unname(lapply(nz, `[[`, 1)),
                     lapply(1:2, function(k) unname(which(dense_coef(co)[-1, k] != 0))))
  }
  # the full-data fit keeps its data only when asked, and the CV is the same
  expect_null(cv$fit$x)
  kept <- qm_cv_mvreg(d$x, d$y, omega = omega, foldid = cv$foldid, nlambda = 20, keep_data = TRUE)
  expect_identical(kept$cvm, cv$cvm)
  expect_identical(fitted(kept$fit, s = 0.1), predict(cv$fit, d$x, s = 0.1))
  expect_equal(coef(cv, s = c(0.3, 0.05)), coef(cv$fit, s = c(0.3, 0.05)))
  expect_equal(predict(cv, newx, s = c(0.3, 0.05)), predict(cv$fit, newx, s = c(0.3, 0.05)))
  expect_equal(coef(cv), coef(cv, s = "lambda_1se"))
  # glmnet's names of the chosen levels mean the same
  expect_identical(coef(cv, s = "lambda.min"), coef(cv, s = "lambda_min"))
  expect_identical(predict(cv, newx, s = "lambda.1se"), predict(cv, newx, s = "lambda_1se"))
  expect_error(coef(cv, s = "lambda.max"), "'s' must be \"lambda_1se\", \"lambda_min\" or")
  # glmnet's exact = TRUE is refused by name, not ignored
  expect_error(coef(cv, s = "lambda_min", exact = TRUE), "'exact' = TRUE is not available")
  expect_error(predict(cv, newx, exact = TRUE), "'exact' = TRUE is not available")
  expect_error(predict(cv, newx, s = NA), "'s' must be")
  expect_output(print(cv), "Measure: Mean-squared error")
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(cv), cv)
  expect_error(plot(cv, sign_lambda = 2), "'sign_lambda' must be 1 or -1")
})

test_that("the fits' warnings are raised once per kind, from the call", {
  d <- cv_data(30, 4, 1, seed = 16)
  caught <- list()
  withCallingHandlers(
    qm_cv_mvreg(d$x, d$y, nfolds = 3, nlambda = 5, maxit = 1),
    warning = function(w) {
      caught[[length(caught) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(caught, 1L)
  expect_match(conditionMessage(caught[[1]]), "did not converge.*\\(4 of the 4 fits warned so\\)")
  expect_identical(conditionCall(caught[[1]])[[1]], quote(qm_cv_mvreg))
})

test_that("the jobs are dealt evenly, and workers of one machine share them out once each", {
  deal_jobs <- Quillmere:::deal_jobs
  # costliest first to the least-loaded chunk: the loads differ by at most
  # one job's cost, each job is in one chunk, each chunk costliest first
  for (cost in list(c(5, 1, 1, 1, 1, 1), c(3, 3, 2, 2, 2), rep(1, 7), c(1, 2), 4)) {
    for (w in 1:4) {
      chunks <- deal_jobs(cost, w)
      expect_length(chunks, min(w, length(cost)))
      expect_setequal(unlist(chunks), seq_along(cost))
      expect_length(unlist(chunks), length(cost))
      load <- vapply(chunks, function(i) sum(cost[i]), 0)
      expect_lte(max(load) - min(load), max(cost))
      for (i in chunks) expect_false(is.unsorted(-cost[i]))
    }
  }
  expect_identical(deal_jobs(c(5, 1, 1, 1, 1, 1), 2), list(1L, 2:6))

  # Two chunks run in turn in this process, as two workers of this machine
  # would: the first, done with its own jobs, takes every job of the second,
  # whose worker has started (its mark) but claimed none yet; the second then
  # finds none left. On another machine a chunk runs its own jobs only.
  d <- cv_data(30, 4, 2, seed = 16)
  settings <- Quillmere:::mvreg_settings(x = d$x, y = d$y, omega = NULL, lambda = c(0.5, 0.2),
                                         .call = quote(qm_cv_mvreg()))
  x <- settings$x
  y <- settings$y
  settings$x <- settings$y <- NULL
  settings$uncoupled_omega <- Quillmere:::cv_uncoupled_omega(y)
  foldid <- rep_len(1:3, 30)
  grid <- c(Inf, 0.1)
  jobs <- list(list(g = 1L, fold = 1L, cost = 1), list(g = 2L, fold = 1L, cost = 2),
               list(g = 1L, fold = 2L, cost = 1), list(g = 2L, fold = 0L, cost = 1.5),
               list(g = 2L, fold = 3L, cost = 2))
  chunks <- deal_jobs(vapply(jobs, `[[`, 0, "cost"), 2)
  running <- Quillmere:::cv_running()
  on.exit(unlink(running$dir, recursive = TRUE), add = TRUE)
  run_chunk <- function(k, running) {
    Quillmere:::cv_claim_and_run(k, chunks, jobs, running = running, x = x, y = y,
                             settings = settings, weights = c(1, 1), grid = grid,
                             foldid = foldid, measure = "mse", progress = function(...) NULL)
  }
  alone <- lapply(jobs, function(job) {
    Quillmere:::cv_job(job, x = x, y = y, settings = settings, weights = c(1, 1), grid = grid,
                           foldid = foldid, measure = "mse", progress = function(...) NULL,
                           running = running)
  })
  dir.create(file.path(running$dir, "claims", "chunk-2"))
  first <- run_chunk(1L, running)
  second <- run_chunk(2L, running)
  expect_identical(first$at, c(chunks[[1L]], rev(chunks[[2L]])))
  expect_identical(first$value, alone[first$at])
  expect_identical(second$at, integer())
  away <- run_chunk(2L, modifyList(running, list(node = "another machine")))
  expect_identical(away$at, chunks[[2L]])
  expect_identical(away$value, alone[chunks[[2L]]])
  # after an interrupt, a job that starts in a worker of this machine does
  # not run
  file.create(file.path(running$dir, "interrupted"))
  expect_error(Quillmere:::cv_job(jobs[[1L]], x = x, y = y, settings = settings, weights = c(1, 1),
                                      grid = grid, foldid = foldid, measure = "mse",
                                      progress = function(...) NULL,
                                      running = modifyList(running, list(pid = -1L))),
               "^interrupted$")

  # the jobs are dealt for as many workers as the plan has
  skip_on_os("windows")
  ns <- asNamespace("Quillmere")
  real <- ns$deal_jobs
  workers <- integer(0)
  unlockBinding("deal_jobs", ns)
  on.exit({
    assign("deal_jobs", real, ns)
    lockBinding("deal_jobs", ns)
  }, add = TRUE)
  assign("deal_jobs", function(cost, w) {
    workers <<- c(workers, w)
    real(cost, w)
  }, ns)
  old <- future::plan(future::multicore, workers = 3)
  on.exit(future::plan(old), add = TRUE)
  # (two levels: a lambda_min at the last is warned of)
  suppressWarnings(qm_cv_mvreg(d$x, d$y, foldid = foldid, lambda = c(0.5, 0.2),
                               lambda_omega = c(Inf, 0.1)))
  # every run of jobs (the grid's folds, the two-stage member's) dealt to all
  expect_equal(unique(workers), 3)
})

test_that("the grid members' fits of a fold share its preparation and give the numbers of fits on their own", {  # nolint: line_length_linter.
  ns <- asNamespace("Quillmere")
  # every CV with folds kept up to `cells` entries of x times the folds
  # (none by default: nothing kept from one fit for the next)
  alone <- function(expr, cells = 0) {
    kept <- ns$cv_share_cells
    unlockBinding("cv_share_cells", ns)
    assign("cv_share_cells", cells, ns)
    on.exit({
      assign("cv_share_cells", kept, ns)
      lockBinding("cv_share_cells", ns)
    })
    expr
  }
  d <- cv_data(60, 8, 3, seed = 21)
  other <- cv_data(60, 8, 3, seed = 22)
  foldid <- rep_len(1:4, 60)
  w <- rep(c(0.5, 2), 30)
  xs <- Matrix::Matrix(d$x * (abs(d$x) > 0.7), sparse = TRUE)
  # the grid with its two-stage member (known omegas beside estimated ones),
  # weights, a sparse x, a known omega, and a CV of other data on the same
  # folds right after one: each the numbers of the fits on their own
  cases <- list(grid = list(x = d$x, y = d$y), weights = list(x = d$x, y = d$y, weights = w),
                sparse = list(x = xs, y = d$y), known = list(x = d$x, y = d$y, omega = diag(3)),
                other = list(x = other$x, y = other$y))
  # the preparations, the fits and the CVs run (one more where a CV runs
  # again on a longer sequence)
  count <- new.env()
  counted <- c(prepare_data = "prepared", cv_member_fit = "fits", cv_setup = "cvs")
  for (f in names(counted)) {
    suppressMessages(trace(f, where = ns, print = FALSE, tracer = bquote(
      assign(.(counted[[f]]), get(.(counted[[f]]), .(count)) + 1L, envir = .(count)))))
  }
  on.exit(suppressMessages(for (f in names(counted)) untrace(f, where = ns)), add = TRUE)
  for (name in names(cases)) {
    run <- function() {
      for (v in counted) assign(v, 0L, envir = count)
      cv <- do.call(qm_cv_mvreg, c(cases[[name]], list(foldid = foldid, nlambda = 10)))
      cv$call <- cv$fit$call <- NULL
      c(list(cv = cv), mget(counted, envir = count))
    }
    shared <- run()
    own <- alone(run())
    expect_identical(shared$cv, own$cv, label = name)
    # one preparation for each fold and one for the full data, where each
    # fit had its own
    expect_identical(shared$prepared, 5L * shared$cvs, label = name)
    expect_identical(own$prepared, own$fits, label = name)
  }
  # the folds' copies count: x's 480 entries are kept for 4 folds, not 3
  name <- "grid"
  at_bound <- alone(run(), cells = 480 * 4)
  expect_identical(at_bound$prepared, 5L * at_bound$cvs)
  below <- alone(run(), cells = 480 * 3)
  expect_identical(below$prepared, below$fits)
  # nothing kept once the CV is done
  expect_null(ns$cv_shared$folds)
})

test_that("worker processes and cluster plans give exactly the numbers of the sequential run", {
  skip_on_cran()
  # a new R process cannot load the sanitized build without the sanitizer
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  d <- cv_data(40, 5, 2, seed = 14)
  foldid <- rep_len(1:4, 40)
  xs <- Matrix::Matrix(d$x * (abs(d$x) > 0.5), sparse = TRUE)
  run <- function(x) {
    # with Inf, the two-stage member's jobs too
    cv <- qm_cv_mvreg(x, d$y, foldid = foldid, nlambda = 8, lambda_omega = c(Inf, 0.3, 0.03))
    expect_false(is.null(cv$two_stage_omega))
    cv$call <- cv$fit$call <- NULL
    cv
  }
  sequential <- list(sparse = run(xs), dense = run(d$x))
  # the sparse x first, on workers that have yet to load Matrix
  same <- function(label) {
    for (kind in names(sequential)) {
      expect_identical(run(if (kind == "sparse") xs else d$x), sequential[[kind]],
                       label = paste(label, kind))
    }
  }
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # local worker processes; a PSOCK cluster, as a plan over several
  # machines makes; a batch scheduler's plan (the local one runs each job as
  # a scheduler would, in a new R process)
  future::plan(future::multisession, workers = 2)
  same("multisession")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  same("cluster")
  skip_if_not_installed("future.batchtools")
  # its job files in a temporary directory, not the working one
  cache <- options(future.cache.path = file.path(tempdir(), "future-batchtools"))
  on.exit(options(cache), add = TRUE)
  future::plan(future.batchtools::batchtools_local)
  same("batchtools_local")
})

test_that("an interrupted cross-validation leaves no worker computing", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  # fits that run until they are interrupted, on two local workers; after
  # the interrupt both workers must take new work at once
  child <- start_child(c(
    "x <- matrix(rnorm(200 * 30), 200)",
    "y <- x[, 1:3] %*% matrix(1, 3, 4) + matrix(rnorm(200 * 4), 200)",
    "big <- .Machine$integer.max",
    "future::plan(future::multisession, workers = 2)",
    "pids <- future::value(lapply(1:2, function(i) {",
    "  future::future({ Sys.sleep(0.5); Sys.getpid() })",
    "}))",
    "say('workers', paste(unlist(pids), collapse = ' '))",
    "say('started cv')",
    "attempt('cv', qm_cv_mvreg(x, y, nfolds = 3, lambda = c(0.5, 0.2), thresh = 1e-300,",
    "                          omega_maxit = big, maxit = big))",
    "t0 <- Sys.time()",
    "pids <- future::value(lapply(1:2, function(i) {",
    "  future::future({ Sys.sleep(1); Sys.getpid() })",
    "}))",
    "say('free', length(unique(unlist(pids))),",
    "    sprintf('%.1f', as.numeric(Sys.time() - t0, units = 'secs')))"))
  on.exit(child$stop(), add = TRUE)
  # the workers go with the test, whatever it finds
  workers <- child$wait_for("^workers", 60)
  on.exit(for (pid in as.integer(strsplit(sub("^workers ", "", workers), " ")[[1]])) {
    if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
  }, add = TRUE)
  expect_prompt_interrupt(child, "cv")
  free <- child$wait_for("^free", 30)
  expect_match(free, "^free 2 ")
  expect_lt(as.numeric(sub("^free 2 ([0-9.]+).*", "\\1", free)), 5)
})

test_that("a lost worker's jobs run on fresh workers, or the CV says how to recover", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  d <- cv_data(40, 5, 2, seed = 16)
  foldid <- rep_len(1:4, 40)
  run <- function() {
    cv <- qm_cv_mvreg(d$x, d$y, foldid = foldid, nlambda = 6, lambda_omega = c(Inf, 0.1))
    cv$call <- cv$fit$call <- NULL
    cv
  }
  sequential <- run()
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  worker_pids <- function() {
    unlist(future::value(lapply(1:2, function(i) {
      future::future({
        Sys.sleep(0.3)
        Sys.getpid()
      })
    })))
  }
  # workers future makes: made again, and this CV and the next one run
  future::plan(future::multisession, workers = 2)
  tools::pskill(worker_pids()[1], tools::SIGKILL)
  Sys.sleep(0.2)
  expect_identical(suppressWarnings(run()), sequential)
  expect_identical(suppressWarnings(run()), sequential)
  # a cluster of the user's own: refused, every time, saying what to do
  cl <- parallel::makePSOCKcluster(2)
  future::plan(future::cluster, workers = cl)
  tools::pskill(worker_pids()[1], tools::SIGKILL)
  Sys.sleep(0.2)
  for (attempt in 1:2) {
    err <- tryCatch(suppressWarnings(run()), error = identity)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err),
                 "the workers of the future plan failed: a worker was lost", fixed = TRUE)
    expect_match(conditionMessage(err), "Set the plan again to start fresh workers (future::plan()",
                 fixed = TRUE)
  }
  try(parallel::stopCluster(cl), silent = TRUE)
})

test_that("a CV interrupted while it hands out its jobs leaves the next one working", {
  skip_on_cran()
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  skip_on_os("windows")
  # an interrupt 30-90 ms after the jobs start going out (data of a few MB
  # take that long to send) can leave a worker's connection out of step
  for (delay in c(0.03, 0.09)) {
    child <- start_child(c(
      "x <- matrix(rnorm(3000 * 100), 3000)",
      "y <- x[, 1:3] %*% matrix(1, 3, 3) + matrix(rnorm(9000), 3000)",
      "future::plan(future::multisession, workers = 2)",
      "pids <- future::value(lapply(1:2, function(i) {",
      "  future::future({ Sys.sleep(0.5); Sys.getpid() })",
      "}))",
      "say('workers', paste(unlist(pids), collapse = ' '))",
      "Sys.sleep(0.3)",
      "say('started cv')",
      "attempt('cv', qm_cv_mvreg(x, y, nfolds = 3, lambda = c(0.5, 0.2),",
      "                          lambda_omega = c(Inf, 0.1)))",
      "got <- tryCatch({ qm_cv_mvreg(x[1:300, ], y[1:300, ], nfolds = 3, nlambda = 3); 'works' },",
      "                error = conditionMessage)",
      "say('next', got)"))
    workers <- child$wait_for("^workers", 60)
    expect_false(is.na(child$wait_for("^started cv", 30)))
    Sys.sleep(delay)
    tools::pskill(child$pid, tools::SIGINT)
    expect_match(child$wait_for("^(interrupted|finished) cv", 30), "^interrupted cv")
    expect_identical(child$wait_for("^next", 120), "next works ", info = delay)
    child$stop()
    for (pid in as.integer(strsplit(sub("^workers ", "", workers), " ")[[1]])) {
      if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
    }
  }
})

test_that("refused arguments name themselves", {
  d <- cv_data(30, 4, 2, seed = 15)
  x <- d$x
  y <- d$y
  folds <- rep_len(1:3, 30)
  cases <- list(
    list(quote(qm_cv_mvreg(x, y, nfolds = 2)), "'nfolds' must be a whole number from 3 to the 30"),
    list(quote(qm_cv_mvreg(x, y, nfolds = 4.5)), "'nfolds' must be a whole number from 3"),
    list(quote(qm_cv_mvreg(x, y, nfolds = 31)), "'nfolds' must be a whole number from 3"),
    list(quote(qm_cv_mvreg(x, y, foldid = folds[-1])),
         "'foldid' must hold a whole number >= 1 for each of the 30 observations"),
    list(quote(qm_cv_mvreg(x, y, foldid = replace(folds, 2, NA))), "'foldid' must hold"),
    list(quote(qm_cv_mvreg(x, y, foldid = folds - 1)), "'foldid' must hold"),
    list(quote(qm_cv_mvreg(x, y, foldid = folds + 0.5)), "'foldid' must hold"),
    list(quote(qm_cv_mvreg(x, y, foldid = rep_len(1:2, 30))),
         "'foldid' must have at least 3 folds, not 2"),
    list(quote(qm_cv_mvreg(x, y, type_measure = "auc")),
         "'type_measure' must be \"mse\", \"mae\" or \"deviance\""),
    list(quote(qm_cv_mvreg(x, y, lambda_omega = c(0.1, -1))),
         "'lambda_omega' must be a vector of distinct numbers >= 0"),
    list(quote(qm_cv_mvreg(x, y, lambda_omega = c(0.1, 0.1))), "'lambda_omega' must be"),
    list(quote(qm_cv_mvreg(x, y, omega = diag(2), lambda_omega = 0.1)),
         "'lambda_omega' applies only when 'omega' is estimated"),
    list(quote(qm_cv_mvreg(x, y[, 1], lambda_omega = 0.1)),
         "'lambda_omega' applies only when 'omega' is estimated"),
    list(quote(qm_cv_mvreg(as.data.frame(x), y)), "'x' must be a numeric matrix"),
    list(quote(qm_cv_mvreg(x, letters[1:30])), "'y' must be a numeric vector or matrix"),
    list(quote(qm_cv_mvreg(x, y[-1, ])),
         "'y' must have as many rows as 'x': nrow(x) = 30 but nrow(y) = 29"),
    # the full fit's own checks, raised from this call
    list(quote(qm_cv_mvreg(replace(x, 3, NaN), y)), "'x'"),
    list(quote(qm_cv_mvreg(x, y, omega = matrix(c(1, 2, 2, 1), 2))), "'omega'"))
  for (case in cases) {
    err <- tryCatch(eval(case[[1]]), error = identity)
    label <- deparse(case[[1]])
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = label)
    expect_identical(conditionCall(err)[[1]], quote(qm_cv_mvreg), label = label)
  }
})

test_that("lambda_omega means the same to a fit and to the CV", {
  d <- cv_data(30, 4, 2, seed = 15)
  w <- rep(1:3, 10)
  # where no Omega is estimated, both refuse it alike
  for (args in list(list(y = d$y[, 1]), list(y = d$y, omega = diag(2)))) {
    msgs <- vapply(list(qm_mvreg, qm_cv_mvreg), function(f) {
      tryCatch({
        do.call(f, c(list(d$x), args, list(lambda_omega = 0.1)))
        ""
      }, error = conditionMessage)
    }, "")
    expect_match(msgs, "'lambda_omega' applies only when 'omega' is estimated", fixed = TRUE)
  }
  # Inf is the uncoupled fit in both: omega the responses' inverse weighted
  # variances (divisor the weights' sum), given
  v <- colSums(w * sweep(d$y, 2L, colSums(w * d$y) / sum(w))^2) / sum(w)
  given <- qm_mvreg(d$x, d$y, omega = diag(1 / v), weights = w, nlambda = 6)
  fit <- qm_mvreg(d$x, d$y, lambda_omega = Inf, weights = w, nlambda = 6)
  cv <- qm_cv_mvreg(d$x, d$y, lambda_omega = Inf, weights = w, nlambda = 6, nfolds = 3)
  expect_equal(fit$omega, given$omega, tolerance = 1e-12)
  expect_equal(beta_array(fit), beta_array(given), tolerance = 1e-12)
  expect_equal(beta_array(cv$fit), beta_array(fit), tolerance = 1e-12)
  expect_false(fit$omega_estimated)
  expect_error(qm_mvreg(d$x, d$y, lambda_omega = c(1, 0.1)),
               "'lambda_omega' must be a number >= 0 (Inf: the uncoupled fit)", fixed = TRUE)
})
