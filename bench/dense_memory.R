# R's allocation during one fit on a wide dense x with an intercept, against
# the size of x and beside glmnet's on the same data, timed interleaved.
#
#   Rscript bench/dense_memory.R [N P ROUNDS]   (default 300 50000 3)
#
# One response, qm_mvreg(x, y) and glmnet(x, y) on their default paths,
# both with an intercept and standardised columns. Each round is one
# bench::mark of the two, one iteration each; the rounds' times are pooled
# and their medians compared. mem_alloc is R's allocation during a fit
# (the same in every round). Writes the "dense x read in place" section of
# bench/results.md. Run from the package root after `make install`;
# bench/setup-glmnet.sh installs glmnet.
args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..")) else getwd()
.libPaths(c(file.path(root, ".Rlib"), .libPaths()))
source(file.path(root, "bench", "sections.R"))
for (pkg in c("Quillmere", "glmnet")) suppressPackageStartupMessages(library(pkg, character.only = TRUE))

given <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(given) >= 1) given[1] else 300
p <- if (length(given) >= 2) given[2] else 50000
rounds <- if (length(given) >= 3) given[3] else 3

started <- Sys.time()
set.seed(26)
x <- matrix(rnorm(n * p), n, p)
b <- numeric(p)
b[sample(p, 20)] <- rnorm(20)
y <- drop(x %*% b) + rnorm(n)
xsize <- as.numeric(object.size(x))

times <- list(quillmere = numeric(0), glmnet = numeric(0))
mem <- c(quillmere = NA_real_, glmnet = NA_real_)
for (r in seq_len(rounds)) {
  m <- bench::mark(quillmere = qm_mvreg(x, y), glmnet = glmnet(x, y), iterations = 1,
                   check = FALSE, filter_gc = FALSE)
  # the rows of m are the expressions in the order given
  for (i in seq_along(times)) times[[i]] <- c(times[[i]], as.numeric(m$median[i]))
  mem <- c(quillmere = as.numeric(m$mem_alloc[1]), glmnet = as.numeric(m$mem_alloc[2]))
}
med <- vapply(times, stats::median, 0)
mb <- function(bytes) sprintf("%.1f MB", bytes / 2^20)
cat(sprintf("n = %d, p = %d: x %s\n", n, p, mb(xsize)))
for (nm in names(med)) {
  cat(sprintf("  %-9s median %.3f s, mem_alloc %s (%.3f of x)\n", nm, med[[nm]], mb(mem[[nm]]),
              mem[[nm]] / xsize))
}
cat(sprintf("  time ratio quillmere / glmnet: %.2f\n", med[["quillmere"]] / med[["glmnet"]]))

write_section(file.path(root, "bench", "results.md"), "dense-memory", c(
  "## A dense x read in place with an intercept",
  "",
  sub(" (also run by `make bench`)", "", written_by("dense_memory.R", started, c("Quillmere", "glmnet")),
      fixed = TRUE),
  "",
  sprintf(paste("One response, n = %d, p = %d, standard normal x (%s), both packages on their default",
                "paths with an intercept and standardised columns. mem_alloc is R's allocation during one",
                "fit (target for ours: below half of x); times are medians of %d interleaved rounds."),
          n, p, mb(xsize), rounds),
  "",
  "| package | median | mem_alloc | mem_alloc / size of x |",
  "|---|---:|---:|---:|",
  sprintf("| %s | %.3f s | %s | %.3f |", names(med), med, mb(mem), mem / xsize),
  "",
  sprintf("Time ratio (Quillmere / glmnet): %.2f.", med[["quillmere"]] / med[["glmnet"]]),
  "",
  paste("With the centred copy of x that an intercept used to make, the same command gave",
        "135.6 MB (1.185 of x) at 300 x 50000, and `Rscript bench/peer.R default` allocated",
        "1.04 to 1.11 times x on its dense cases, the tall 20000 x 200 case at 1.38 of glmnet's",
        "time; the default-thresh section above has the figures without it.")))
