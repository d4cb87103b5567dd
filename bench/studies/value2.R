# How the cross-validated joint fit chooses its model: candidate rules,
# measured on the cases of bench/value.R with the same splits and folds.
#
#   Rscript bench/studies/value2.R [splits] [cores] [sets]
#
# Arguments as for bench/value.R. Every split fits, once, the paths that the
# rules choose from, with the training rows' folds:
#   est:  the estimated-Omega path at each value of the lambda_omega grid
#         (the default six, 1 to 0.01), on the sequence of penalties of the
#         full-data fit that starts highest, as qm_cv_mvreg() does;
#   diag: the uncoupled path, omega = diag(1 / var(y)) (the identity on the
#         standardised responses), on its own default sequence.
# and keeps every response's held-out error at every level of every path
# and fold. The rules are then functions of those errors alone (no refits),
# so every rule of a split sees the same fits; a rule picks, for each
# response, a path and a level, at min and at 1se. Besides them the hold
# share of Omega (a setting of the fit) is varied on the p >= n cases, which
# needs its own fits (the "hold" paths).
#
# Output: per case and rule the mean error over the splits divided by that
# of K separate cv.glmnet() fits (as bench/value.R), with the standard error
# of the paired ratio over the splits (delta method), and the median times.

value_main <- FALSE
local({
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(script) && basename(script) == "value2.R") {
    normalizePath(file.path(dirname(script), "..", ".."))
  } else getwd()
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
  assign("bench_root", root, globalenv())
})
source(file.path(bench_root, "bench", "value.R"))

grid_default <- 10^seq(0, -2, length.out = 6L)

# ---- The paths and their per-response held-out errors ----------------------

quiet <- function(expr) suppressWarnings(expr)

# One path family: full-data fits (one per lambda_omega, or the one with a
# given omega) and, per fold, each response's mean weighted squared error at
# every level: err[fold, k, level, member].
fit_family <- function(x, y, foldid, w, omega = NULL, grid = NA_real_, dots = list()) {
  fitone <- function(xx, yy, lambda, lo) {
    a <- c(list(xx, yy, omega = omega, lambda = lambda), dots)
    if (!is.na(lo)) a$lambda_omega <- lo
    quiet(do.call(qm_mvreg, a))
  }
  G <- length(grid)
  fits <- lapply(grid, function(lo) fitone(x, y, NULL, lo))
  top <- which.max(vapply(fits, function(f) f$lambda[1L], 0))
  lambda <- fits[[top]]$lambda
  for (g in seq_len(G)) {
    if (!identical(fits[[g]]$lambda, lambda)) fits[[g]] <- fitone(x, y, lambda, grid[g])
  }
  folds <- sort(unique(foldid))
  K <- ncol(y); L <- length(lambda)
  err <- array(NA_real_, c(length(folds), K, L, G))
  for (i in seq_along(folds)) {
    test <- foldid == folds[i]
    for (g in seq_len(G)) {
      f <- fitone(x[!test, , drop = FALSE], y[!test, , drop = FALSE], lambda, grid[g])
      xt <- x[test, , drop = FALSE]
      for (k in seq_len(K)) {
        pred <- as.matrix(xt %*% f$beta[[k]]) + rep(f$a0[k, ], each = nrow(xt))
        err[i, k, , g] <- colMeans((pred - y[test, k])^2) * w[k]
      }
    }
  }
  list(lambda = lambda, fits = fits, err = err, grid = grid,
       size = as.vector(table(factor(foldid, levels = folds))))
}

# A candidate path for the rules: one member of a family, with its curves
# per response (cvm, cvsd: L x K) and summed (cvm_sum, cvsd_sum: length L).
as_paths <- function(fam, label) {
  lapply(seq_along(fam$grid), function(g) {
    e <- fam$err[, , , g, drop = FALSE]
    dim(e) <- dim(e)[1:3]
    n <- sum(fam$size); nf <- length(fam$size)
    curve <- function(m) {  # m: folds x L
      cvm <- colSums(m * fam$size) / n
      cvsd <- sqrt(colSums(fam$size * (m - rep(cvm, each = nf))^2) / n / (nf - 1L))
      list(cvm = cvm, cvsd = cvsd)
    }
    per <- lapply(seq_len(dim(e)[2L]), function(k) curve(matrix(e[, k, ], nf)))
    tot <- curve(apply(e, c(1L, 3L), sum))
    list(label = if (is.na(fam$grid[g])) label else sprintf("%s%.3g", label, fam$grid[g]),
         lambda = fam$lambda, lo = if (is.na(fam$grid[g])) Inf else fam$grid[g],
         fit = fam$fits[[g]], err = e, size = fam$size,
         cvm = sapply(per, `[[`, "cvm"), cvsd = sapply(per, `[[`, "cvsd"),
         cvm_sum = tot$cvm, cvsd_sum = tot$cvsd)
  })
}

# ---- The rules -------------------------------------------------------------
# A rule returns list(min = , se1 = ), each a K x 2 matrix of (path, level).

# The smallest value over paths of a curve, the largest penalty on ties
# (then the largest lambda_omega, the diagonal path counting as largest).
argmin_paths <- function(paths, get) {
  best <- NULL
  for (j in seq_along(paths)) {
    v <- get(paths[[j]])
    l <- which(v == min(v))[1L]
    cand <- c(j, l, v[l], paths[[j]]$lambda[l], paths[[j]]$lo)
    if (is.null(best) || cand[3L] < best[3L] ||
        (cand[3L] == best[3L] && (cand[4L] > best[4L] ||
                                   (cand[4L] == best[4L] && cand[5L] > best[5L])))) best <- cand
  }
  best[1:2]
}

one_se <- function(cvm, cvsd, l) which(cvm <= cvm[l] + cvsd[l])[1L]

# One penalty for all responses (qm_cv_mvreg() as it is).
rule_shared <- function(paths, K) {
  b <- argmin_paths(paths, function(p) p$cvm_sum)
  P <- paths[[b[1L]]]
  l1 <- one_se(P$cvm_sum, P$cvsd_sum, b[2L])
  list(min = cbind(rep(b[1L], K), rep(b[2L], K)), se1 = cbind(rep(b[1L], K), rep(l1, K)))
}

# lambda_omega chosen by the summed error; then each response its own level
# on that path, from its own curve.
rule_level <- function(paths, K) {
  b <- argmin_paths(paths, function(p) p$cvm_sum)
  P <- paths[[b[1L]]]
  lmin <- apply(P$cvm, 2L, function(v) which(v == min(v))[1L])
  l1 <- vapply(seq_len(K), function(k) one_se(P$cvm[, k], P$cvsd[, k], lmin[k]), 1L)
  list(min = cbind(b[1L], lmin), se1 = cbind(b[1L], l1))
}

# Each response its own path and level.
rule_own <- function(paths, K) {
  mins <- t(vapply(seq_len(K), function(k) argmin_paths(paths, function(p) p$cvm[, k]), c(0, 0)))
  l1 <- vapply(seq_len(K), function(k) {
    P <- paths[[mins[k, 1L]]]
    one_se(P$cvm[, k], P$cvsd[, k], mins[k, 2L])
  }, 1L)
  list(min = mins, se1 = cbind(mins[, 1L], l1))
}

# One penalty for all; at 1se the largest penalty within one standard error
# of the overall minimum on any path (not only along the chosen one).
rule_shared_1se_grid <- function(paths, K) {
  b <- argmin_paths(paths, function(p) p$cvm_sum)
  bound <- paths[[b[1L]]]$cvm_sum[b[2L]] + paths[[b[1L]]]$cvsd_sum[b[2L]]
  best <- NULL
  for (j in seq_along(paths)) {
    l <- which(paths[[j]]$cvm_sum <= bound)[1L]
    if (is.na(l)) next
    cand <- c(j, l, paths[[j]]$lambda[l], paths[[j]]$lo)
    if (is.null(best) || cand[3L] > best[3L] || (cand[3L] == best[3L] && cand[4L] > best[4L]))
      best <- cand
  }
  list(min = cbind(rep(b[1L], K), rep(b[2L], K)), se1 = cbind(rep(best[1L], K), rep(best[2L], K)))
}

# The summed error of the per-response choice on one path (each response at
# its own minimum) and its standard error over the folds.
level_curve <- function(P) {
  lmin <- apply(P$cvm, 2L, function(v) which(v == min(v))[1L])
  m <- Reduce(`+`, lapply(seq_along(lmin), function(k) P$err[, k, lmin[k]]))
  n <- sum(P$size); nf <- length(P$size)
  cvm <- sum(m * P$size) / n
  c(cvm = cvm, cvsd = sqrt(sum(P$size * (m - cvm)^2) / n / (nf - 1L)))
}

level_on <- function(paths, j, K) {
  P <- paths[[j]]
  lmin <- apply(P$cvm, 2L, function(v) which(v == min(v))[1L])
  l1 <- vapply(seq_len(K), function(k) one_se(P$cvm[, k], P$cvsd[, k], lmin[k]), 1L)
  list(min = cbind(j, lmin), se1 = cbind(j, l1))
}

# lambda_omega chosen by the error of the per-response choice itself.
rule_level_g <- function(paths, K) {
  cv <- vapply(paths, level_curve, c(0, 0))
  level_on(paths, which.min(cv[1L, ]), K)
}

# As rule_level_g, but the largest lambda_omega (the diagonal path the
# largest of all) whose error is within one standard error of the best.
rule_level_g1se <- function(paths, K) {
  cv <- vapply(paths, level_curve, c(0, 0))
  b <- which.min(cv[1L, ])
  ok <- which(cv[1L, ] <= cv[1L, b] + cv[2L, b])
  lo <- vapply(paths, `[[`, 0, "lo")
  level_on(paths, ok[which.max(lo[ok])], K)
}

# The fold averages of the summed error of a choice (K x 2: path, level).
fold_error <- function(paths, ch) {
  Reduce(`+`, lapply(seq_len(nrow(ch)), function(k) paths[[ch[k, 1L]]]$err[, k, ch[k, 2L]]))
}

# Whether fold errors a are worse than b by more than one standard error of
# their paired difference (the folds' common noise cancels in it).
worse_paired <- function(a, b, size) {
  d <- a - b
  n <- sum(size); nf <- length(size)
  md <- sum(d * size) / n
  md > sqrt(sum(size * (d - md)^2) / n / (nf - 1L))
}

# Per-response levels on the path of the largest lambda_omega (the
# diagonal path the largest of all) whose per-response choice is not worse
# than the best path's by more than one paired standard error.
rule_level_gpair <- function(paths, K) {
  cv <- vapply(paths, level_curve, c(0, 0))
  b <- which.min(cv[1L, ])
  size <- paths[[1L]]$size
  eb <- fold_error(paths, level_on(paths, b, K)$min)
  ok <- which(vapply(seq_along(paths), function(j)
    !worse_paired(fold_error(paths, level_on(paths, j, K)$min), eb, size), NA))
  lo <- vapply(paths, `[[`, 0, "lo")
  level_on(paths, ok[which.max(lo[ok])], K)
}

# One penalty for all responses unless the per-response levels do better
# by more than one paired standard error (at min; the 1se choice follows
# the same decision).
rule_auto_with <- function(level_rule) function(paths, K) {
  sh <- rule_shared(paths, K)
  lv <- level_rule(paths, K)
  size <- paths[[1L]]$size
  if (worse_paired(fold_error(paths, sh$min), fold_error(paths, lv$min), size)) lv else sh
}

# The simplest choice within one paired standard error of the best, over
# every path with one shared penalty or per-response levels: the diagonal
# path before the estimated ones, a larger lambda_omega before a smaller,
# and on one path a shared penalty before per-response levels.
rule_simple_pair <- function(paths, K) {
  lo <- vapply(paths, `[[`, 0, "lo")
  cands <- list()
  for (j in order(-lo)) {
    cands <- c(cands, list(rule_shared(paths[j], K), level_on(paths[j], 1L, K)))
    jj <- length(cands)
    for (c in (jj - 1L):jj) {  # back to indices into paths
      cands[[c]]$min[, 1L] <- j
      cands[[c]]$se1[, 1L] <- j
    }
  }
  size <- paths[[1L]]$size
  errs <- lapply(cands, function(ch) fold_error(paths, ch$min))
  best <- which.min(vapply(errs, function(e) sum(e * size), 0))
  for (c in seq_along(cands)) {
    if (!worse_paired(errs[[c]], errs[[best]], size)) return(cands[[c]])
  }
}

# Shared against per-response levels (lambda_omega by the paired rule),
# decided apart at min and at 1se: the shared choice unless it is worse by
# more than one paired standard error.
rule_auto_each <- function(paths, K) {
  sh <- rule_shared(paths, K)
  lv <- rule_level_gpair(paths, K)
  size <- paths[[1L]]$size
  pick <- function(s) {
    if (worse_paired(fold_error(paths, sh[[s]]), fold_error(paths, lv[[s]]), size)) lv[[s]]
    else sh[[s]]
  }
  list(min = pick("min"), se1 = pick("se1"))
}

# Per-response levels at min (rule_level_gpair); at 1se the decision of
# rule_auto_each.
rule_hybrid <- function(paths, K) {
  list(min = rule_level_gpair(paths, K)$min, se1 = rule_auto_each(paths, K)$se1)
}

rules <- list(shared = rule_shared, level = rule_level, own = rule_own,
              auto_each = rule_auto_each, hybrid = rule_hybrid,
              simple_pair = rule_simple_pair,
              level_gpair = rule_level_gpair, auto = rule_auto_with(rule_level),
              auto_gpair = rule_auto_with(rule_level_gpair),
              shared_1se_grid = rule_shared_1se_grid, level_g = rule_level_g,
              level_g1se = rule_level_g1se)

# Coefficients (intercept first, p + 1 x K) of a choice.
choice_coef <- function(paths, ch) {
  vapply(seq_len(nrow(ch)), function(k) {
    f <- paths[[ch[k, 1L]]]$fit
    c(f$a0[k, ch[k, 2L]], f$beta[[k]][, ch[k, 2L]])
  }, double(nrow(paths[[1L]]$fit$beta[[1L]]) + 1L))
}

# ---- One split ----------------------------------------------------------------

# The path sets a rule may choose from, by name: which families, which
# members of the est grid.
path_sets <- function(G) {
  list(est = list(est = seq_len(G)),
       diag = list(diag = 1L),
       "est+diag" = list(est = seq_len(G), diag = 1L),
       "est[1,.4,.16]" = list(est = 1:3),
       "est[.4-.01]" = list(est = 2:G))
}

# A split's error of coefficients b ((1 + p) x K, intercepts first): the
# model error against the truth for a simulation, else the held-out mean
# squared error of each response over its variance v, summed.
split_error <- function(case, d, test, v) {
  function(b) {
    if (is.null(case$y)) {
      D <- b[-1L, , drop = FALSE] - d$B0
      sum(b[1L, ]^2) + sum(D * (d$sigma_x %*% D))
    } else {
      sum(colMeans((test$y - cbind(1, test$x) %*% b)^2) / v)
    }
  }
}

run_split2 <- function(case, name, split, seed, hold_shares = numeric()) {
  s <- split_data(case, seed)
  d <- s$d; train <- s$train; test <- s$test; v <- s$v; foldid <- s$foldid
  w <- 1 / v
  K <- ncol(train$y)
  error_of <- split_error(case, d, test, v)
  out <- list()
  add <- function(cand, mn, s1, time) {
    out[[length(out) + 1L]] <<- data.frame(case = name, split = split, candidate = cand,
                                          min = mn, se1 = s1, time = time)
  }
  # the reference: K separate cv.glmnet fits
  t0 <- proc.time()[[3L]]
  sep <- method_separate(train$x, train$y, foldid)
  tsep <- proc.time()[[3L]] - t0
  add("separate", error_of(sep$coef("min")), error_of(sep$coef("1se")), tsep)

  t0 <- proc.time()[[3L]]
  est <- fit_family(train$x, train$y, foldid, w, grid = grid_default)
  test_time <- proc.time()[[3L]] - t0
  t0 <- proc.time()[[3L]]
  dg <- fit_family(train$x, train$y, foldid, w, omega = diag(w, K))
  diag_time <- proc.time()[[3L]] - t0
  fam <- list(est = as_paths(est, "est"), diag = as_paths(dg, "diag"))
  times <- c(est = test_time, diag = diag_time)
  sets <- path_sets(length(grid_default))
  for (set in names(sets)) {
    members <- sets[[set]]
    paths <- unlist(lapply(names(members), function(f) fam[[f]][members[[f]]]), recursive = FALSE)
    tm <- sum(times[names(members)])
    for (r in names(rules)) {
      ch <- rules[[r]](paths, K)
      add(paste0(set, ":", r), error_of(choice_coef(paths, ch$min)),
          error_of(choice_coef(paths, ch$se1)), tm)
    }
  }
  # Per-response penalty factors from the per-response levels of the first
  # cross-validation (est:level at min), then one shared penalty on the
  # refitted path: one model, one Omega per level.
  ch <- rule_level(fam$est, K)$min
  lam <- fam$est[[1L]]$lambda[ch[, 2L]]
  pf <- matrix(lam / exp(mean(log(lam))), ncol(train$x), K, byrow = TRUE)
  t0 <- proc.time()[[3L]]
  epf <- fit_family(train$x, train$y, foldid, w, grid = grid_default,
                    dots = list(penalty_factor = pf))
  tpf <- proc.time()[[3L]] - t0
  ppf <- as_paths(epf, "est")
  for (r in c("shared", "level")) {
    ch <- rules[[r]](ppf, K)
    add(paste0("pf2:", r), error_of(choice_coef(ppf, ch$min)),
        error_of(choice_coef(ppf, ch$se1)), test_time + tpf)
  }
  # Omega's hold share, refitted (p >= n cases)
  for (h in hold_shares) {
    old <- get("omega_hold_share", asNamespace("Quillmere"))
    assignInNamespace("omega_hold_share", h, "Quillmere")
    t0 <- proc.time()[[3L]]
    eh <- fit_family(train$x, train$y, foldid, w, grid = grid_default)
    th <- proc.time()[[3L]] - t0
    assignInNamespace("omega_hold_share", old, "Quillmere")
    ph <- as_paths(eh, "est")
    for (set in c("est", "est+diag")) {
      paths <- if (set == "est") ph else c(ph, fam$diag)
      for (r in c("shared", "level")) {
        ch <- rules[[r]](paths, K)
        add(sprintf("hold%.2g:%s:%s", h, set, r), error_of(choice_coef(paths, ch$min)),
            error_of(choice_coef(paths, ch$se1)), th + if (set == "est") 0 else diag_time)
      }
    }
  }
  do.call(rbind, out)
}

# ---- Summary --------------------------------------------------------------------

# Ratio of means to the reference with its standard error over the splits
# (delta method on the paired means).
ratio_se <- function(a, r) {
  n <- length(a)
  ma <- mean(a); mr <- mean(r)
  q <- ma / mr
  se <- sqrt(var(a - q * r) / n) / mr
  c(q, se)
}

summarise2 <- function(res) {
  cands <- setdiff(unique(res$candidate), "separate")
  cases <- unique(res$case)
  tab <- expand.grid(candidate = cands, case = cases, stringsAsFactors = FALSE)
  cells <- mapply(function(cd, cs) {
    d <- res[res$case == cs, ]
    r <- d[d$candidate == "separate", ]
    o <- d[d$candidate == cd, ]
    if (nrow(o) == 0L) return("")
    o <- o[match(r$split, o$split), ]
    a <- ratio_se(o$min, r$min); b <- ratio_se(o$se1, r$se1)
    sprintf("%.3f±%.3f / %.3f±%.3f", a[1], a[2], b[1], b[2])
  }, tab$candidate, tab$case)
  wide <- matrix(cells, length(cands), length(cases), dimnames = list(cands, cases))
  lines <- c(sprintf("| candidate | %s |", paste(cases, collapse = " | ")),
             paste0("|", strrep("---|", length(cases) + 1L)))
  for (cd in cands) lines <- c(lines, sprintf("| %s | %s |", cd, paste(wide[cd, ], collapse = " | ")))
  tm <- vapply(cases, function(cs) {
    d <- res[res$case == cs, ]
    sprintf("%s: separate %.2f, est %.2f, est+diag %.2f", cs,
            median(d$time[d$candidate == "separate"]),
            median(d$time[d$candidate == "est:shared"]),
            median(d$time[d$candidate == "est+diag:shared"]))
  }, "")
  c(lines, "", "Median times (s) of one cross-validated fit:", "", paste0("- ", tm))
}

if (!exists("value2_main") || isTRUE(value2_main)) {
  argv <- commandArgs(trailingOnly = TRUE)
  splits <- if (length(argv) >= 1L) as.integer(argv[[1L]]) else 20L
  cores <- if (length(argv) >= 2L) as.integer(argv[[2L]]) else 6L
  cases <- c(real_cases(), sim_cases())
  if (length(argv) >= 3L) cases <- cases[strsplit(argv[[3L]], ",")[[1L]]]
  holds <- c(0.1, 0.3)
  RNGkind("L'Ecuyer-CMRG")
  jobs <- expand.grid(split = seq_len(splits), case = names(cases), stringsAsFactors = FALSE)
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    nm <- jobs$case[i]
    cs <- cases[[nm]]
    tryCatch(run_split2(cs, nm, jobs$split[i],
                        seed = 1000L * jobs$split[i] + sum(utf8ToInt(nm)),
                        hold_shares = if (!is.null(cs$p) && cs$p >= cs$n) holds else numeric()),
             error = function(e) conditionMessage(e))
  }, mc.cores = cores, mc.preschedule = FALSE)
  bad <- !vapply(res, is.data.frame, NA)
  if (any(bad)) stop("a split failed: ", paste(unlist(res[bad]), collapse = "; "))
  res <- do.call(rbind, res)
  out <- Sys.getenv("VALUE2_RDS")
  if (nzchar(out)) saveRDS(res, out)
  cat(sprintf("## Choosing the joint fit's model (%d splits per case)\n\n", splits))
  cat(summarise2(res), sep = "\n")
  cat("\n")
}
