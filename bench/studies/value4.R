# The CV's choice of each response's level and of lambda_omega: rules
# measured on the cases and splits of bench/value.R, from one set of fits.
#
#   Rscript bench/studies/value4.R fit [splits] [cores] [sets] [first]  > (nothing; writes VALUE4_RDS)
#   Rscript bench/studies/value4.R rules [file.rds ...]                  > markdown
#   Rscript bench/studies/value4.R omega [splits] [cores] [sets]         > markdown
#   Rscript bench/studies/value4.R paired value.rds [last]               > markdown
#
# "fit" fits, per split, what qm_cv_mvreg() fits with its default grid: the
# full-data path and every fold's path at each member (lambda_omega = Inf,
# the uncoupled fit, then six values from 1 to 0.01), all on the sequence of
# penalties of the member whose path starts highest; besides it, the
# uncoupled fit cross-validated on its own default sequence (bench/value.R's
# diag method) and K separate cv.glmnet() fits (the reference). It keeps
# each response's held-out error at every level, fold and member, and each
# response's test error (model error for the simulations, which is a sum
# over the responses) at every level and member, in the file VALUE4_RDS.
# Splits first to first + splits - 1 (default 1) use bench/value.R's seeds,
# so splits 1 to 20 are those of bench/results.md.
#
# "paired" reads the per-split rows of bench/value.R (VALUE_RDS) and gives,
# per case, the paired difference of the estimated and the diag methods'
# errors in units of the separate fits' mean error, with its standard error
# over the splits (splits 1 to last, all by default).
#
# "rules" reads one or more such files and scores every rule: a rule is a
# function of the held-out errors alone, and picks for each response a
# member and a level at min and at 1se; its error is the test error of
# those picks. Output as bench/studies/value2.R: mean error over the splits over
# that of the separate fits, with the paired standard error of the ratio.

value_main <- FALSE
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(script) && basename(script) == "value4.R") {
    normalizePath(file.path(dirname(script), "..", ".."))
  } else getwd()
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
  assign("bench_root", root, globalenv())
})
source(file.path(bench_root, "bench", "value.R"))

grid_default <- c(Inf, 10^seq(0, -2, length.out = 6L))

# ---- Fits -----------------------------------------------------------------------

# lo = Inf: the uncoupled fit, omega diagonal with the inverse variances of
# the responses it is given (the CV's member) or the given omega.
member_fit <- function(x, y, lo, lambda = NULL, omega = NULL) {
  if (is.null(omega)) omega <- diag(1 / colMeans(sweep(y, 2L, colMeans(y))^2), ncol(y))
  suppressWarnings(if (is.infinite(lo)) {
    qm_mvreg(x, y, omega = omega, lambda = lambda)
  } else {
    qm_mvreg(x, y, lambda_omega = lo, lambda = lambda)
  })
}

# Each response's test error at every level of a fit (K x L): squared error
# over the training variance on the test rows, or the model error's share.
test_errors <- function(fit, s) {
  K <- nrow(fit$a0)
  L <- length(fit$lambda)
  out <- matrix(NA_real_, K, L)
  for (k in seq_len(K)) {
    b <- as.matrix(fit$beta[[k]])
    if (is.null(s$test)) {
      D <- b - s$d$B0[, k]
      out[k, ] <- fit$a0[k, ]^2 + colSums(D * (s$d$sigma_x %*% D))
    } else {
      pred <- s$test$x %*% b + rep(fit$a0[k, ], each = nrow(s$test$x))
      out[k, ] <- colMeans((pred - s$test$y[, k])^2) / s$v[k]
    }
  }
  out
}

# A family of members on one sequence: fold errors err[fold, k, level,
# member] (weighted as the CV weights them) and test errors test[k, level,
# member].
fit_members <- function(s, grid, omega = NULL) {
  x <- s$train$x; y <- s$train$y; foldid <- s$foldid
  w <- 1 / s$v
  fits <- lapply(grid, function(lo) member_fit(x, y, lo, omega = omega))
  top <- which.max(vapply(fits, function(f) f$lambda[1L], 0))
  lambda <- fits[[top]]$lambda
  for (g in seq_along(grid)) {
    if (!identical(fits[[g]]$lambda, lambda)) fits[[g]] <- member_fit(x, y, grid[g], lambda, omega)
  }
  folds <- sort(unique(foldid))
  K <- ncol(y); L <- length(lambda); G <- length(grid)
  err <- array(NA_real_, c(length(folds), K, L, G))
  for (i in seq_along(folds)) {
    test <- foldid == folds[i]
    xt <- x[test, , drop = FALSE]
    for (g in seq_len(G)) {
      f <- member_fit(x[!test, , drop = FALSE], y[!test, , drop = FALSE], grid[g], lambda, omega)
      for (k in seq_len(K)) {
        pred <- xt %*% as.matrix(f$beta[[k]]) + rep(f$a0[k, ], each = nrow(xt))
        err[i, k, , g] <- colMeans((pred - y[test, k])^2) * w[k]
      }
    }
  }
  list(lambda = lambda, grid = grid, err = err,
       test = simplify2array(lapply(fits, test_errors, s = s)),
       size = as.vector(table(factor(foldid, levels = folds))))
}

fit_split <- function(case, name, split, seed) {
  s <- split_data(case, seed)
  sep <- method_separate(s$train$x, s$train$y, s$foldid)
  err_of <- function(b) {
    if (is.null(case$y)) {
      D <- b[-1L, , drop = FALSE] - s$d$B0
      sum(b[1L, ]^2) + sum(D * (s$d$sigma_x %*% D))
    } else {
      sum(colMeans((s$test$y - cbind(1, s$test$x) %*% b)^2) / s$v)
    }
  }
  list(case = name, split = split, p_ge_n = ncol(s$train$x) >= nrow(s$train$x),
       separate = c(min = err_of(sep$coef("min")), se1 = err_of(sep$coef("1se"))),
       joint = fit_members(s, grid_default), diag = fit_members(s, Inf, diag(1 / s$v, length(s$v))))
}

# ---- Rules ----------------------------------------------------------------------
# A family fam (one split) gives each member's curves. A rule returns
# list(min = , se1 = ), each a K x 2 matrix of (member, level).

curve_of <- function(m, size) {  # m: folds x L
  n <- sum(size); nf <- length(size)
  cvm <- colSums(m * size) / n
  list(cvm = cvm, cvsd = sqrt(colSums(size * (m - rep(cvm, each = nf))^2) / n / (nf - 1L)))
}

mean_se <- function(f, size) unlist(curve_of(matrix(f, ncol = 1L), size))

members_of <- function(fam) {
  nf <- length(fam$size)
  lapply(seq_along(fam$grid), function(g) {
    e <- fam$err[, , , g, drop = FALSE]
    dim(e) <- dim(e)[1:3]
    K <- dim(e)[2L]; L <- dim(e)[3L]
    per <- lapply(seq_len(K), function(k) curve_of(matrix(e[, k, ], nf, L), fam$size))
    sum <- curve_of(apply(e, c(1L, 3L), sum), fam$size)
    cvm <- vapply(per, `[[`, double(L), "cvm")
    cvsd <- vapply(per, `[[`, double(L), "cvsd")
    lmin <- apply(cvm, 2L, which.min)
    l1 <- vapply(seq_len(K), function(k) which(cvm[, k] <= cvm[lmin[k], k] + cvsd[lmin[k], k])[1L], 1L)
    smin <- which.min(sum$cvm)
    s1 <- which(sum$cvm <= sum$cvm[smin] + sum$cvsd[smin])[1L]
    list(e = e, cvm = cvm, cvsd = cvsd, lmin = lmin, l1 = l1, sum = sum, smin = smin, s1 = s1)
  })
}

# The fold errors of a choice ch (K x 2: member, level).
fold_err <- function(ms, ch) {
  Reduce(`+`, lapply(seq_len(nrow(ch)), function(k) ms[[ch[k, 1L]]]$e[, k, ch[k, 2L]]))
}

# Whether fold errors a are worse than b by more than z paired standard
# errors.
worse_by <- function(a, b, size, z = 1) {
  d <- mean_se(a - b, size)
  d[[1L]] > z * d[[2L]]
}

own <- function(g, l) cbind(g, l)

# The member by the package's rule: the largest lambda_omega whose error at
# the responses' own lambda_min is within z paired SEs of the best.
pick_member <- function(ms, grid, size, z = 1, at = "lmin") {
  f <- lapply(seq_along(ms), function(g) fold_err(ms, own(g, ms[[g]][[at]])))
  err <- vapply(f, function(a) sum(a * size), 0)
  b <- which.min(err)
  ok <- vapply(seq_along(ms), function(g) !worse_by(f[[g]], f[[b]], size, z), NA)
  which(ok)[which.max(grid[ok])]
}

# 1se choices on member g.
se1_shared_g <- function(m, g, K) own(rep(g, K), rep(m$s1, K))
# each response the less penalised of the shared and its own 1se level
se1_cap_g <- function(m, g, K) own(rep(g, K), pmax(m$s1, m$l1))
# the package's rule (cv_joint_1se()): each response's 1se at a share t of
# its own SE, t the largest in [0, 1] whose summed error is within one SE
# (over the folds) of the summed error at the responses' own minima
se1_joint_g <- function(m, g, K, size) {
  se <- mean_se(Reduce(`+`, lapply(seq_len(K), function(k) m$e[, k, m$lmin[k]])), size)[[2L]]
  curves <- lapply(seq_len(K), function(k) list(cvm = m$cvm[, k], cvsd = m$cvsd[, k]))
  own(rep(g, K), Quillmere:::cv_joint_1se(curves, m$lmin, se))
}

make_rules <- function(grid) {
  pm <- function(ms, size, ...) pick_member(ms, grid, size, ...)
  list(
    # the package as it is
    level_gpair = function(ms, K, size) {
      g <- pm(ms, size)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = own(rep(g, K), ms[[g]]$l1))
    },
    # value2's hybrid: 1se the shared choice over the whole grid unless the
    # per-response 1se beats it by one paired SE
    hybrid = function(ms, K, size) {
      g <- pm(ms, size)
      sums <- vapply(ms, function(m) min(m$sum$cvm), 0)
      gs <- which(sums == min(sums))
      gs <- gs[which.max(grid[gs])]
      sh <- se1_shared_g(ms[[gs]], gs, K)
      lv <- own(rep(g, K), ms[[g]]$l1)
      list(min = own(rep(g, K), ms[[g]]$lmin),
           se1 = if (worse_by(fold_err(ms, sh), fold_err(ms, lv), size)) lv else sh)
    },
    # the same on the member g alone: one fit for min and 1se
    hybrid_g = function(ms, K, size) {
      g <- pm(ms, size)
      sh <- se1_shared_g(ms[[g]], g, K)
      lv <- own(rep(g, K), ms[[g]]$l1)
      list(min = own(rep(g, K), ms[[g]]$lmin),
           se1 = if (worse_by(fold_err(ms, sh), fold_err(ms, lv), size)) lv else sh)
    },
    shared1se_g = function(ms, K, size) {
      g <- pm(ms, size)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = se1_shared_g(ms[[g]], g, K))
    },
    cap_g = function(ms, K, size) {
      g <- pm(ms, size)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = se1_cap_g(ms[[g]], g, K))
    },
    joint1se_g = function(ms, K, size) {
      g <- pm(ms, size)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = se1_joint_g(ms[[g]], g, K, size))
    },
    # member choice variants (per-response levels)
    gpair2 = function(ms, K, size) {
      g <- pm(ms, size, z = 2)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = own(rep(g, K), ms[[g]]$l1))
    },
    gpair_at1se = function(ms, K, size) {
      g <- pm(ms, size)
      g1 <- pm(ms, size, at = "l1")
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = own(rep(g1, K), ms[[g1]]$l1))
    },
    joint1se_g2 = function(ms, K, size) {
      g <- pm(ms, size, z = 2)
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = se1_joint_g(ms[[g]], g, K, size))
    },
    uncoupled = function(ms, K, size) {
      g <- which(is.infinite(grid))
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = own(rep(g, K), ms[[g]]$l1))
    },
    uncoupled_joint1se = function(ms, K, size) {
      g <- which(is.infinite(grid))
      list(min = own(rep(g, K), ms[[g]]$lmin), se1 = se1_joint_g(ms[[g]], g, K, size))
    })
}

score <- function(fam, ch) sum(fam$test[cbind(seq_len(nrow(ch)), ch[, 2L], ch[, 1L])])

score_split <- function(r, rules) {
  out <- list()
  add <- function(cand, mn, s1) out[[length(out) + 1L]] <<-
    data.frame(case = r$case, split = r$split, candidate = cand, min = mn, se1 = s1)
  add("separate", r$separate[["min"]], r$separate[["se1"]])
  K <- dim(r$joint$err)[2L]
  ms <- members_of(r$diag)
  add("diag", score(r$diag, own(rep(1L, K), ms[[1L]]$lmin)),
      score(r$diag, own(rep(1L, K), ms[[1L]]$l1)))
  add("diag:joint1se", NA, score(r$diag, se1_joint_g(ms[[1L]], 1L, K, r$diag$size)))
  add("diag:shared1se", NA, score(r$diag, se1_shared_g(ms[[1L]], 1L, K)))
  ms <- members_of(r$joint)
  for (nm in names(rules)) {
    ch <- rules[[nm]](ms, K, r$joint$size)
    add(nm, score(r$joint, ch$min), score(r$joint, ch$se1))
  }
  do.call(rbind, out)
}

ratio_se <- function(a, r) {
  ok <- !is.na(a)
  if (!any(ok)) return(c(NA, NA))
  a <- a[ok]; r <- r[ok]
  q <- mean(a) / mean(r)
  c(q, sqrt(var(a - q * r) / length(a)) / mean(r))
}

summarise4 <- function(res) {
  cands <- setdiff(unique(res$candidate), "separate")
  cases <- unique(res$case)
  cell <- function(cd, cs) {
    d <- res[res$case == cs, ]
    r <- d[d$candidate == "separate", ]
    o <- d[d$candidate == cd, ]
    o <- o[match(r$split, o$split), ]
    a <- ratio_se(o$min, r$min); b <- ratio_se(o$se1, r$se1)
    f <- function(v) if (is.na(v[1L])) "-" else sprintf("%.3f±%.3f", v[1L], v[2L])
    paste(f(a), "/", f(b))
  }
  lines <- c(sprintf("| rule | %s |", paste(sprintf("%s (%d)", cases,
                                                  vapply(cases, function(cs) sum(res$case == cs & res$candidate == "separate"), 0L)),
                                          collapse = " | ")),
             paste0("|", strrep("---|", length(cases) + 1L)))
  for (cd in cands) {
    lines <- c(lines, sprintf("| %s | %s |", cd, paste(vapply(cases, function(cs) cell(cd, cs), ""),
                                                      collapse = " | ")))
  }
  lines
}

# ---- Which Omega to report --------------------------------------------------------
# With each response at its own level there is no one (B, Omega) pair of the
# path. Candidates, at min and at 1se, for a CV that chose an estimated
# member: the Omega of the level of the response penalised least ("least")
# or most ("most"), of the summed curve's own choice on that member
# ("summed": its minimum, or its one-SE level), and the Omega step redone at
# the chosen coefficients ("refit": the graphical lasso on the df-corrected
# residual covariance of the columns coef() returns, the weights as the
# path's). Each is scored by the held-out Gaussian deviance of the chosen
# predictions' residuals, mean of e' Omega e - log det Omega over test rows
# (for the simulations, 2000 fresh draws of the model).

omega_split <- function(case, name, split, seed) {
  s <- split_data(case, seed)
  x <- s$train$x; y <- s$train$y
  cv <- suppressWarnings(qm_cv_mvreg(x, y, foldid = s$foldid))
  if (!is.finite(cv$lambda_omega_min)) return(NULL)
  if (is.null(case$y)) {
    set.seed(seed + 1L)
    p <- ncol(x); K <- ncol(y)
    xt <- matrix(rnorm(2000 * p), 2000, p) %*% chol(s$d$sigma_x)
    yt <- xt %*% s$d$B0 + matrix(rnorm(2000 * K), 2000, K) %*% chol(case$r^abs(outer(seq_len(K), seq_len(K), "-")))
  } else {
    xt <- s$test$x; yt <- s$test$y
  }
  fit <- cv$fit
  n <- nrow(y)
  deviance <- function(e, omega) mean(rowSums((e %*% omega) * e)) -
    as.numeric(determinant(omega)$modulus)
  out <- list()
  for (ss in c("min", "1se")) {
    lev <- cv$index[ss, ]
    m <- which.min(cv$cvm)
    summed <- if (ss == "min") m else which(cv$cvm <= cv$cvm[m] + cv$cvsd[m])[1L]
    b <- as.matrix(coef(cv, s = paste0("lambda_", ss)))
    e_train <- y - cbind(1, x) %*% b
    e_test <- yt - cbind(1, xt) %*% b
    S <- crossprod(e_train) / n
    df <- mean(colSums(b[-1L, , drop = FALSE] != 0))
    cS <- S * n / max(1, n - df)
    sd <- sqrt(diag(cS))
    refit <- Quillmere:::precision_fit(cS, cv$lambda_omega_min * outer(sd, sd))$omega
    cand <- list(least = fit$omega[, , max(lev)], most = fit$omega[, , min(lev)],
                 summed = fit$omega[, , summed], refit = refit)
    for (nm in names(cand)) {
      out[[length(out) + 1L]] <- data.frame(case = name, split = split, s = ss, candidate = nm,
                                            deviance = deviance(e_test, cand[[nm]]))
    }
  }
  do.call(rbind, out)
}

summarise_omega <- function(res) {
  lines <- c("| case | splits with an estimated Omega | s | least | most - least | summed - least | refit - least |",
             "|---|---|---|---|---|---|---|")
  for (cs in unique(res$case)) for (ss in c("min", "1se")) {
    d <- res[res$case == cs & res$s == ss, ]
    base <- d[d$candidate == "least", ]
    cell <- function(nm) {
      o <- d[d$candidate == nm, ]
      o <- o[match(base$split, o$split), ]
      dd <- o$deviance - base$deviance
      sprintf("%.3f ± %.3f", mean(dd), if (length(dd) > 1L) sd(dd) / sqrt(length(dd)) else NA)
    }
    lines <- c(lines, sprintf("| %s | %d | %s | %.3f | %s | %s | %s |", cs, nrow(base), ss,
                              mean(base$deviance), cell("most"), cell("summed"), cell("refit")))
  }
  lines
}

paired_table <- function(res) {
  lines <- c("| case | splits | estimated - diag, min | estimated - diag, 1se |", "|---|---|---|---|")
  for (cs in unique(res$case)) {
    d <- res[res$case == cs, ]
    e <- d[d$method == "estimated", ]
    g <- d[d$method == "diag", ][match(e$split, d$split[d$method == "diag"]), ]
    r <- d[d$method == "separate", ][match(e$split, d$split[d$method == "separate"]), ]
    f <- function(col) {
      dd <- (e[[col]] - g[[col]]) / mean(r[[col]])
      sprintf("%+.3f ± %.3f", mean(dd), sd(dd) / sqrt(length(dd)))
    }
    lines <- c(lines, sprintf("| %s | %d | %s | %s |", cs, nrow(e), f("min"), f("se1")))
  }
  lines
}

if (!exists("value4_main") || isTRUE(value4_main)) {
  argv <- commandArgs(trailingOnly = TRUE)
  mode <- if (length(argv)) argv[[1L]] else "fit"
  if (mode == "fit") {
    splits <- if (length(argv) >= 2L) as.integer(argv[[2L]]) else 20L
    cores <- if (length(argv) >= 3L) as.integer(argv[[3L]]) else 6L
    cases <- c(real_cases(), sim_cases())
    if (length(argv) >= 4L && argv[[4L]] != "all") cases <- cases[strsplit(argv[[4L]], ",")[[1L]]]
    first <- if (length(argv) >= 5L) as.integer(argv[[5L]]) else 1L
    RNGkind("L'Ecuyer-CMRG")
    jobs <- expand.grid(split = first - 1L + seq_len(splits), case = names(cases),
                        stringsAsFactors = FALSE)
    res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
      nm <- jobs$case[i]
      tryCatch(fit_split(cases[[nm]], nm, jobs$split[i],
                         seed = 1000L * jobs$split[i] + sum(utf8ToInt(nm))),
               error = function(e) conditionMessage(e))
    }, mc.cores = cores, mc.preschedule = FALSE)
    bad <- !vapply(res, is.list, NA)
    if (any(bad)) stop("a split failed: ", paste(unlist(res[bad]), collapse = "; "))
    saveRDS(res, Sys.getenv("VALUE4_RDS", "value4.rds"))
  } else if (mode == "paired") {
    res <- readRDS(argv[[2L]])
    if (length(argv) >= 3L) res <- res[res$split <= as.integer(argv[[3L]]), ]
    cat(paired_table(res), sep = "\n")
    cat("\n")
  } else if (mode == "omega") {
    splits <- if (length(argv) >= 2L) as.integer(argv[[2L]]) else 20L
    cores <- if (length(argv) >= 3L) as.integer(argv[[3L]]) else 6L
    cases <- c(real_cases(), sim_cases())
    if (length(argv) >= 4L && argv[[4L]] != "all") cases <- cases[strsplit(argv[[4L]], ",")[[1L]]]
    RNGkind("L'Ecuyer-CMRG")
    jobs <- expand.grid(split = seq_len(splits), case = names(cases), stringsAsFactors = FALSE)
    res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
      nm <- jobs$case[i]
      tryCatch(omega_split(cases[[nm]], nm, jobs$split[i],
                           seed = 1000L * jobs$split[i] + sum(utf8ToInt(nm))),
               error = function(e) conditionMessage(e))
    }, mc.cores = cores, mc.preschedule = FALSE)
    bad <- vapply(res, is.character, NA)
    if (any(bad)) stop("a split failed: ", paste(unlist(res[bad]), collapse = "; "))
    res <- do.call(rbind, res)
    cat(summarise_omega(res), sep = "\n")
    cat("\n")
  } else {
    res <- unlist(lapply(argv[-1L], readRDS), recursive = FALSE)
    rules <- make_rules(grid_default)
    tab <- do.call(rbind, lapply(res, score_split, rules = rules))
    cat(summarise4(tab), sep = "\n")
    cat("\n")
  }
}
