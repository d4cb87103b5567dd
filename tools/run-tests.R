# Runs the test suite against the installed package and ends with one line
# "N passed, N failed" carrying testthat's counts (errors count as failures).
# Exits non-zero when anything failed.
# A sanitizer runtime preloaded into this process (make sanitize) stays
# loaded here, but must not reach the programs that tests start: compilers,
# nm and the shell tools would report their own leaks.
Sys.unsetenv("LD_PRELOAD")

suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(Quillmere))

# The full suite, including tests that compile code or take a while.
Sys.setenv(NOT_CRAN = "true")

reporter <- ProgressReporter$new(show_praise = FALSE)
results <- test_dir("tests/testthat", reporter = reporter, package = "Quillmere",
                    load_package = "installed", stop_on_failure = FALSE)
df <- as.data.frame(results)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
