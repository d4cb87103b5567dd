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

# The three lists of a call of R_engine_path (data, problem, control) as
# the library takes them: a path fitted in full at the levels lambda, in
# mode 0 (covariance) or 1 (residual); any list element can be replaced
# afterwards.
path_call_args <- function(x, r, s, penalty, lambda, n, y = NULL, mode = 0L, tol = 1e-9,
                           maxit = 50L, cache = NULL, on_level = NULL) {
  list(data = list(x = x, y = y, q = NULL, r = r, s = s, cache = cache),
       problem = list(penalty = penalty, ridge = NULL, lambda = lambda, start = NULL, nscale = n,
                      scale = n, alpha = 1),
       control = list(tol = tol, maxit = maxit, mode = mode, on_level = on_level, early = 0L,
                      min_levels = 5L, devmax = 0.999, fdev = 1e-5, null_loss = 1,
                      report_interval = 0))
}

# The three lists of a call of R_engine_joint, from the R layer's own
# builders: the settings of a fit (thresh, maxit, alpha, omega_maxit and the
# penalty), a path from omega at the levels lambda.
joint_call_args <- function(x, y, omega, lambda, settings, lambda_omega = 0.1, mode = "covariance",
                            cache = NULL, on_level = NULL, early = FALSE, xty = crossprod(x, y)) {
  list(data = list(x = x, y = y, xty = xty, yty = crossprod(y), cache = cache),
       problem = Quillmere:::joint_problem(settings, omega, lambda, lambda_omega),
       control = Quillmere:::joint_control(settings, mode, on_level, early = early))
}
