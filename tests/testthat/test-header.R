# Other native code reaches the dense functions through the installed header
# and the installed shared library.
test_that("a separately compiled caller gets the cross product through the header", {
  skip_on_cran()
  # Under ASan, Eigen allocates with its own alignment scheme, which an
  # uninstrumented caller's Eigen cannot free.
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  pkg <- find.package("Quillmere")
  header <- file.path(pkg, "include", "Quillmere.h")
  so <- file.path(pkg, "libs", paste0("Quillmere", .Platform$dynlib.ext))
  skip_if_not(file.exists(header) && file.exists(so), "installed header or library not found")

  dir <- tempfile("caller")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c(
    "#include <algorithm>",
    "#include <Quillmere.h>",
    "#include <Rinternals.h>",
    "extern \"C\" SEXP caller_crossprod(SEXP x) {",
    "  const int r = Rf_nrows(x), c = Rf_ncols(x);",
    "  Eigen::MatrixXd a = Eigen::Map<Eigen::MatrixXd>(REAL(x), r, c);",
    "  Eigen::MatrixXd t = matrix_crossproduct_single(a);",
    "  Eigen::MatrixXd i = matrix_inverse(t);",
    "  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));",
    "  SET_VECTOR_ELT(out, 0, Rf_allocMatrix(REALSXP, c, c));",
    "  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, c, c));",
    "  std::copy(t.data(), t.data() + t.size(), REAL(VECTOR_ELT(out, 0)));",
    "  std::copy(i.data(), i.data() + i.size(), REAL(VECTOR_ELT(out, 1)));",
    "  UNPROTECT(1);",
    "  return out;",
    "}"), file.path(dir, "caller.cpp"))
  writeLines(c(
    sprintf("PKG_CPPFLAGS = -I'%s' -I'%s'", file.path(pkg, "include"),
            system.file("include", package = "RcppEigen")),
    sprintf("PKG_LIBS = '%s' -Wl,-rpath,'%s'", so, dirname(so))),
    file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "caller.cpp"),
                 stdout = TRUE, stderr = TRUE)
  lib <- file.path(dir, paste0("caller", .Platform$dynlib.ext))
  expect_true(file.exists(lib), info = paste(out, collapse = "\n"))

  dll <- dyn.load(lib)
  on.exit(dyn.unload(lib), add = TRUE)
  set.seed(31)
  x <- matrix(rnorm(12), 4, 3)
  r <- .Call(getNativeSymbolInfo("caller_crossprod", dll), x)
  expect_identical(r[[1]], qcall("R_txx", x)$tXX)
  expect_identical(r[[1]], t(r[[1]]))
  expect_equal(r[[2]] %*% crossprod(x), diag(3), tolerance = 1e-10)
})
