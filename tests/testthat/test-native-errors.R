# A native failure that R answers reaches it as an error of class
# "quillmere_failure" whose code has a row in R's table; other native
# errors stay plain.

test_that("native failures carry the code of their row in R's table, with the native message", {
  x <- matrix(stats::rnorm(60 * 4), 60, 4)
  y <- x[, 1:2] + matrix(stats::rnorm(120), 60, 2)
  path_args <- function(s) {
    unname(path_call_args(x, crossprod(x, y), s, matrix(1, 4, 2), c(5, 1), 60, tol = 1e-7,
                          maxit = 100L))
  }
  cases <- list(
    list("R_engine_path", path_args(-diag(2)), "omega_not_definite",
         "'omega' must be positive definite"),
    list("R_precision_fit", list(diag(3), diag(3), -diag(3), 1e-8, 10L),
         "precision_start_not_definite",
         "the start of the precision fit must be positive definite"))
  for (case in cases) {
    err <- tryCatch(do.call(.Call, c(list(case[[1]]), case[[2]], PACKAGE = "Quillmere")),
                    error = function(e) e)
    expect_s3_class(err, "quillmere_failure")
    expect_identical(err$code, Quillmere:::native_code("failure", case[[3]]), label = case[[3]])
    expect_identical(conditionMessage(err), case[[4]])
    expect_false(is.na(Quillmere:::native_failure_message(err$code)))
  }
  plain <- tryCatch(.Call("R_matrix_inverse", matrix(1, 3, 2), PACKAGE = "Quillmere"),
                    error = function(e) e)
  expect_s3_class(plain, "error")
  expect_false(inherits(plain, "quillmere_failure"))
  expect_true(is.na(Quillmere:::native_failure_message(99L)))
})
