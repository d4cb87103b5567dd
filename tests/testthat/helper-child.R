# A child R process for the tests of Ctrl-C: it runs `lines` after a
# preamble that loads the package, seeds the generator and gives it
#   say(...)            a line to the parent;
#   attempt(label, expr)  evaluates expr and says "interrupted LABEL TIME" if
#                       an interrupt stopped it, else "finished LABEL TIME"
#                       (TIME the clock when it stopped).
# Returns the child's pid, wait_for(pattern, seconds), the first line it said
# that matches (NA when none came in time), and stop(), which ends it.
start_child <- function(lines) {
  dir <- tempfile("child")
  dir.create(dir)
  script <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  writeLines(c(
    "library(Quillmere)",
    "set.seed(1)",
    "say <- function(...) { cat(..., '\\n', file = commandArgs(TRUE)[1], append = TRUE) }",
    "attempt <- function(label, expr) {",
    "  got <- tryCatch(expr, interrupt = function(e) 'interrupted')",
    "  say(if (identical(got, 'interrupted')) 'interrupted' else 'finished', label,",
    "      sprintf('%.3f', as.numeric(Sys.time())))",
    "}",
    "say('pid', Sys.getpid())",
    lines), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(script), shQuote(out)), wait = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  said <- function() if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
  wait_for <- function(pattern, seconds) {
    limit <- Sys.time() + seconds
    while (Sys.time() < limit) {
      hit <- grep(pattern, said(), value = TRUE)
      if (length(hit) > 0) return(hit[1])
      Sys.sleep(0.02)
    }
    NA_character_
  }
  pid <- as.integer(sub("pid ", "", wait_for("^pid", 30)))
  expect_false(is.na(pid))
  list(pid = pid, wait_for = wait_for, stop = function() {
    if (!is.na(pid)) tools::pskill(pid, tools::SIGKILL)
    unlink(dir, recursive = TRUE)
  })
}

# Waits until the child says "started LABEL", lets it run half a second,
# sends it SIGINT, and expects it to say "interrupted LABEL" within half a
# second of that.
expect_prompt_interrupt <- function(child, label) {
  expect_false(is.na(child$wait_for(paste("^started", label), 30)), info = label)
  Sys.sleep(0.5)  # well into the computation
  sent <- Sys.time()
  tools::pskill(child$pid, tools::SIGINT)
  stopped <- child$wait_for(paste("^(interrupted|finished)", label), 10)
  expect_match(stopped, paste("^interrupted", label), info = label)
  at <- as.numeric(sub("^.* ([0-9.]+) *$", "\\1", stopped))
  expect_lt(at - as.numeric(sent), 0.5)
}
