# The shared library made by R CMD SHLIB from `source` in dir (with its
# Makevars lines), or NULL with a failed expectation when it did not build.
shlib <- function(dir, source, makevars) {
  writeLines(makevars, file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", source),
                 stdout = TRUE, stderr = TRUE)
  lib <- file.path(dir, paste0(tools::file_path_sans_ext(source), .Platform$dynlib.ext))
  expect_true(file.exists(lib), info = paste(out, collapse = "\n"))
  if (file.exists(lib)) lib
}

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
  lib <- shlib(dir, "caller.cpp", c(
    sprintf("PKG_CPPFLAGS = -I'%s' -I'%s'", file.path(pkg, "include"),
            system.file("include", package = "RcppEigen")),
    sprintf("PKG_LIBS = '%s' -Wl,-rpath,'%s'", so, dirname(so))))
  skip_if(is.null(lib))

  dll <- dyn.load(lib)
  on.exit(dyn.unload(lib), add = TRUE)
  set.seed(31)
  x <- matrix(rnorm(12), 4, 3)
  r <- .Call(getNativeSymbolInfo("caller_crossprod", dll), x)
  expect_identical(r[[1]], qcall("R_txx", x)$tXX)
  expect_identical(r[[1]], t(r[[1]]))
  expect_equal(r[[2]] %*% crossprod(x), diag(3), tolerance = 1e-10)
})

# C code of another package, through the header alone: empty operands given
# as NULL, as the header allows, and first calls from threads after
# quillmere_api_init() on R's thread. Plain C, so it runs in the sanitized
# build as well (where an empty cross product once bound Eigen references to
# NULL).
test_that("the C header takes NULL for empty operands and serves threads after its init", {
  skip_on_cran()
  pkg <- find.package("Quillmere")
  skip_if_not(file.exists(file.path(pkg, "include", "Quillmere_api.h")),
              "installed header not found")
  dir <- tempfile("ccaller")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c(
    "#include <pthread.h>",
    "#include <Rinternals.h>",
    "#include <Quillmere_api.h>",
    "static const double *a_; static int r_, c_; static double out_[4][64]; static int st_[4];",
    "static void *work(void *k) {",
    "  int i = *(int *) k;",
    "  st_[i] = quillmere_crossprod(a_, r_, c_, out_[i]);",
    "  return 0;",
    "}",
    "SEXP empty_statuses(void) {",
    "  SEXP s = PROTECT(Rf_allocVector(INTSXP, 4));",
    "  INTEGER(s)[0] = quillmere_crossprod(NULL, 2, 0, NULL);",
    "  INTEGER(s)[1] = quillmere_tcrossprod(NULL, 0, 2, NULL);",
    "  INTEGER(s)[2] = quillmere_crossprod(NULL, 0, 0, NULL);",
    "  INTEGER(s)[3] = quillmere_tcrossprod(NULL, 0, 0, NULL);",
    "  UNPROTECT(1);",
    "  return s;",
    "}",
    "SEXP threaded_crossprod(SEXP x) {",
    "  pthread_t t[4]; int ids[4] = {0, 1, 2, 3}, i;",
    "  a_ = REAL(x); r_ = Rf_nrows(x); c_ = Rf_ncols(x);",
    "  if (quillmere_api_init() != QUILLMERE_ABI_VERSION) Rf_error(\"ABI\");",
    "  for (i = 0; i < 4; ++i) pthread_create(&t[i], 0, work, &ids[i]);",
    "  for (i = 0; i < 4; ++i) pthread_join(t[i], 0);",
    "  SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));",
    "  for (i = 0; i < 4; ++i) {",
    "    SEXP m = Rf_allocMatrix(REALSXP, c_, c_);",
    "    SET_VECTOR_ELT(res, i, m);",
    "    for (int j = 0; j < c_ * c_; ++j) REAL(m)[j] = st_[i] == 0 ? out_[i][j] : NA_REAL;",
    "  }",
    "  UNPROTECT(1);",
    "  return res;",
    "}"), file.path(dir, "ccaller.c"))
  lib <- shlib(dir, "ccaller.c", c(sprintf("PKG_CPPFLAGS = -I'%s'", file.path(pkg, "include")),
                                    "PKG_LIBS = -lpthread"))
  skip_if(is.null(lib))
  dll <- dyn.load(lib)
  on.exit(dyn.unload(lib), add = TRUE)
  expect_identical(.Call(getNativeSymbolInfo("empty_statuses", dll)), rep(0L, 4))
  x <- matrix(seq(-3, 3, length.out = 40), 5, 8)
  got <- .Call(getNativeSymbolInfo("threaded_crossprod", dll), x)
  for (m in got) expect_identical(m, qm_crossprod(x))
})
