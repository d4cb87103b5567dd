# The CV's workers after a fault. An interrupt that lands while future is
# sending a job to a worker, or receiving its result, can leave that
# worker's connection out of step (every later future on it then fails), and
# a worker can be lost (killed, or its machine gone). Where future makes the
# plan's workers itself (multisession, or cluster from a number or names of
# machines), setting the same plan again starts fresh ones, and the CV does
# so: at its start after an interrupt of a CV, and once when its jobs fail
# for their workers, after which it runs them again. A plan on a cluster of
# the user's own cannot be remade here, and the CV says how to recover.

cv_workers <- new.env(parent = emptyenv())
cv_workers$suspect <- FALSE

# Runs dispatch(), which hands the jobs to the plan's workers, as above;
# fresh() is called before the jobs run again (a new record of the running
# jobs: workers of the failed attempt may still claim jobs in the old one).
cv_on_workers <- function(dispatch, fresh, call) {
  if (cv_workers$suspect && cv_plan_remakeable()) cv_plan_remake()
  cv_workers$suspect <- FALSE
  attempt <- function() {
    withCallingHandlers(dispatch(), interrupt = function(e) cv_workers$suspect <- TRUE)
  }
  tryCatch(attempt(), FutureError = function(e) {
    if (!cv_plan_remakeable()) stop_call(call, "%s", cv_workers_lost(e))
    fresh()
    cv_plan_remake()
    tryCatch(attempt(), FutureError = function(e) stop_call(call, "%s", cv_workers_lost(e)))
  })
}

# Whether future makes the current plan's workers itself.
cv_plan_remakeable <- function() {
  strategy <- future::plan("next")
  if (inherits(strategy, "multisession")) return(TRUE)
  inherits(strategy, "cluster") &&
    !inherits(tryCatch(eval(formals(strategy)$workers), error = function(e) NULL), "cluster")
}

# The same plan set again, with fresh workers (the old ones are stopped,
# as far as they answer).
cv_plan_remake <- function() {
  stack <- future::plan("list")
  suppressWarnings({
    future::plan(stack, substitute = FALSE, .skip = FALSE)
    # the old workers' connections, closed now rather than with a warning
    # at some later collection
    gc()
  })
  invisible()
}

cv_workers_lost <- function(e) {
  sprintf(paste0(
    "the workers of the future plan failed: a worker was lost, or an interrupt left its ",
    "connection out of step (future said: %s). Set the plan again to start fresh workers ",
    "(future::plan(), with a new cluster from parallel::makeCluster() if the plan's cluster is ",
    "your own), then run the cross-validation again"),
          conditionMessage(e))
}
