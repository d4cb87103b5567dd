test_that("every admitted type gives the product of its double values", {
  x <- matrix(c(1, 0, 1, 1, 0, 0), 2, 3)
  y <- matrix(c(0, 1, 1, 1, 0, 1), 3, 2)
  want <- x %*% y
  cases <- list(
    double = list(x, y),
    integer = list(matrix(as.integer(x), 2), matrix(as.integer(y), 3)),
    logical = list(matrix(x == 1, 2), matrix(y == 1, 3)),
    complex = list(matrix(complex(real = x, imaginary = 7), 2),
                   matrix(complex(real = y, imaginary = -3), 3)),
    raw = list(matrix(as.raw(x), 2), matrix(as.raw(y), 3))
  )
  for (type in names(cases)) {
    # R warns that it drops the imaginary parts; that coercion is R's own.
    r <- suppressWarnings(qcall("R_xy", cases[[type]][[1]], cases[[type]][[2]]))
    expect_identical(r, list(XY = want), info = type)
  }
  # raw bytes contribute their value, not 0/1
  expect_identical(qcall("R_xy", matrix(as.raw(200), 1), matrix(2, 1))$XY, matrix(400))
})

test_that("refused types and non-matrices give the frame's messages", {
  type_msg <- function(t) {
    sprintf("Not compatible with requested type: [type=%s; target=double].", t)
  }
  cases <- list(
    list(matrix("a"), type_msg("character")),
    list(NULL, type_msg("NULL")),
    list(data.frame(a = 1), type_msg("list")),
    list(list(1), type_msg("list")),
    list(quote(x), type_msg("symbol")),
    list(sum, type_msg("builtin")),
    list(c("a", "b"), type_msg("character")),   # the type is judged before the shape
    list(c(1, 2), "Not a matrix."),
    list(factor(c("a", "b")), "Not a matrix."),
    list(array(1, c(1, 1, 1)), "Not a matrix."),
    list(1:3, "Not a matrix.")
  )
  for (case in cases) {
    expect_error(qcall("R_xy", case[[1]], diag(1)), case[[2]], fixed = TRUE)
    expect_error(qcall("R_xy", diag(1), case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("only the first bad argument is reported", {
  expect_error(qcall("R_xy", matrix("a"), 1),
               "Not compatible with requested type: [type=character; target=double].", fixed = TRUE)
  expect_error(qcall("R_xy", 1, matrix("a")), "Not a matrix.", fixed = TRUE)
  expect_error(qcall("R_xyz", diag(2), NULL, c(1, 2)), "type=NULL", fixed = TRUE)
})

test_that("the result list carries one name and no other attribute", {
  x <- matrix(1:6 + 0, 2, 3, dimnames = list(c("a", "b"), NULL))
  y <- matrix(1:6 + 0, 3, 2, dimnames = list(NULL, c("u", "v")))
  r <- qcall("R_xy", x, y)
  expect_identical(attributes(r), list(names = "XY"))
  expect_plain_matrix(r$XY, c(2, 2))
  expect_identical(r$XY, unname(x %*% y))
})

test_that("arguments are unchanged by calls that succeed and calls that fail", {
  x <- matrix(c(1, NA, -0, Inf), 2)
  x_int <- matrix(1:4, 2)
  before <- list(serialize(x, NULL), serialize(x_int, NULL))
  qcall("R_xy", x, x)
  qcall("R_xy", x_int, x_int)
  qcall("R_xyx", x, x)
  qcall("R_txx", x)
  qcall("R_matrix_inverse", x)
  qcall("R_eigen_decom2", x)
  expect_error(qcall("R_xy", x, matrix(1, 3, 3)))
  expect_error(qcall("R_xy", x_int, "a"))
  expect_identical(list(serialize(x, NULL), serialize(x_int, NULL)), before)
})

test_that("scalar arguments are read in place, not expanded", {
  # An ALTREP wrapper read through a writable pointer copies the data it
  # wraps (when shared) and forgets what it knew of it; read element-wise it
  # stays as it was. maxit and tol of the precision step are such scalars.
  wrapped <- .Internal(wrap_meta(50L, 0L, 0L))
  tol <- .Internal(wrap_meta(1e-8, 0L, 0L))
  shared <- list(wrapped, tol)
  # the address of the object a wrapper wraps
  wrapped_at <- function(v) sub(" .*", "", trimws(capture.output(.Internal(inspect(v)))[2]))
  before <- c(wrapped_at(wrapped), wrapped_at(tol))
  expect_match(before, "^@[0-9a-f]+$")
  fit <- .Call("R_precision_fit", diag(2), matrix(0, 2, 2), NULL, tol, wrapped,
               PACKAGE = "Quillmere")
  expect_identical(fit$stop, "converged")
  expect_identical(c(wrapped_at(wrapped), wrapped_at(tol)), before)
  expect_length(shared, 2L)
})

test_that("a result too large for memory is refused with its size", {
  # beyond an R vector's length, refused before memory is asked for
  expect_error(.Call("R_txx", matrix(0, 0, .Machine$integer.max), PACKAGE = "Quillmere"),
               "cannot allocate a result of 2147483647 x 2147483647 (32.0 EiB)", fixed = TRUE)
  # larger than any address space (512 TiB): refused whatever the system
  # would grant (ASan logs the refusal as a finding of its own)
  skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "ASan reports an allocation it refuses")
  expect_error(qm_crossprod(matrix(0, 0, 2^23)),
               "cannot allocate a result of 8388608 x 8388608 (512.0 TiB)", fixed = TRUE)
})

test_that("empty dimensions give zeros or empty matrices of the right shape", {
  expect_identical(qcall("R_xy", matrix(0, 3, 0), matrix(0, 0, 4))$XY, matrix(0, 3, 4))
  r <- qcall("R_xy", matrix(0, 0, 3), matrix(1, 3, 4))$XY
  expect_plain_matrix(r, c(0, 4))
  expect_plain_matrix(qcall("R_xy", matrix(0, 0, 0), matrix(0, 0, 0))$XY, c(0, 0))
})

test_that("non-conforming operands are refused and R carries on", {
  expect_error(qcall("R_xy", matrix(1, 2, 3), matrix(1, 2, 3)),
               "non-conformable arguments", fixed = TRUE)
  expect_identical(qcall("R_xy", diag(2), diag(2))$XY, diag(2))
})

test_that("entry points are found with or without PACKAGE and check their argument count", {
  expect_identical(.Call("R_xy", diag(2), diag(2)), list(XY = diag(2)))
  expect_error(.Call("R_xy", diag(2)),
               "Incorrect number of arguments (1), expecting 2", fixed = TRUE)
  expect_error(.Call("R_txx", diag(2), diag(2), PACKAGE = "Quillmere"), "expecting 1", fixed = TRUE)
})

test_that("results of 1 MiB and more keep their shape", {
  # Results this large take their own allocation branch. Non-square, so that
  # swapped dims show; exact in floating point, so that base R is the oracle.
  x <- matrix(as.double(1:600), 600, 1)
  y <- matrix(as.double(1:300), 1, 300)   # a 600 x 300 result, 1.4 MB
  want <- x %*% y
  expect_identical(qcall("R_xy", x, y), list(XY = want))
  expect_identical(qm_xy(x, y), want)
  set.seed(7)
  a <- rmat(700, 250)
  b <- rmat(700, 250)                      # 1.4 MB
  expect_identical(qcall("R_elemwisexy", a, b), list(elemwiseXY = a * b))
  expect_identical(qm_hadamard(a, b), a * b)
  expect_identical(qm_xty(x, t(y)), want)  # a result of neither operand's shape
})

test_that("the value forms answer as their R functions, whatever they are handed", {
  # The R functions call these; for anything but double matrices that fit,
  # the R function's own checks give the message, and the objects handed in
  # are looked at, never evaluated.
  value <- function(name, ...) .Call(name, ..., PACKAGE = "Quillmere")
  x <- matrix(as.double(1:6), 2, 3)
  expect_identical(value("R_xy_value", x, t(x)), x %*% t(x))
  expect_identical(value("R_xy_value", matrix(1:6, 2), t(x)), x %*% t(x))  # coerced
  expect_identical(value("R_txx_value", x), crossprod(x))
  odd <- list(
    list(quote(stop("evaluated")), "'x' must be a numeric matrix, not of type language"),
    list(quote(x), "'x' must be a numeric matrix, not of type symbol"),
    list(compiler::compile(quote(stop("evaluated"))),
         "'x' must be a numeric matrix, not of type bytecode"),
    list(NULL, "'x' must be a numeric matrix, not of type NULL"),
    list(1:3, "'x' must be a matrix, not a vector of length 3"),
    list(t(x), "non-conformable arguments: ncol(x) = 2 but nrow(y) = 3")
  )
  for (case in odd) {
    expect_error(value("R_xy_value", case[[1]], t(x)), case[[2]], fixed = TRUE)
  }
  expect_error(value("R_xyz_value", x, t(x), "a"),
               "'z' must be a numeric matrix, not of type character", fixed = TRUE)
  expect_error(value("R_matrix_inverse_value", x),
               "'x' must be square: nrow(x) = 2 but ncol(x) = 3", fixed = TRUE)
})
