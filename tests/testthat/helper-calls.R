# Calls an entry point of the library by name, as R users of .Call do.
qcall <- function(name, ...) .Call(name, ..., PACKAGE = "Quillmere")

# A matrix of standard normal draws.
rmat <- function(r, c) matrix(stats::rnorm(r * c), r, c)

# The form every matrix result has: double storage, an integer dim and no
# other attribute.
expect_plain_matrix <- function(x, dim) {
  expect_type(x, "double")
  expect_identical(attributes(x), list(dim = as.integer(dim)))
}
