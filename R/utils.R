# Small helpers shared by the stages.

stop_call <- function(call, fmt, ...) {
  stop(simpleError(sprintf(fmt, ...), call))
}

# Matrix (the fit's sparse coefficients, sparse newx) is loaded when first
# needed, not with the package: nothing is imported from it. Loaded with
# the package into the worker processes of a cross-validation, whose jobs
# never need it, it left their connections out of step after an interrupt
# of the CV (test-cv.R's interrupted cross-validation). A fit read from a
# file finds it loaded here, before its coefficients are used.
use_matrix <- function() if (!isNamespaceLoaded("Matrix")) loadNamespace("Matrix")

check_no_dots <- function(call, ...) {
  if (...length() > 0L) {
    nm <- names(list(...))
    nm <- if (is.null(nm)) rep("", ...length()) else nm
    shown <- ifelse(nzchar(nm), nm, "<unnamed>")
    stop_call(call, "unused argument%s: %s", if (length(shown) > 1L) "s" else "",
              paste(shown, collapse = ", "))
  }
}

rows <- function(a, i) if (is.null(dim(a))) a[i] else a[i, , drop = FALSE]

is_positive_definite <- function(x) {
  tryCatch({
    chol(x)
    TRUE
  }, error = function(e) FALSE)
}

# a, or b (evaluated only then) if a is NULL: the first problem found.
`%or%` <- function(a, b) if (is.null(a)) b else a

# A "dgCMatrix" of the slots i, p, x (0-based, each column's rows in
# increasing order, p from 0 to length(i)), which its maker vouches for:
# new() with the slots would check them again, which took half the time of a
# small fit, and so did new() of an empty one: that one is made once.
dgc_matrix <- function(i, p, x, dim, dimnames = list(NULL, NULL)) {
  m <- dgc_empty()
  methods::slot(m, "i", check = FALSE) <- i
  methods::slot(m, "p", check = FALSE) <- p
  methods::slot(m, "x", check = FALSE) <- x
  methods::slot(m, "Dim", check = FALSE) <- dim # nolint: object_name_linter (a slot's name)
  methods::slot(m, "Dimnames", check = FALSE) <- dimnames # nolint: object_name_linter
  m
}

dgc_empty <- local({
  empty <- NULL
  function() {
    if (is.null(empty)) {
      use_matrix()
      empty <<- methods::new("dgCMatrix")
    }
    empty
  }
})
