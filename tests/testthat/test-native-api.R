# Another package reaches the library through R's own mechanism: LinkingTo
# for the header, Imports for loading, R_GetCCallable behind the header's
# inline wrappers. The fixture package fixtures/qmconsumer, which calls every
# function of the native API from C (and one from C++), is built and
# installed into a temporary library; its results must be the R functions'
# bit for bit.

test_that("a package built with LinkingTo: Quillmere gets the R functions' results", {
  skip_on_cran()
  # A new R process cannot load the sanitized build without the sanitizer
  # runtime preloaded, and installing the fixture starts one.
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
  lib <- tempfile("qmlib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  # Built from a copy, so that no object file is left among the sources.
  build <- tempfile("qmbuild")
  dir.create(build)
  on.exit(unlink(build, recursive = TRUE), add = TRUE)
  fixture <- "qmconsumer"
  file.copy(test_path("fixtures", fixture), build, recursive = TRUE)
  src <- file.path(build, fixture)
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load", paste0("--library=", shQuote(lib)),
                   shQuote(src)),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(c(lib, .libPaths()), collapse = .Platform$path.sep)))
  ok <- file.exists(file.path(lib, "qmconsumer", "DESCRIPTION"))
  expect_true(ok, info = paste(out, collapse = "\n"))
  skip_if_not(ok)
  loadNamespace(fixture, lib.loc = lib)
  on.exit(unloadNamespace(fixture), add = TRUE)
  call <- function(op, x, y = NULL, z = NULL, dim) {
    .Call("product", op, x, y, z, as.integer(dim), PACKAGE = "qmconsumer")
  }

  set.seed(41)
  a <- rmat(5, 3); b <- rmat(3, 4); c <- rmat(4, 6); s <- crossprod(rmat(6, 4)) + diag(4)
  cases <- list(
    list("xy", list(a, b), qm_xy(a, b)),
    list("txy", list(b, rmat(3, 2)), NULL),
    list("xty", list(a, rmat(7, 3)), NULL),
    list("xyz", list(a, b, c), qm_xyz(a, b, c)),
    list("xytz", list(a, b, t(c)), qm_xytz(a, b, t(c))),
    list("txyz", list(t(a), b, c), qm_txyz(t(a), b, c)),
    list("crossprod", list(a), qm_crossprod(a)),
    list("tcrossprod", list(a), qm_tcrossprod(a)),
    list("inverse", list(s), qm_inverse(s))
  )
  cases[[2]][[3]] <- qm_txy(b, cases[[2]][[2]][[2]])
  cases[[3]][[3]] <- qm_xty(a, cases[[3]][[2]][[2]])
  for (case in cases) {
    want <- case[[3]]
    got <- do.call(call, c(list(case[[1]]), case[[2]], list(dim = dim(want))))
    expect_identical(got, list(0L, want), info = case[[1]])
  }
  # the same through the header from C++
  expect_identical(.Call("cxx_crossprod", a, PACKAGE = "qmconsumer"), qm_crossprod(a))

  # Refusals are status codes, not R errors; the codes are the header's.
  expect_identical(call("xy", a, a, dim = c(5, 3))[[1]], 1L)          # QUILLMERE_NONCONFORMABLE
  expect_identical(call("xyz", a, b, b, dim = c(5, 4))[[1]], 1L)
  expect_identical(.Call("negative_extent", PACKAGE = "qmconsumer"), 2L)  # QUILLMERE_BAD_EXTENT
  # What no R matrix can hand over (the fixture's edge_statuses() says what
  # each call is): null pointers where there are elements to read or write
  # (QUILLMERE_NULL_POINTER) but not where there are none, an output that
  # overlaps an operand however little (QUILLMERE_OVERLAP) but not one right
  # after it, a computation that cannot have its work storage
  # (QUILLMERE_NO_MEMORY, never OK with its result unwritten), and the
  # library's ABI version, which is the header's.
  expect_identical(.Call("edge_statuses", PACKAGE = "qmconsumer"),
                   c(null_operand = 5L, null_out = 5L, null_empty = 0L, null_z = 5L,
                     overlap_whole = 6L, overlap_part = 6L, overlap_y = 6L, adjacent = 0L,
                     adjacent_value = 1L, out_of_memory = 3L, abi_library = 1L, abi_header = 1L))
})
