# The size of a fit beside the size of its x (utils::object.size), at
# n = 200, p = 20000, K = 5, default path and settings (Omega estimated), and
# with keep_data = TRUE. Rscript bench/studies/fit_size.R [LIBRARY]: the package
# from LIBRARY, else the project's .Rlib.
args <- commandArgs(trailingOnly = FALSE)
script <- sub("^--file=", "", grep("^--file=", args, value = TRUE))
root <- if (length(script)) normalizePath(file.path(dirname(script), "..", "..")) else getwd()
lib <- commandArgs(trailingOnly = TRUE)
.libPaths(c(if (length(lib)) lib[1] else file.path(root, ".Rlib"), .libPaths()))
suppressPackageStartupMessages(library(Quillmere))

set.seed(81)
n <- 200; p <- 20000; K <- 5
x <- matrix(rnorm(n * p), n, p)
B <- matrix(0, p, K)
B[cbind(sample(p, 40, replace = TRUE), rep(seq_len(K), 8))] <- rnorm(40)
y <- x %*% B + matrix(rnorm(n * K), n, K)
mb <- function(o) as.numeric(utils::object.size(o)) / 2^20
has_keep <- "keep_data" %in% names(formals(Quillmere:::qm_mvreg.default))
t0 <- Sys.time()
fit <- suppressWarnings(qm_mvreg(x, y))
elapsed <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
cat(sprintf("Quillmere %s: %d levels in %.1f s; x %.1f MB, fit %.2f MB (%.3f of x)\n",
            packageVersion("Quillmere"), length(fit$lambda), elapsed, mb(x), mb(fit),
            mb(fit) / mb(x)))
parts <- sort(vapply(fit, mb, 0), decreasing = TRUE)[1:5]
cat("  largest parts (MB):", paste(sprintf("%s %.2f", names(parts), parts), collapse = ", "), "\n")
if (has_keep) {
  kept <- suppressWarnings(qm_mvreg(x, y, keep_data = TRUE))
  cat(sprintf("  with keep_data = TRUE: %.2f MB (%.3f of x)\n", mb(kept), mb(kept) / mb(x)))
}
