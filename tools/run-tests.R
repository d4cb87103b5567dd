# Runs the test suite against the installed package and ends with one line
# "N passed, N failed" carrying testthat's counts (errors count as failures).
# Exits non-zero when anything failed.
#
#   Rscript tools/run-tests.R [NAME ...]
#
# With names, only those files run: "engine" is tests/testthat/test-engine.R
# (make test FILES="engine mvreg"). A name that matches no file is an error,
# so that a typo does not pass as an empty run.
# A sanitizer runtime preloaded into this process (make sanitize) stays
# loaded here, but must not reach the programs that tests start: compilers,
# nm and the shell tools would report their own leaks.
Sys.unsetenv("LD_PRELOAD")

suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(Quillmere))

# The full suite, including tests that compile code or take a while.
Sys.setenv(NOT_CRAN = "true")

names <- commandArgs(trailingOnly = TRUE)
filter <- NULL
if (length(names) > 0L) {
  known <- sub("^test-(.*)\\.[rR]$", "\\1", list.files("tests/testthat", "^test-.*\\.[rR]$"))
  unknown <- setdiff(names, known)
  if (length(unknown) > 0L) {
    stop(sprintf("no test file for %s; the files are: %s",
                 paste(unknown, collapse = ", "), paste(known, collapse = " ")), call. = FALSE)
  }
  filter <- paste0("^(", paste(names, collapse = "|"), ")$")
}

reporter <- ProgressReporter$new(show_praise = FALSE)
results <- test_dir("tests/testthat", filter = filter, reporter = reporter, package = "Quillmere",
                    load_package = "installed", stop_on_failure = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
