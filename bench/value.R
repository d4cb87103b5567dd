# What the joint fit gains: held-out error of qm_cv_mvreg() against K
# separate cv.glmnet() fits, cv.glmnet(family = "mgaussian") and the
# uncoupled fit omega = diag(K), on real multi-response data (random 75/25
# splits) and on simulations (model error against the true coefficients).
# Every method of a split sees the same training rows and the same folds.
#
#   Rscript bench/value.R [splits] [cores] [sets]
#
# splits: random splits (or simulated data sets) per case, 20 by default;
# cores: parallel::mclapply workers over the splits, 6 by default; sets: a
# comma-separated list of case names (all by default). Writes a markdown
# report to stdout; with VALUE_RDS=file set, also the per-split rows as an
# RDS file. Needs glmnet (bench/setup-glmnet.sh) and caret for its NIR
# spectra (bench/setup-caret.sh).
#
# The error of a prediction is summed over the responses, each response's
# squared error divided by its variance in the training rows, so that no
# response dominates by its units. The tables give each method's mean error
# over the splits divided by that of the separate cv.glmnet fits, at
# lambda_min and at lambda_1se (glmnet's lambda.min and lambda.1se), so 1 is
# a tie and below 1 a gain; the share of splits on which the method did
# better than the separate fits at each; for the estimated Omega the share of
# splits whose CV chose the uncoupled fit; and the median time of one
# cross-validated fit.
# Sourced by another script (value_main = FALSE set before sourcing), it
# defines the cases and the runner without running them.

if (!exists("value_main") || isTRUE(value_main)) {
  args <- commandArgs(trailingOnly = FALSE)
  script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
  root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
  .libPaths(c(file.path(root, ".Rlib"), .libPaths()))
}
suppressPackageStartupMessages({
  library(Quillmere)
  library(glmnet)
})

# ---- Cases -----------------------------------------------------------------

# Real data: responses that are outcomes of the same units and correlate
# beyond what the predictors explain, each with a reason.
real_cases <- function() {
  cars <- MASS::Cars93
  boston <- MASS::Boston
  cereal <- MASS::UScereal
  air <- stats::na.omit(datasets::airquality)
  sx <- datasets::state.x77
  mt <- datasets::mtcars
  sw <- datasets::swiss
  nir <- new.env()
  utils::data("tecator", package = "caret", envir = nir)
  list(
    # NIR spectra of meat: moisture, fat and protein from 100 absorbance
    # channels; the three shares of one sample, whose errors correlate
    # strongly (-0.9 between moisture and fat)
    NIR = list(x = nir$absorp, y = structure(nir$endpoints, dimnames = list(NULL,
                                                 c("moisture", "fat", "protein")))),
    # the vignette's: fuel use in town and on the highway, and log price
    Cars93 = list(
      x = model.matrix(~ EngineSize + Horsepower + RPM + Rev.per.mile + Fuel.tank.capacity +
                         Passengers + Length + Wheelbase + Width + Turn.circle + Weight +
                         Type + DriveTrain + Origin + AirBags + Man.trans.avail,
                       data = cars)[, -1],
      y = cbind(city = 100 / cars$MPG.city, highway = 100 / cars$MPG.highway,
                log_price = log(cars$Price))),
    # life expectancy, murder rate and schooling of the states, from their
    # population, income, illiteracy, frost and area
    state.x77 = list(x = sx[, c(1, 2, 3, 7, 8)], y = sx[, 4:6]),
    # fuel economy, power and quarter-mile time from the car's build: three
    # units (mpg, hp, s) far apart
    mtcars = list(x = as.matrix(mt[, c("cyl", "disp", "drat", "wt", "vs", "am", "gear", "carb")]),
                  y = as.matrix(mt[, c("mpg", "hp", "qsec")])),
    # calories, fat and sugars per portion from the maker, shelf and the
    # other nutrients: energy ties the three, in units 100 times apart
    UScereal = list(
      x = model.matrix(~ mfr + protein + sodium + fibre + carbo + potassium + vitamins +
                         factor(shelf), data = cereal)[, -1],
      y = as.matrix(cereal[, c("calories", "fat", "sugars")])),
    # fertility and infant mortality of the Swiss provinces from their
    # economy, army examination, schooling and religion
    swiss = list(x = as.matrix(sw[, c("Agriculture", "Examination", "Education", "Catholic")]),
                 y = as.matrix(sw[, c("Fertility", "Infant.Mortality")])),
    # ozone and temperature from radiation, wind and the date
    airquality = list(x = as.matrix(air[, c("Solar.R", "Wind", "Month", "Day")]),
                      y = as.matrix(air[, c("Ozone", "Temp")])),
    # the neighbourhoods' house value, air pollution and (log) crime from
    # their land use, housing and schools
    Boston = list(
      x = as.matrix(boston[, c("zn", "indus", "chas", "rm", "age", "dis", "rad", "tax",
                               "ptratio", "black", "lstat")]),
      y = cbind(medv = boston$medv, nox = boston$nox, log_crim = log(boston$crim))))
}

# Simulations: x rows N(0, 0.5^|i-j|), each response with 5 non-zero
# coefficients of its own (size 0.5 to 1, random sign; with shared, the
# same 5 predictors for every response), errors N(0, r^|j-k|) with unit
# variances; a fresh data set per split.
sim_cases <- function() {
  list(
    sim_r0 = list(n = 100, p = 40, K = 6, r = 0),
    sim_r0.3 = list(n = 100, p = 40, K = 6, r = 0.3),
    sim_r0.6 = list(n = 100, p = 40, K = 6, r = 0.6),
    sim_r0.9 = list(n = 100, p = 40, K = 6, r = 0.9),
    sim_r0.6_shared = list(n = 100, p = 40, K = 6, r = 0.6, shared = TRUE),
    sim_100x300 = list(n = 100, p = 300, K = 3, r = 0.6),
    sim_60x200x5 = list(n = 60, p = 200, K = 5, r = 0.8),
    sim_50x200 = list(n = 50, p = 200, K = 3, r = 0.6),
    sim_50x500x10 = list(n = 50, p = 500, K = 10, r = 0.6),
    sim_20x100 = list(n = 20, p = 100, K = 2, r = 0.6))
}

simulate <- function(case, seed) {
  set.seed(seed)
  n <- case$n; p <- case$p; K <- case$K
  sigma_x <- 0.5^abs(outer(seq_len(p), seq_len(p), "-"))
  B0 <- matrix(0, p, K)
  # (drawn only when shared, so that the other cases' data stay as they were)
  support <- if (isTRUE(case$shared)) sample(min(p, 20L), 5L)
  for (k in seq_len(K)) {
    if (!isTRUE(case$shared)) support <- sample(min(p, 20L), 5L)
    B0[support, k] <- runif(5L, 0.5, 1) * sample(c(-1, 1), 5L, TRUE)
  }
  x <- matrix(rnorm(n * p), n, p) %*% chol(sigma_x)
  e <- matrix(rnorm(n * K), n, K) %*% chol(case$r^abs(outer(seq_len(K), seq_len(K), "-")))
  list(x = x, y = x %*% B0 + e, B0 = B0, sigma_x = sigma_x,
       sigma_e = case$r^abs(outer(seq_len(K), seq_len(K), "-")))
}

# ---- Methods ---------------------------------------------------------------

# Each method fits the training rows with the given folds and returns
# predict(newx, s) for s in "min", "1se", and its coefficients at each (for
# the model error), as list(predict = function(newx, s), coef = function(s)).
glmnet_s <- c(min = "lambda.min", "1se" = "lambda.1se")
qm_s <- c(min = "lambda_min", "1se" = "lambda_1se")

method_separate <- function(x, y, foldid) {
  fits <- lapply(seq_len(ncol(y)), function(k) cv.glmnet(x, y[, k], foldid = foldid))
  list(predict = function(newx, s) {
         vapply(fits, function(f) as.vector(predict(f, newx, s = glmnet_s[[s]])), double(nrow(newx)))
       },
       coef = function(s) vapply(fits, function(f) as.vector(coef(f, s = glmnet_s[[s]])),
                                 double(ncol(x) + 1L)))
}

method_mgaussian <- function(x, y, foldid) {
  f <- cv.glmnet(x, y, family = "mgaussian", foldid = foldid)
  list(predict = function(newx, s) matrix(predict(f, newx, s = glmnet_s[[s]]), nrow(newx)),
       coef = function(s) do.call(cbind, lapply(coef(f, s = glmnet_s[[s]]), as.vector)))
}

# qm_cv_mvreg() with Omega estimated, or (omega_diag) the uncoupled fit:
# omega diagonal with the responses' inverse variances, which with the
# standardised responses is the identity, every response weighted alike.
method_qm <- function(omega_diag, ...) {
  dots <- list(...)
  function(x, y, foldid) {
    omega <- if (omega_diag) diag(1 / colMeans(sweep(y, 2L, colMeans(y))^2), ncol(y)) else NULL
    f <- do.call(qm_cv_mvreg, c(list(x, y, omega = omega, foldid = foldid), dots))
    list(predict = function(newx, s) matrix(predict(f, newx, s = qm_s[[s]]), nrow(newx)),
         coef = function(s) do.call(cbind, lapply(coef(f, s = qm_s[[s]]), as.vector)),
         uncoupled = !is.null(f$lambda_omega_min) && is.infinite(f$lambda_omega_min))
  }
}

default_methods <- function() {
  list(separate = method_separate,
       mgaussian = method_mgaussian,
       diag = method_qm(TRUE),
       estimated = method_qm(FALSE))
}

# ---- Running ----------------------------------------------------------------

# glmnet's ten folds, fewer when the training rows are too few for 3 in each.
make_folds <- function(n) sample(rep_len(seq_len(min(10L, n %/% 3L)), n))

# One split (real data) or one simulated data set: every method's errors at
# min and 1se, its time, and its warnings.
# The data of one split from its seed: the simulated data set (d) or the
# training and test rows, the training responses' variances v and the folds.
split_data <- function(case, seed) {
  set.seed(seed)
  d <- test <- NULL
  if (is.null(case$y)) {
    d <- simulate(case, seed)
    train <- list(x = d$x, y = d$y)
  } else {
    n <- nrow(case$y)
    rows <- sample(n, round(0.75 * n))
    train <- list(x = case$x[rows, , drop = FALSE], y = case$y[rows, , drop = FALSE])
    test <- list(x = case$x[-rows, , drop = FALSE], y = case$y[-rows, , drop = FALSE])
  }
  v <- colMeans(sweep(train$y, 2L, colMeans(train$y))^2)
  list(d = d, train = train, test = test, v = v, foldid = make_folds(nrow(train$y)))
}

run_split <- function(case, name, split, methods, seed) {
  s <- split_data(case, seed)
  d <- s$d; train <- s$train; test <- s$test; v <- s$v; foldid <- s$foldid
  out <- list()
  for (m in names(methods)) {
    warn <- character()
    t0 <- proc.time()[[3L]]
    fit <- withCallingHandlers(
      tryCatch(methods[[m]](train$x, train$y, foldid), error = function(e) conditionMessage(e)),
      warning = function(w) {
        warn <<- c(warn, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    time <- proc.time()[[3L]] - t0
    err <- c(min = NA_real_, "1se" = NA_real_)
    if (is.list(fit)) {
      for (s in names(err)) {
        err[[s]] <- if (is.null(case$y)) {
          # model error: the intercepts (truth 0) and t(D) Sigma_x D traced
          b <- fit$coef(s)
          D <- b[-1L, , drop = FALSE] - d$B0
          sum(b[1L, ]^2) + sum(D * (d$sigma_x %*% D))
        } else {
          sum(colMeans((test$y - fit$predict(test$x, s))^2) / v)
        }
      }
    }
    out[[m]] <- data.frame(case = name, split = split, method = m, min = err[["min"]],
                           se1 = err[["1se"]], time = time, warnings = length(warn),
                           uncoupled = is.list(fit) && isTRUE(fit$uncoupled),
                           failed = if (is.list(fit)) NA_character_ else fit)
  }
  do.call(rbind, out)
}

run_cases <- function(cases, methods, splits, cores) {
  run_jobs(cases, splits, cores, function(case, name, split, seed) {
    run_split(case, name, split, methods, seed)
  })
}

# fun(case, name, split, seed) for every split of every case, on cores
# workers, its data frames bound.
run_jobs <- function(cases, splits, cores, fun) {
  jobs <- expand.grid(split = seq_len(splits), case = names(cases), stringsAsFactors = FALSE)
  res <- parallel::mclapply(seq_len(nrow(jobs)), function(i) {
    nm <- jobs$case[i]
    # the seed from the case's name and the split: the same data whatever
    # the other cases of the run
    tryCatch(fun(cases[[nm]], nm, jobs$split[i], seed = 1000L * jobs$split[i] + sum(utf8ToInt(nm))),
             error = function(e) conditionMessage(e))
  }, mc.cores = cores, mc.preschedule = FALSE)
  bad <- !vapply(res, is.data.frame, NA)
  if (any(bad)) stop("a split failed: ", paste(unlist(res[bad]), collapse = "; "))
  do.call(rbind, res)
}

# The markdown report: per case, each method's mean error over the splits
# against that of the first method, at min and 1se; times.
summarise <- function(res, reference = "separate") {
  cases <- unique(res$case)
  methods <- unique(res$method)
  others <- setdiff(methods, reference)
  ref <- res[res$method == reference, ]
  mean_of <- function(d, col) mean(d[[col]], na.rm = TRUE)
  lines <- c(sprintf("| case | %s (min / 1se) | %s | %s |", reference,
                     paste(sprintf("%s min / 1se", others), collapse = " | "),
                     "median time (s): " %s% paste(methods, collapse = ", ")),
             paste0("|", strrep("---|", length(others) + 3L)))
  for (cs in cases) {
    d <- res[res$case == cs, ]
    r <- d[d$method == reference, ]
    cells <- vapply(others, function(m) {
      o <- d[d$method == m, ]
      # the share of splits on which the method's error is below the
      # reference's, split by split
      won <- function(col) 100 * mean(o[[col]][match(r$split, o$split)] < r[[col]], na.rm = TRUE)
      sprintf("%.3f / %.3f, won %.0f%% / %.0f%%%s%s", mean_of(o, "min") / mean_of(r, "min"),
              mean_of(o, "se1") / mean_of(r, "se1"), won("min"), won("se1"),
              if (m == "estimated") sprintf(", uncoupled %.0f%%", 100 * mean(o$uncoupled)) else "",
              if (sum(o$warnings) > 0 || any(!is.na(o$failed)))
                sprintf(" (%d warned, %d failed)", sum(o$warnings > 0), sum(!is.na(o$failed)))
              else "")
    }, "")
    times <- vapply(methods, function(m) median(d$time[d$method == m]), 0)
    lines <- c(lines, sprintf("| %s | %.4g / %.4g | %s | %s |", cs, mean_of(r, "min"),
                              mean_of(r, "se1"), paste(cells, collapse = " | "),
                              paste(sprintf("%.2g", times), collapse = ", ")))
  }
  lines
}

`%s%` <- function(a, b) paste0(a, b)

# The command line's splits, cores and cases (a comma-separated list of
# names, or all of `cases`).
value_args <- function(cases = c(real_cases(), sim_cases())) {
  argv <- commandArgs(trailingOnly = TRUE)
  if (length(argv) >= 3L) cases <- cases[strsplit(argv[[3L]], ",")[[1L]]]
  list(splits = if (length(argv) >= 1L) as.integer(argv[[1L]]) else 20L,
       cores = if (length(argv) >= 2L) as.integer(argv[[2L]]) else 6L, cases = cases)
}

if (!exists("value_main") || isTRUE(value_main)) {
  a <- value_args()
  splits <- a$splits
  RNGkind("L'Ecuyer-CMRG")
  res <- run_cases(a$cases, default_methods(), splits, a$cores)
  # the per-split rows, for tables of other subsets of the splits
  if (nzchar(Sys.getenv("VALUE_RDS"))) saveRDS(res, Sys.getenv("VALUE_RDS"))
  cat(sprintf("## The joint fit against separate cv.glmnet fits (%d splits per case)\n\n", splits))
  cat("Error relative to separate cv.glmnet (its own mean error in the first column):",
      "held-out error (squared error over the training variance, summed over the",
      "responses) for real data, model error for the simulations.\n\n")
  cat(summarise(res), sep = "\n")
  cat("\n")
}
