# The engine's designs: the one made of the user's x (engine_design()), a
# compressed-column x, or a dense x read in place, with its centring folded
# in.

# The engine's design of the columns `keep` of x, a base matrix or a
# "dgCMatrix": x[, j] / unit[j] less center (the kept columns' centres in
# those units; NULL, no centring, without an intercept), its rows times
# sqrt(w) with observation weights w. A dense x with an intercept, no units
# and no weights is read in place, its centring folded into the engine's
# products (dense_design()); units or weights make one copy of it, centred.
# A sparse x is never densified nor centred (csc_design(), its centres
# folded into the products): the columns left out are left out by pointing
# the engine at the others (`cols`), in place; units (its columns scaled,
# sparse) or weights (its rows scaled, sparse) make a copy of it. With
# weights the sparse design's A is x's rows times sqrt(w) and u = sqrt(w),
# so that x~ = A - u t(m) is the dense design's sqrt(w) (x - 1 t(m)).
engine_design <- function(x, keep, unit, center, w) {
  uk <- unit[keep]
  scaled <- any(uk != 1)
  if (isS4(x)) {
    cols <- if (!all(keep)) which(keep)
    if (scaled) {
      # dividing by a power of two is exact
      x <- x[, keep, drop = FALSE] %*% Matrix::Diagonal(x = 1 / uk)
      cols <- NULL
    }
    u <- if (!is.null(w)) sqrt(w)
    if (!is.null(u)) x <- Matrix::Diagonal(x = u) %*% x
    return(csc_design(x, center, u = u, cols = cols))
  }
  n <- nrow(x)
  xk <- if (all(keep)) x else x[, keep, drop = FALSE]
  if (!scaled && is.null(w)) {
    if (!is.double(xk)) storage.mode(xk) <- "double"
    return(if (is.null(center)) xk else dense_design(xk, center))
  }
  # R reuses the temporary from rep() for each result that follows it
  if (scaled) {
    # dividing by a power of two is exact, and before centring no value
    # can overflow
    xk <- xk / rep(uk, each = n)
    if (!is.null(center)) xk <- xk - rep(center, each = n)
  }
  # with weights, the unweighted problem on the rows times sqrt(w)
  if (!is.null(w)) {
    xk <- if (scaled || is.null(center)) xk * sqrt(w) else (xk - rep(center, each = n)) * sqrt(w)
  }
  dimnames(xk) <- NULL
  xk
}

# A design the engine reads in compressed columns: x~ = A[, cols] - u
# t(center), A a "dgCMatrix" whose slots p, i and x the native code reads in
# place (the list holds the slots themselves, not copies), cols NULL (all of
# A's columns) or the columns kept (the design's columns are then A's
# pointers begin and end at them, and A is not subset), center NULL (zeros)
# or one number per column of the design, u NULL (ones) or one per row.
# With an intercept the centres are u's column means, t(A) u / sum(u^2),
# and y is centred alike, so that t(u) x~ = 0 and t(u) y = 0, which the
# engine's residual mode relies on (engine.cpp). `matrix` is A itself, for
# the products formed in R.
csc_design <- function(A, center = NULL, u = NULL, cols = NULL) {
  list(p = A@p, i = A@i, x = A@x, dim = A@Dim,
       begin = if (!is.null(cols)) A@p[cols], end = if (!is.null(cols)) A@p[cols + 1L],
       center = center, u = u, matrix = A, cols = cols)
}

is_csc_design <- function(x) is.list(x) && !is.null(x$matrix)

design_dim <- function(x) {
  if (is_dense_design(x)) return(dim(x$dense))
  if (!is_csc_design(x)) return(dim(x))
  c(x$dim[1L], if (is.null(x$cols)) x$dim[2L] else length(x$cols))
}

# A dense design read in place as x~ = x - 1 t(center): the matrix x itself
# (not a centred copy) and its columns' centres, folded by the native code
# into its products as a sparse design's are. y is centred alike, so that
# t(1) x~ = 0 and t(1) y = 0, as residual mode relies on.
dense_design <- function(x, center) list(dense = x, center = center)

is_dense_design <- function(x) is.list(x) && !is.null(x$dense)

# Columns `cols` of a dense design's x~, formed (for the exact routine's t(x) x).
dense_centred <- function(x, cols = seq_len(ncol(x$dense))) {
  xc <- x$dense[, cols, drop = FALSE] - rep(x$center[cols], each = nrow(x$dense))
  dimnames(xc) <- NULL
  xc
}

# u of a sparse design (ones for NULL).
design_u <- function(x) if (is.null(x$u)) rep(1, x$dim[1L]) else x$u

# t(x) y (y dense): for a sparse design Matrix's product t(A) y less the
# centring term m t(t(u) y).
design_txy <- function(x, y) {
  if (is_dense_design(x)) {
    xty <- qm_txy(x$dense, y) - outer(x$center, colSums(y))
    dimnames(xty) <- NULL
    return(xty)
  }
  if (!is_csc_design(x)) return(qm_txy(x, y))
  xty <- as.matrix(Matrix::crossprod(x$matrix, y))
  if (!is.null(x$cols)) xty <- xty[x$cols, , drop = FALSE]
  if (!is.null(x$center)) xty <- xty - outer(x$center, colSums(design_u(x) * y))
  dimnames(xty) <- NULL
  xty
}

# x B (B dense): for a sparse design A B - u t(t(B) m).
design_times <- function(x, B) {
  if (is_dense_design(x)) {
    B <- matrix(B, ncol(x$dense))
    return(unname(x$dense %*% B) - rep(colSums(x$center * B), each = nrow(x$dense)))
  }
  if (!is_csc_design(x)) return(x %*% B)
  B <- matrix(B, design_dim(x)[2L])
  shift <- if (!is.null(x$center)) colSums(x$center * B)
  if (!is.null(x$cols)) {
    full <- matrix(0, x$dim[2L], ncol(B))
    full[x$cols, ] <- B
    B <- full
  }
  out <- as.matrix(x$matrix %*% B)
  if (!is.null(shift)) out <- out - outer(design_u(x), shift)
  dimnames(out) <- NULL
  out
}
