# Runs the test suite against the installed package and ends with one line
# "N passed, N failed, N skipped" carrying testthat's counts (errors count as
# failures). Exits non-zero when anything failed.
#
#   Rscript tools/run-tests.R [--parallel] [NAME ...]
#
# Without names, every file runs. A name is a file ("engine" is
# tests/testthat/test-engine.R) or a group of files:
#   memory  the leak and gctorture files, which repeat every failing call
#           until memory would show a leak, and take most of the suite's time;
#   quick   every other file.
# make test FILES="engine mvreg" runs two files, FILES=quick all but the
# memory group. A name that matches nothing is an error, so that a typo does
# not pass as an empty run.
#
# With --parallel (make test), each memory file runs in an R process of its
# own while this one runs the rest; their output follows this one's, and the
# closing line counts every file.

# A sanitizer runtime preloaded into this process (make sanitize) stays
# loaded here, but must not reach the programs that tests start: compilers,
# nm and the shell tools would report their own leaks.
Sys.unsetenv("LD_PRELOAD")

suppressPackageStartupMessages(library(testthat))
suppressPackageStartupMessages(library(Quillmere))

# The full suite, including tests that compile code or take a while.
Sys.setenv(NOT_CRAN = "true")

test_root <- normalizePath("tests/testthat")
files <- sub("^test-(.*)\\.[rR]$", "\\1", list.files(test_root, "^test-.*\\.[rR]$"))
memory <- c("leaks", "gctorture")
groups <- list(memory = memory, quick = setdiff(files, memory))

args <- commandArgs(trailingOnly = TRUE)
parallel <- "--parallel" %in% args
names <- setdiff(args, "--parallel")
unknown <- setdiff(names, c(files, names(groups)))
if (length(unknown) > 0L) {
  stop(sprintf("no test file or group for %s; the groups are: %s; the files are: %s",
               paste(unknown, collapse = ", "), paste(names(groups), collapse = " "),
               paste(files, collapse = " ")), call. = FALSE)
}
selected <- if (length(names) > 0L) {
  unique(unlist(lapply(names, function(name) if (name %in% names(groups)) groups[[name]] else name)))
} else files

# The counts of one run of some files; self-contained, as a process of its
# own runs it too.
run_files <- function(root, files) {
  if (length(files) == 0L) return(c(passed = 0, failed = 0, skipped = 0))
  suppressPackageStartupMessages(library(testthat))
  results <- test_dir(root, filter = paste0("^(", paste(files, collapse = "|"), ")$"),
                      reporter = ProgressReporter$new(show_praise = FALSE), package = "Quillmere",
                      load_package = "installed", stop_on_failure = FALSE)
  df <- as.data.frame(results)
  c(passed = sum(df$passed), failed = sum(df$failed) + sum(df$error), skipped = sum(df$skipped))
}

apart <- if (parallel) intersect(memory, selected) else character()
logs <- vapply(apart, function(file) tempfile(paste0("test-", file, "-")), "")
workers <- lapply(apart, function(file) {
  callr::r_bg(run_files, list(test_root, file), stdout = logs[[file]], stderr = "2>&1",
              env = c(callr::rcmd_safe_env(), NOT_CRAN = "true"))
})
counts <- list(run_files(test_root, setdiff(selected, apart)))
for (i in seq_along(workers)) {
  workers[[i]]$wait()
  cat(readLines(logs[[i]]), sep = "\n")
  counts[[i + 1L]] <- tryCatch(workers[[i]]$get_result(), error = function(e) {
    cat(sprintf("test-%s.R did not finish: %s\n", apart[[i]], conditionMessage(e)))
    c(passed = 0, failed = 1, skipped = 0)
  })
}
total <- Reduce(`+`, counts)
cat(sprintf("%d passed, %d failed, %d skipped\n", total[["passed"]], total[["failed"]],
            total[["skipped"]]))
quit(status = if (total[["failed"]] > 0) 1 else 0)
