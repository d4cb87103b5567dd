# Matched accuracy and interleaved timing, shared by the benchmarks against
# other packages (bench/peer.R, bench/precision.R).

# The loosest of `tolerances` (ordered loosest first) at which a fit's
# objective is within `goal` of the reference: the error is the largest of
# (objective - reference) / scale, over levels where there are several. at(t)
# returns list(objective, warnings) for tolerance t. Found by bisection, the
# error shrinking as the tolerance tightens; `missed` when even the tightest
# misses.
match_tolerance <- function(at, reference, tolerances, goal, scale = abs(reference)) {
  error <- function(i) max((at(tolerances[i])$objective - reference) / scale)
  lo <- 0L                      # loosest known to miss (0: none tried)
  hi <- length(tolerances)      # tightest, the reference's own
  if (error(hi) > goal) {
    return(list(thresh = tolerances[hi], error = error(hi), missed = TRUE,
                warnings = at(tolerances[hi])$warnings))
  }
  while (hi - lo > 1L) {
    mid <- (lo + hi) %/% 2L
    if (error(mid) <= goal) hi <- mid else lo <- mid
  }
  list(thresh = tolerances[hi], error = error(hi), missed = FALSE,
       warnings = at(tolerances[hi])$warnings)
}

# Times of each kind from a bench::mark of rounds of the kinds, pooled.
pooled_times <- function(m, kinds) {
  lapply(setNames(seq_along(kinds), kinds), function(k) {
    rows <- seq(k, nrow(m), by = length(kinds))
    unlist(lapply(rows, function(i) as.numeric(m$time[[i]])))
  })
}
