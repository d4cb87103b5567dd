# The CV's folds: drawn or given and checked, the measure checked, and each
# row's prediction by the fit without its fold.

cv_folds <- function(n, nfolds, foldid, call) {
  if (is.null(foldid)) {
    if (!is_count(nfolds) || nfolds < 3 || nfolds > n) {
      stop_call(call, paste0(
        "'nfolds' must be a whole number from 3 to the %d observations (nfolds = %d: ",
        "leave-one-out)"),
                n, n)
    }
    return(sample(rep_len(seq_len(nfolds), n)))
  }
  if (!is.numeric(foldid) || length(foldid) != n || !all(is.finite(foldid)) ||
      any(foldid < 1) || any(foldid != round(foldid))) {
    stop_call(call, "'foldid' must hold a whole number >= 1 for each of the %d observations", n)
  }
  counts <- table(foldid)
  if (length(counts) < 3L) {
    stop_call(call, "'foldid' must have at least 3 folds, not %d", length(counts))
  }
  as.integer(foldid)
}

# Each fold's fit on the other folds' rows needs responses that are not
# constant there (qm_mvreg()'s rule for y, on those rows).
cv_check_folds <- function(y, foldid, intercept, call) {
  for (k in sort(unique(foldid))) {
    problem <- response_problem(rows(y, foldid != k), intercept)
    if (!is.null(problem)) stop_call(call, "the fit without fold %d failed: %s", k, problem)
  }
}

# Each fold's held-out rows, and the others, need weights with a positive
# sum (for their average, and for the fit).
cv_check_fold_weights <- function(w, foldid, by_row, call) {
  if (is.null(w)) return(invisible())
  for (k in sort(unique(foldid))) {
    if (!by_row && !(sum(w[foldid == k]) > 0) || !(sum(w[foldid != k]) > 0)) {
      stop_call(call, paste0("'weights' must have a positive sum in each fold and outside it: ",
                             "fold %d has not"), k)
    }
  }
}

cv_check_measure <- function(type_measure, call) {
  choices <- c("mse", "mae", "deviance")
  if (identical(type_measure, choices)) return("mse")
  if (!is.character(type_measure) || length(type_measure) != 1L ||
      !type_measure %in% choices) {
    stop_call(call, "'type_measure' must be \"mse\", \"mae\" or \"deviance\"")
  }
  type_measure
}

# glmnet's fit.preval: each row's predictions by the fit without its fold,
# n x L for one response, n x K x L for several, from the fold jobs' held-out
# predictions (their rows held_rows, fold by fold), the offset added back.
cv_preval <- function(jobs, held_rows, n, K, L, offset) {
  pred <- do.call(rbind, lapply(jobs, attr, "pred"))
  out <- array(0, c(n, K, L))
  out[held_rows, , ] <- pred
  if (!is.null(offset)) out <- out + as.vector(offset)
  if (K == 1L) matrix(out, n, L) else out
}
