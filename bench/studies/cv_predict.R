# The estimated-Omega CV's fold predictions (the held-out rows times the
# fold fit's dense coefficients, 30 x 100 times 100 x K L at (300, 100, K))
# by the library's qm_xy() against R's `%*%` (the reference BLAS here): the
# whole qm_cv_mvreg() with its fold jobs using one or the other, swapped in
# the namespace, interleaved in one bench::mark per K, and the numbers of
# the two compared.
#
#   Rscript bench/studies/cv_predict.R
#
# Run from the package root after `make install`. Prints a markdown table.

script <- sub("^--file=", "", grep("^--file=", commandArgs(trailingOnly = FALSE), value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
source(file.path(root, "bench", "studies", "common.R"))
suppressPackageStartupMessages(library(bench))
ns <- asNamespace("Quillmere")
kernel <- ns$cv_job
text <- deparse(kernel)
stopifnot(sum(grepl("qm_xy(xtest, b)", text, fixed = TRUE)) == 1L)
reference <- eval(parse(text = sub("qm_xy(xtest, b)", "as.matrix(xtest %*% b)", text, fixed = TRUE)))
environment(reference) <- ns
use <- function(f) utils::assignInNamespace("cv_job", f, ns)
cat("| K | qm_xy | `%*%` | ratio | largest relative gap in cvm |\n|---:|---:|---:|---:|---:|\n")
for (K in c(5, 10, 20)) {
  d <- joint_data(300, 100, K)
  foldid <- rep_len(1:10, 300)
  use(kernel); a <- qm_cv_mvreg(d$x, d$y, foldid = foldid)
  use(reference); b <- qm_cv_mvreg(d$x, d$y, foldid = foldid)
  # rounds of the two, one run each, so that the machine's load falls on both
  run <- function(f) { use(f); qm_cv_mvreg(d$x, d$y, foldid = foldid) }
  m <- bench::mark(exprs = rep(list(quote(run(kernel)), quote(run(reference))), 9),
                   iterations = 1, check = FALSE, filter_gc = FALSE, memory = FALSE)
  times <- as.numeric(unlist(m$time))
  t <- c(median(times[c(TRUE, FALSE)]), median(times[c(FALSE, TRUE)]))
  cat(sprintf("| %d | %.3f s | %.3f s | %.3f | %.1e |\n", K, t[1], t[2], t[1] / t[2],
              max(abs(a$cvm_grid - b$cvm_grid) / abs(b$cvm_grid))))
}
use(kernel)
