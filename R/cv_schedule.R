# The CV's job scheduler: running a set of jobs (`cv_run()`), dealing by cost,
# chunks, claims between workers, and interrupts.

# The jobs dealt into one chunk per worker, each chunk a future: the
# costliest job first, each to the worker with the least work so far (the
# first such on ties); each chunk's jobs costliest first. A chunk is the
# jobs' positions alone and the jobs go once with the data, as future sends
# each global in a round trip of its own, which delays each worker's start
# (a small message waits for the worker's acknowledgement, Nagle's
# algorithm). One chunk per worker, since each further future costs a
# worker more than the costs misjudge; the workers of this machine even out
# the rest among themselves (cv_claim_and_run()).
deal_jobs <- function(cost, workers) {
  w <- max(1L, min(length(cost), workers))
  load <- numeric(w)
  worker <- integer(length(cost))
  by_cost <- order(-cost, seq_along(cost))
  for (i in by_cost) {
    k <- which.min(load)
    worker[i] <- k
    load[k] <- load[k] + cost[i]
  }
  unname(split(by_cost, factor(worker[by_cost], levels = seq_len(w))))
}

# The relative cost of a job at a grid value, to deal the jobs out
# (R/constants.R has the model's measured coefficients).
cv_cost <- function(lambda_omega, fold) {
  fit <- if (is.na(lambda_omega) || is.infinite(lambda_omega)) {
    1
  } else {
    cv_cost_joint + cv_cost_decade * max(0, -log10(lambda_omega))
  }
  fit + if (fold) cv_cost_fold else 0
}

# One worker's chunk k of the chunks: the positions of the jobs it ran and
# their values. (future_lapply() walks the code of the function it is
# given, each call: cv_chunk() is kept small for that.)
cv_chunk <- function(k, chunks, jobs, ...) cv_claim_and_run(k, chunks, jobs, ...)

# A chunk runs its own jobs, costliest first. On the machine of the calling
# process the jobs are claimed, each by creating its directory (which
# succeeds once), and a worker done with its own jobs takes the cheapest
# job left of the chunk with the most work left among those running on
# this machine: costs misjudged or a worker slowed by other work even out.
# Another machine's worker runs its chunk as dealt, and no job of its chunk
# is claimed by another.
cv_claim_and_run <- function(k, chunks, jobs, running, ...) {
  run <- function(i) cv_job(jobs[[i]], running = running, ...)
  claims <- file.path(running$dir, "claims")
  # the chunk's mark says that it shares its jobs; where it cannot be made
  # (another machine's file system) the chunk runs as dealt
  mark <- file.path(claims, paste0("chunk-", k))
  if (length(chunks) == 1L || !identical(Sys.info()[["nodename"]], running$node) ||
      !(dir.create(mark, showWarnings = FALSE) || dir.exists(mark))) {
    return(list(at = chunks[[k]], value = lapply(chunks[[k]], run)))
  }
  claim <- function(i) dir.create(file.path(claims, i), showWarnings = FALSE)
  at <- integer()
  value <- list()
  take <- function(i) {
    at[length(at) + 1L] <<- i
    value[[length(value) + 1L]] <<- run(i)
  }
  for (i in chunks[[k]]) if (claim(i)) take(i)
  cost <- vapply(jobs, `[[`, 0, "cost")
  repeat {
    here <- setdiff(which(dir.exists(file.path(claims, paste0("chunk-", seq_along(chunks))))), k)
    left <- lapply(chunks[here], function(c) c[!dir.exists(file.path(claims, c))])
    if (!length(unlist(left))) break
    from <- left[[which.max(vapply(left, function(c) sum(cost[c]), 0))]]
    i <- from[length(from)]
    if (claim(i)) take(i)
  }
  list(at = at, value = value)
}

# Where the jobs of one CV that run in other processes of this machine say
# that they run: a file named after the machine and the process id, there
# while the job runs; and, in claims/, the jobs taken and the chunks that
# share them (cv_claim_and_run()).
cv_running <- function() {
  dir <- tempfile("cv-jobs")
  dir.create(file.path(dir, "claims"), recursive = TRUE)
  list(dir = dir, node = Sys.info()[["nodename"]], pid = Sys.getpid())
}

# The claims of a run of jobs, cleared before each: a CV runs its jobs in
# more than one run (cv_run_folds()), each numbering its jobs from 1.
cv_clear_claims <- function(running) {
  claims <- file.path(running$dir, "claims")
  unlink(claims, recursive = TRUE)
  dir.create(claims)
}

# An interrupt of the CV marks it interrupted, so that jobs yet to start on
# this machine do not run, then interrupts those running (workers of another
# machine finish the job they run). The mark is written before the running
# jobs are read: a job not read yet reads it when it starts.
cv_interrupt_jobs <- function(running) {
  file.create(file.path(running$dir, "interrupted"))
  for (f in setdiff(list.files(running$dir), "interrupted")) {
    pid <- suppressWarnings(as.integer(sub(".*-", "", f)))
    if (!is.na(pid) && identical(sub("-[0-9]+$", "", f), running$node)) {
      tools::pskill(pid, tools::SIGINT)
    }
  }
}

# The directory goes when the CV ends, but for an interrupted one: its jobs
# that have yet to start read it (R removes it with the session's temporary
# files). The folds this process kept (cv_fold_data()) go in any case.
cv_running_done <- function(running) {
  cv_forget_folds()
  if (!file.exists(file.path(running$dir, "interrupted"))) unlink(running$dir, recursive = TRUE)
}

# The values of the jobs, in their order. Each job is a plain function of the
# data handed to it: the futures carry exactly these globals, and nothing is
# searched for. A single job (nothing beside it to run) runs here, without a
# future's round trip. The jobs' warnings are collected in cv$warned.
cv_run <- function(cv, jobs) {
  call <- cv$call
  out <- withCallingHandlers(tryCatch(if (length(jobs) == 1L) {
    list(cv_job(jobs[[1L]], x = cv$x, y = cv$y, settings = cv$settings, weights = cv$weights,
                grid = cv$grid, foldid = cv$foldid, measure = cv$measure,
                progress = cv$progress, running = cv$running))
  } else {
    cv_on_workers(function() {
      cv_clear_claims(cv$running)
      chunks <- deal_jobs(vapply(jobs, `[[`, 0, "cost"), future::nbrOfWorkers())
      done <- future.apply::future_lapply(seq_along(chunks), cv_chunk, chunks = chunks,
                                          jobs = jobs, x = cv$x, y = cv$y,
                                          settings = cv$settings, weights = cv$weights,
                                          grid = cv$grid, foldid = cv$foldid,
                                          measure = cv$measure, progress = cv$progress,
                                          running = cv$running,
                                          future.seed = TRUE, future.globals = FALSE,
                                          future.packages = cv_worker_packages(cv$x))
      at <- unlist(lapply(done, `[[`, "at"))
      # every job ran once, whichever worker took it
      stopifnot(identical(sort(at), seq_along(jobs)))
      unlist(lapply(done, `[[`, "value"), recursive = FALSE)[order(at)]
    }, function() {
      cv_interrupt_jobs(cv$running)
      cv$running <- cv_running()
    }, call)
  }, error = function(e) stop_call(call, "%s", conditionMessage(e))),
  interrupt = function(e) cv_interrupt_jobs(cv$running))
  cv$warned <- c(cv$warned, lapply(out, `[[`, "warnings"))
  lapply(out, `[[`, "value")
}

# The packages a worker loads before it reads the jobs' data: with a sparse
# x, Matrix, without which a new worker reads the x it is sent as an object
# of no known class (no dim(), and `[` taking it as a vector).
cv_worker_packages <- function(x) c(if (isS4(x)) "Matrix", "Quillmere")

# The full-data fits with member g's among them, fitted here unless it was
# made already; the two-stage member (past the grid) told its Omega.
cv_full_fit <- function(cv, fits, g) {
  if (is.null(fits[[g]])) {
    omega <- if (g > length(cv$grid)) cv$two_stage_omega
    fits[g] <- cv_run(cv, list(list(g = g, fold = 0L, omega = omega)))
  }
  fits
}
