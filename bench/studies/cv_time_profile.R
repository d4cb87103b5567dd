# Where a cross-validation with Omega estimated spends its time: every job
# (grid value x fold, fold 0 the full data) timed alone, with its levels,
# the alternation rounds and the coordinate passes, and the R side's share.
#
#   Rscript bench/studies/cv_time_profile.R [nir|sim]
args <- commandArgs(trailingOnly = TRUE)
case <- if (length(args)) args[1L] else "nir"
.libPaths(c(file.path(getwd(), ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))
ns <- asNamespace("Quillmere")
if (case == "nir") {
  e <- new.env()
  utils::data("tecator", package = "caret", envir = e)
  set.seed(1)
  train <- sample(nrow(e$absorp), round(0.75 * nrow(e$absorp)))
  x <- e$absorp[train, ]
  y <- e$endpoints[train, ]
} else {
  set.seed(1)
  n <- 300; p <- 100; K <- as.integer(Sys.getenv("K", "10"))
  x <- matrix(rnorm(n * p), n, p)
  B <- matrix(0, p, K)
  B[sample(p * K, 3 * K)] <- rnorm(3 * K)
  y <- x %*% B + matrix(rnorm(n * K), n, K) %*% chol(0.9^abs(outer(1:K, 1:K, "-")))
}
set.seed(2)
foldid <- sample(rep_len(1:10, nrow(x)))
rec <- list()
trace("cv_member_fit", where = ns, print = FALSE,
      tracer = quote(assign("t0", proc.time()[[3L]], envir = globalenv())),
      exit = quote({
        f <- returnValue()
        rec[[length(rec) + 1L]] <<- data.frame(
          lo = lo, n = nrow(x), s = proc.time()[[3L]] - t0, levels = length(f$lambda),
          rounds = if (is.null(f$alternations)) 0 else sum(f$alternations),
          passes = sum(f$niter))
      }))
total <- system.time(cv <- qm_cv_mvreg(x, y, foldid = foldid))[[3L]]
untrace("cv_member_fit", where = ns)
r <- do.call(rbind, rec)
r$kind <- ifelse(r$n == nrow(x), "full", "fold")
r$kind[r$levels == 1L & r$n == nrow(x)] <- "start"
agg <- aggregate(cbind(s, levels, rounds, passes) ~ lo + kind, r, sum)
print(agg[order(agg$kind, -agg$lo), ], digits = 3)
cat(sprintf("total %.2f s, in fits %.2f s (%.0f%%); chosen lambda_omega %g, levels %d, index min %s\n",
            total, sum(r$s), 100 * sum(r$s) / total, cv$lambda_omega_min, length(cv$lambda),
            paste(cv$index["min", ], collapse = " ")))
