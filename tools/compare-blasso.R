# Compares the installed blasso with the one of another revision, bit for
# bit, on random problems: every shape from empty to a few hundred entries,
# symmetric and asymmetric Q and S, zero, negative and mixed diagonals, zero
# couplings, negative weights, -0 entries, NaN, NA, infinities and
# subnormals, n of 0 and below, every kind of tol. For changes to the loop
# structure of src/solver.c, whose results must not move by a bit.
#
#   Rscript tools/compare-blasso.R [REV] [N] [SEED]   (after make install)
#
# REV defaults to HEAD, N to 20000 problems, half of them finite and larger. Where two different NaNs meet in
# one operation, which of them comes out is the compiler's choice, not the
# routine's (R documents that NA + NaN may give either); such results are
# counted apart, and only a difference in any other bit is a failure.

argv <- commandArgs(TRUE)
rev <- if (length(argv) >= 1) argv[[1]] else "HEAD"
n <- if (length(argv) >= 2) as.integer(argv[[2]]) else 20000L
seed <- if (length(argv) >= 3) as.integer(argv[[3]]) else 1L

library(Quillmere, lib.loc = file.path(getwd(), ".Rlib"))
dir <- tempfile("blasso-")
dir.create(dir)
src <- system2("git", c("show", paste0(rev, ":src/solver.c")), stdout = TRUE)
writeLines(sub("^void blasso\\(", "void blasso_other(", src), file.path(dir, "other.c"))
invisible(file.copy("src/solver.h", dir))
out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", shQuote(file.path(dir, "other.c"))),
               env = "PKG_CFLAGS='-fno-fast-math -ffp-contract=off'", stdout = TRUE, stderr = TRUE)
so <- file.path(dir, paste0("other", .Platform$dynlib.ext))
if (!file.exists(so)) stop("building ", rev, "'s solver failed:\n", paste(out, collapse = "\n"))
dyn.load(so)

args <- c("beta", "qmat", "rmat", "smat", "amat", "nvar", "nblock", "nscale", "lambda", "tol", "maxit", "niter", "objective")
# A NaN with a payload of its own, besides R's NaN and NA.
other_nan <- readBin(as.raw(c(0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0xff)), "double")
special <- c(NaN, NA_real_, other_nan, Inf, -Inf, -0, 0, 1e-310, -1e-310, 1e300)
sprinkle <- function(x, rate) {
  if (length(x) == 0 || rate == 0) return(x)
  hit <- runif(length(x)) < rate
  x[hit] <- sample(special, sum(hit), replace = TRUE)
  x
}
rmat_sq <- function(n, sym, diag_kind) {
  x <- matrix(rnorm(n * n), n)
  if (sym) x <- (x + t(x)) / 2
  d <- switch(diag_kind, pos = runif(n, 0.5, 3), neg = -runif(n, 0.5, 3), zero = rep(0, n), mixed = rnorm(n))
  if (n) diag(x) <- d
  x
}
gen <- function(finite) {
  big <- runif(1) < if (finite) 0.6 else 0.15
  p <- if (big) sample(c(1:3, 8, 13, 25, 40), 1) else sample(0:7, 1)
  K <- if (big) sample(c(1:3, 9, 12, 30), 1) else sample(0:7, 1)
  if (runif(1) < 0.05) p <- -sample(1:3, 1)
  pp <- max(p, 0); pk <- pp * K
  dk <- sample(c("pos", "pos", "pos", "neg", "zero", "mixed"), 1)
  sym <- runif(1) < 0.7
  q <- rmat_sq(pp, sym, dk)
  s <- rmat_sq(K, runif(1) < 0.7, sample(c("pos", "pos", "mixed", "neg"), 1))
  if (runif(1) < 0.2) s[] <- round(s)    # many zero couplings
  if (runif(1) < 0.2) q[abs(q) < 0.5] <- 0
  r <- rnorm(pk, sd = 2)
  lam <- switch(sample(1:4, 1), numeric(pk), runif(pk, 0, 2), rnorm(pk), runif(pk, 0, 2) * rbinom(pk, 1, 0.5))
  b <- switch(sample(1:3, 1), numeric(pk), rnorm(pk) * rbinom(pk, 1, 0.5), rep(-0, pk))
  if (pk && runif(1) < 0.3) b[sample.int(pk, max(1, pk %/% 3))] <- -0
  a <- if (runif(1) < 0.5 && pk) as.vector(matrix(r, pp) - q %*% matrix(b, pp) %*% t(s) + outer(diag(q), diag(s)) * matrix(b, pp)) else r + rnorm(pk)
  if (pk && runif(1) < 0.3) a[sample.int(pk, 1)] <- -0
  rate <- if (finite) 0 else sample(c(0, 0, 0, 0.01, 0.05, 0.2), 1)
  list(beta = sprinkle(b, rate), qmat = sprinkle(as.vector(q), rate / 2), rmat = sprinkle(r, rate / 2),
       smat = sprinkle(as.vector(s), rate / 2), amat = sprinkle(a, rate), nvar = as.integer(p),
       nblock = as.integer(K), nscale = sample(c(1L, 3L, 7L, 0L, -2L), 1, prob = c(4, 4, 2, 1, 1)),
       lambda = sprinkle(lam, rate),
       tol = sample(c(-1, 0, 1e-8, 1e-3, if (!finite) c(NaN, 1e15)), 1),
       maxit = sample(c(0L, 1L, 2L, 5L, 20L, 60L), 1), niter = sample(c(0L, 77L), 1),
       objective = sample(c(0, 1.5, -2, if (!finite) NaN), 1))
}
set.seed(seed)
bad <- 0; with_nan <- 0; moved <- 0; bad_payload <- 0; bad_nasnan <- 0
# any NaN or NA the same, everything else bit for bit
loose <- function(u, v) {
  if (!identical(names(u), names(v))) return(FALSE)
  all(mapply(function(a, b) {
    if (is.integer(a)) return(identical(a, b))
    na <- is.na(a); if (!identical(na, is.na(b))) return(FALSE)
    identical(a[!na], b[!na], num.eq = FALSE)
  }, u, v))
}
for (i in seq_len(n)) {
  x <- gen(finite = i %% 2 == 0)
  new <- do.call(.C, c(list("blasso"), x[args], NAOK = TRUE, PACKAGE = "Quillmere"))
  old <- do.call(.C, c(list("blasso_other"), x[args], NAOK = TRUE))
  names(old) <- names(new)
  if (!identical(new, old, num.eq = FALSE, single.NA = FALSE)) bad_payload <- bad_payload + 1
  if (!identical(new, old, num.eq = FALSE)) bad_nasnan <- bad_nasnan + 1
  if (!loose(new, old)) {
    bad <- bad + 1
    if (bad <= 3) {
      file <- file.path(dirname(tempdir()), sprintf("blasso-mismatch-%d.rds", bad))
      saveRDS(x, file)
      cat("problem", i, "differs; its arguments are in", file, "\n")
    }
  }
  if (anyNA(unlist(new[c("beta", "amat", "objective")]))) with_nan <- with_nan + 1
  if (!identical(new$beta, x$beta)) moved <- moved + 1
}
cat(sprintf("installed blasso against %s's, %d problems (%d where beta moved, %d with NaN or NA in the results)\n",
            rev, n, moved, with_nan))
cat(sprintf("  differing in a bit other than a NaN's: %d\n", bad))
cat(sprintf("  differing where NaNs meet: NA against NaN %d, NaN payloads %d\n", bad_nasnan, bad_payload))
if (bad > 0) quit(status = 1)
