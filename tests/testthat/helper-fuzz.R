# A seeded, bounded generator of R objects thrown at every native entry
# point, and the checks applied to each call. Used by test-fuzz.R (small
# budget) and by tools/fuzz.R (any budget).
#
# Every call must either return a value of the entry point's result form or
# raise an R error with one of the library's messages, and must leave every
# argument bitwise as it was.

qm_call <- function(name, args) {
    do.call(.Call, c(list(name), args, list(PACKAGE = "Quillmere")), quote = TRUE)
}

# ---- The entry points ---------------------------------------------------------
#
# For each: its arguments' shapes when they conform, built from a vector s of
# sizes (conform), and the result form that the argument dims imply (form),
# as a list of (name, kind, extent); kind "matrix" has extent c(rows, cols),
# the vector kinds a length.

fz_mat <- function(r, c) list(kind = "matrix", extent = c(r, c))
fz_vec <- function(type, n) list(kind = type, extent = n)

fz_entry_points <- list(
    R_xy = list(conform = function(s) list(s[1:2], s[2:3]),
                form = function(d) list(XY = fz_mat(d[[1]][1], d[[2]][2]))),
    R_txy = list(conform = function(s) list(s[2:1], s[2:3]),
                 form = function(d) list(tXY = fz_mat(d[[1]][2], d[[2]][2]))),
    R_xty = list(conform = function(s) list(s[1:2], s[3:2]),
                 form = function(d) list(XtY = fz_mat(d[[1]][1], d[[2]][1]))),
    R_xyx = list(conform = function(s) list(s[1:2], s[2:1]),
                 form = function(d) list(AB = fz_mat(d[[1]][1], d[[1]][2]))),
    R_xytx = list(conform = function(s) list(s[1:2], s[c(2, 2)]),
                  form = function(d) list(AB = fz_mat(d[[1]][1], d[[1]][1]))),
    R_xyz = list(conform = function(s) list(s[1:2], s[2:3], s[3:4]),
                 form = function(d) list(XYZ = fz_mat(d[[1]][1], d[[3]][2]))),
    R_xytz = list(conform = function(s) list(s[1:2], s[2:3], s[4:3]),
                  form = function(d) list(XYtZ = fz_mat(d[[1]][1], d[[3]][1]))),
    R_txyz = list(conform = function(s) list(s[2:1], s[2:3], s[3:4]),
                  form = function(d) list(tXYZ = fz_mat(d[[1]][2], d[[3]][2]))),
    R_xPlustx = list(conform = function(s) list(s[c(1, 1)]),
                     form = function(d) list(XPlustX = fz_mat(d[[1]][2], d[[1]][1]))),
    R_elemwisexx = list(conform = function(s) list(s[1:2]),
                        form = function(d) list(elemwiseXX = fz_mat(d[[1]][1], d[[1]][2]))),
    R_elemwisexy = list(conform = function(s) list(s[1:2], s[1:2]),
                        form = function(d) list(elemwiseXY = fz_mat(d[[2]][1], d[[2]][2]))),
    R_txx = list(conform = function(s) list(s[1:2]),
                 form = function(d) list(tXX = fz_mat(d[[1]][2], d[[1]][2]))),
    R_xtx = list(conform = function(s) list(s[1:2]),
                 form = function(d) list(XtX = fz_mat(d[[1]][1], d[[1]][1]))),
    R_eigen_decom = list(conform = function(s) list(s[c(1, 1)]),
                         form = function(d) list(L = fz_vec("complex", d[[1]][1]))),
    R_eigen_decom2 = list(conform = function(s) list(s[c(1, 1)]),
                          form = function(d) {
                              list(values = fz_vec("double", d[[1]][2]),
                                   vectors = fz_mat(d[[1]][2], d[[1]][2]))
                          }),
    R_matrix_inverse = list(conform = function(s) list(s[c(1, 1)]),
                            form = function(d) list(Ainv = fz_mat(d[[1]][1], d[[1]][2])))
)

# Whether argument dims d fit the computation. The frame refuses operands
# that do not, so that no kernel can read past one.
fz_square <- function(d) d[[1]][1] == d[[1]][2]
fz_fits <- list(
    R_xy = function(d) d[[1]][2] == d[[2]][1],
    R_txy = function(d) d[[1]][1] == d[[2]][1],
    R_xty = function(d) d[[1]][2] == d[[2]][2],
    R_xyx = function(d) d[[2]][1] == d[[1]][2] && d[[2]][2] == d[[1]][1],
    R_xytx = function(d) d[[2]][1] == d[[1]][2] && d[[2]][2] == d[[1]][2],
    R_xyz = function(d) d[[1]][2] == d[[2]][1] && d[[2]][2] == d[[3]][1],
    R_xytz = function(d) d[[1]][2] == d[[2]][1] && d[[2]][2] == d[[3]][2],
    R_txyz = function(d) d[[1]][1] == d[[2]][1] && d[[2]][2] == d[[3]][1],
    R_xPlustx = fz_square,
    R_elemwisexx = function(d) TRUE,
    R_elemwisexy = function(d) all(d[[1]] == d[[2]]),
    R_txx = function(d) TRUE,
    R_xtx = function(d) TRUE,
    R_eigen_decom = fz_square,
    R_eigen_decom2 = fz_square,
    R_matrix_inverse = fz_square
)
for (nm in names(fz_entry_points)) fz_entry_points[[nm]]$fits <- fz_fits[[nm]]
rm(nm)

# The messages a failing call may carry. Anything else (an unknown C++
# exception, an assertion, a message from deep inside R) is a finding.
fz_error_patterns <- c(
    "^Not compatible with requested type: \\[type=[a-zA-Z0-9]+; target=double\\]\\.$",
    "^Not a matrix\\.$",
    "^non-conformable arguments$",
    "^non-conformable arrays$",
    "^non-square matrix in 'eigen'$",
    "^'a' \\([0-9]+ x [0-9]+\\) must be square$",
    "^cannot allocate (a result|an intermediate product) of [0-9]+( x [0-9]+)*( elements)? \\([0-9.]+ ([KMGTPE]iB|bytes)\\)$",  # nolint: line_length_linter.
    "^cannot allocate the computation's working storage \\(out of memory\\)$",
    "^Incorrect number of arguments \\([0-9]+\\), expecting [0-9]+ for '[A-Za-z0-9_]+'$",
    # R's own, for .C arguments of the wrong storage type or with NA/NaN/Inf
    "^wrong type for argument [0-9]+ in call to blasso$",
    "^NA/NaN/Inf in foreign function call \\(arg [0-9]+\\)$",
    "^NAs in foreign function call \\(arg [0-9]+\\)$",
    # options(warn = 2) turns R's coercion warning into an error
    "imaginary parts discarded in coercion",
    # the path engine's own
    "^'(nscale|scale|alpha|tol)' must be a single number$",
    "^'(data|problem|control)' must be a list with an element '[a-z_]+'$",
    "^'alpha' must be in \\[0, 1\\]$",
    "^'(maxit|mode)' must be a single whole number$",
    "^'mode' must be 0 \\(covariance\\) or 1 \\(residual\\)$",
    "^'s' must be ncol\\(r\\) x ncol\\(r\\)$",
    "^'(penalty|ridge|start)' must be (NULL or )?p x K$",
    "^'x' must be NULL or have nrow\\(r\\) columns$",
    "^'y' must be NULL or nrow\\(x\\) x ncol\\(r\\)$",
    "^'q' must be NULL or nrow\\(r\\) x nrow\\(r\\)$",
    "^covariance mode needs 'q' or 'x', residual mode 'x' and 'y'$",
    "^'cache' must (belong to 'x'|be NULL or an object of this library)$",
    "^'on_level' must be a function or NULL$",
    "^'(min_levels|early)' must be a single whole number$",
    "^'(devmax|fdev|null_loss|report_interval)' must be a single number$",
    "^'report_interval' must be >= 0$",
    "^'lower' and 'upper' (go together|must be doubles, p x K each)$",
    "^'lower' must be <= 0 and 'upper' >= 0$",
    "^'omega' must be positive definite$",
    "^'Q' must be positive semi-definite$",
    # a sparse design (fz_csc)
    "^'x' must be a sparse design: '(dim|p|i|x|begin|center|u)' (and 'end' )?must .*$",
    "^'x' must be a list with an element '(p|i|x|dim|begin|end|center|u)'$",
    "^'x' must be a dense design whose 'center' is NULL or double, of one entry per column$",
    # the column moments' own
    "^'w' must be NULL or hold one weight per row of 'x'$",
    "^fuzz: on_level refused level [0-9]+$",
    # on_level replaced by sum(), which refuses the level's list it is called with
    "^invalid 'type' \\(list\\) of argument$"
)

fz_known_error <- function(msg) any(vapply(fz_error_patterns, grepl, TRUE, x = msg))

# ---- Values -------------------------------------------------------------------

fz_special_doubles <- c(NA, NaN, Inf, -Inf, -0, 0, 1, -1, 1e308, -1e308, .Machine$double.xmax,
                        5e-324, -5e-324, .Machine$double.xmin, 2^53, 2^-1074 * 3, 1e-300, 0.5)

fz_doubles <- function(n) {
    switch(sample.int(4, 1, prob = c(0.4, 0.25, 0.25, 0.1)),
           as.double(sample(-9:9, n, replace = TRUE)),          # exact products
           stats::rnorm(n) * 10^stats::runif(n, -5, 5),
           sample(c(fz_special_doubles, stats::rnorm(4)), n, replace = TRUE),
           rep(sample(fz_special_doubles, 1), n))
}

fz_values <- function(type, n) {
    switch(type,
           double = fz_doubles(n),
           integer = if (stats::runif(1) < 0.6) sample(-9:9, n, replace = TRUE)
                     else sample(c(NA_integer_, .Machine$integer.max, -.Machine$integer.max,
                                   0L, 1L, -1L), n, replace = TRUE),
           logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
           complex = complex(real = fz_doubles(n),
                             imaginary = if (stats::runif(1) < 0.5) numeric(n) else fz_doubles(n)),
           raw = as.raw(sample.int(256, n, replace = TRUE) - 1L),
           character = sample(c("a", "1", "", NA_character_, "1e5", "NaN"), n, replace = TRUE),
           list = as.list(fz_doubles(n)))
}

# ---- Objects ------------------------------------------------------------------

fz_size <- function() {
    switch(sample.int(4, 1, prob = c(0.72, 0.2, 0.065, 0.015)),
           sample(0:6, 1), sample(7:40, 1), sample(41:150, 1), sample(151:300, 1))
}

fz_other_objects <- function() {
    list(NULL, quote(x), quote(f(x, 1)), pairlist(1, 2), function(x) x, sum, `if`,
         new.env(), expression(1 + 2), new("externalptr"), globalenv(),
         compiler::compile(quote(1 + 2)),
         factor(c("a", "b")), data.frame(a = 1:2, b = c(0.5, 2)), methods::getClass("matrix"),
         list(1, "a"), "a", 1L, TRUE, 3.5, 1i, as.raw(1), numeric(0), as.numeric(1:20))
}

# A matrix, or something close to one, of the given dims.
fz_object <- function(dims) {
    u <- stats::runif(1)
    if (u < 0.05) {
        others <- fz_other_objects()
        return(others[[sample.int(length(others), 1)]])
    }
    admitted <- c("double", "integer", "logical", "complex", "raw")
    type <- if (u < 0.13) sample(c("character", "list"), 1)
            else sample(admitted, 1, prob = c(0.55, 0.15, 0.1, 0.1, 0.1))
    n <- prod(dims)
    x <- fz_values(type, n)
    shape <- stats::runif(1)
    if (shape < 0.06) {
        # no dim: a plain vector, sometimes an ALTREP sequence
        if (type %in% c("double", "integer") && stats::runif(1) < 0.3 && n > 0) {
            x <- if (type == "integer") seq_len(n) else as.numeric(seq_len(n))
        }
        return(x)
    }
    if (shape < 0.1) {
        extra <- sample(list(n, c(dims, 1L), c(1L, dims), c(dims[1], 1L, dims[2])), 1)[[1]]
        dim(x) <- extra
        return(x)
    }
    if (type %in% c("double", "integer") && stats::runif(1) < 0.04) {
        # an ALTREP wrapper around a compact sequence or a plain vector
        base <- if (stats::runif(1) < 0.5 && n > 0) {
            if (type == "integer") seq_len(n) else as.numeric(seq_len(n))
        } else {
            x
        }
        x <- .Internal(wrap_meta(base, 0L, 0L))
    }
    dim(x) <- as.integer(dims)
    a <- stats::runif(1)
    if (a < 0.15) {
        dimnames(x) <- list(if (dims[1] > 0 && stats::runif(1) < 0.7) paste0("r", seq_len(dims[1])),
                            if (dims[2] > 0 && stats::runif(1) < 0.7) paste0("c", seq_len(dims[2])))
    } else if (a < 0.25) {
        class(x) <- sample(list("foo", c("bar", "matrix"), c("matrix", "array")), 1)[[1]]
    } else if (a < 0.3) {
        attr(x, "note") <- "kept"
    }
    x
}

# Dims for one call: conforming, nearly conforming or arbitrary.
fz_dims <- function(ep) {
    s <- replicate(4, fz_size())
    d <- ep$conform(s)
    m <- stats::runif(1)
    if (m < 0.55) return(d)
    if (m < 0.75) {
        i <- sample.int(length(d), 1)
        j <- sample.int(2, 1)
        d[[i]][j] <- max(0L, d[[i]][j] + sample(c(-1L, 1L), 1))
        return(d)
    }
    lapply(d, function(.) c(fz_size(), fz_size()))
}

fz_args <- function(ep) {
    d <- fz_dims(ep)
    args <- lapply(d, fz_object)
    if (length(args) > 1 && stats::runif(1) < 0.15) {
        # the same object in several places
        i <- sample.int(length(args), 2)
        args[[i[2]]] <- args[[i[1]]]
    }
    args
}

# ---- Checks -------------------------------------------------------------------

# Dims the frame sees for an admitted matrix argument, NULL otherwise.
fz_intake_dims <- function(x) {
    if (!(typeof(x) %in% c("double", "integer", "logical", "complex", "raw"))) return(NULL)
    d <- attr(x, "dim", exact = TRUE)
    if (is.integer(d) && length(d) == 2) d else NULL
}

fz_is_wrapper <- function(x) {
    grepl("wrapper", paste(utils::capture.output(.Internal(inspect(x, 0L))), collapse = ""))
}

# The value an argument had, in a form that shows any change to it.
fz_snapshot <- function(x) serialize(x, NULL)

# An argument is unchanged when its serialization is. An ALTREP wrapper records
# in its serialization whether anyone took a writable pointer to its data
# (R then forgets the wrapper's sortedness hint), so for it the values are
# compared bit for bit instead.
fz_unchanged <- function(before, x) {
    if (identical(before, fz_snapshot(x))) return(TRUE)
    fz_is_wrapper(x) &&
        identical(unserialize(before), x, num.eq = FALSE, single.NA = FALSE,
                  attrib.as.set = FALSE)
}

# Whether an argument is as it was; R compiles a closure once it has been
# called a few times, which changes its serialization but not the function.
fz_same_argument <- function(before, x) {
    if (is.function(x)) {
        identical(unserialize(before), x, ignore.bytecode = TRUE, ignore.environment = TRUE,
                  ignore.srcref = TRUE)
    } else {
        fz_unchanged(before, x)
    }
}

# Whether a function in place of on_level fails when called as the engine
# calls it: its error is the call's, whatever it says.
fz_callback_fails <- function(f) {
    info <- list(lambda = 1, nonzero = 0L, niter = 1L, converged = TRUE, fit = 0)
    is.function(f) && inherits(tryCatch(f(1L, info), error = function(e) e), "error")
}

fz_form_problem <- function(res, form) {
    if (!is.list(res) || is.object(res)) return("result is not a plain list")
    if (!identical(names(attributes(res)), "names")) {
        return("result list has attributes besides names")
    }
    if (!identical(names(res), names(form))) {
        return(sprintf("names %s, expected %s", paste(names(res), collapse = ","),
                       paste(names(form), collapse = ",")))
    }
    for (nm in names(form)) {
        v <- res[[nm]]
        f <- form[[nm]]
        if (f$kind == "matrix") {
            if (typeof(v) != "double") return(paste(nm, "is of type", typeof(v)))
            if (!identical(names(attributes(v)), "dim")) {
                return(paste(nm, "has attributes besides dim"))
            }
            if (!identical(dim(v), as.integer(f$extent))) {
                return(sprintf("%s has dim %s, expected %s", nm, paste(dim(v), collapse = "x"),
                               paste(f$extent, collapse = "x")))
            }
        } else {
            if (typeof(v) != f$kind) return(paste(nm, "is of type", typeof(v)))
            if (!is.null(attributes(v))) return(paste(nm, "has attributes"))
            if (length(v) != f$extent) {
                return(sprintf("%s has length %d, expected %d", nm, length(v), f$extent))
            }
        }
    }
    NULL
}

# Equal bit for bit, signed zeros included, except that any NaN equals any
# other: which operand's NaN payload a product carries (NA or NaN) depends on
# how the compiler ordered the operands.
fz_same_numbers <- function(a, b) {
    na <- is.na(a)
    identical(na, is.na(b)) && identical(a[!na], b[!na], num.eq = FALSE)
}

# Where the inputs make the result exact (small integers, so no rounding in
# any order of summation), it must equal base R's, and the symmetric results
# must be symmetric bit for bit whatever the inputs.
fz_value_problem <- function(name, args, res) {
    num <- lapply(args, function(a) {
        d <- dim(a)
        a <- suppressWarnings(as.double(a))
        dim(a) <- d
        a
    })
    v <- res[[1]]
    if (name %in% c("R_txx", "R_xtx") && !identical(v, t(v), num.eq = FALSE, single.NA = FALSE)) {
        return("cross product not exactly symmetric")
    }
    if (name == "R_xPlustx" && !identical(is.na(v), t(is.na(v)))) return("X + t(X) not symmetric")
    if (name %in% c("R_elemwisexx", "R_elemwisexy")) {
        y <- if (name == "R_elemwisexx") num[[1]] else num[[2]]
        if (!fz_same_numbers(as.vector(v), as.vector(num[[1]] * y))) {
            return("element-wise product differs")
        }
        return(NULL)
    }
    exact <- all(vapply(num, function(a) all(is.finite(a) & a == round(a) & abs(a) <= 9), TRUE))
    if (!exact) return(NULL)
    X <- num[[1]]; Y <- if (length(num) > 1) num[[2]]; Z <- if (length(num) > 2) num[[3]]
    ref <- switch(name,
                  R_xy = X %*% Y, R_txy = crossprod(X, Y), R_xty = tcrossprod(X, Y),
                  R_xyx = X %*% Y %*% X, R_xytx = X %*% Y %*% t(X),
                  R_xyz = X %*% Y %*% Z, R_xytz = X %*% Y %*% t(Z), R_txyz = t(X) %*% Y %*% Z,
                  R_xPlustx = X + t(X), R_txx = crossprod(X), R_xtx = tcrossprod(X),
                  NULL)
    if (!is.null(ref) && !isTRUE(all(v == ref))) return("result differs from base R")
    NULL
}

# One call: returns NULL when it behaved, or a description of what went wrong.
# `form` is the result form of a call that must succeed, NULL for one that
# must fail; a call with `may_fail` may also fail with running out of memory
# or with a warning turned into an error.
fz_check_call <- function(name, args, form, may_fail = TRUE, warn = 0) {
    before <- lapply(args, fz_snapshot)
    res <- tryCatch({
        old <- options(warn = warn)
        on.exit(options(old))
        # suppressWarnings would muffle the warning before warn = 2 sees it
        if (warn >= 2) qm_call(name, args) else suppressWarnings(qm_call(name, args))
    }, error = function(e) e)
    for (i in seq_along(args)) {
        if (!fz_unchanged(before[[i]], args[[i]])) return(sprintf("argument %d changed", i))
    }
    if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        if (!fz_known_error(msg)) return(paste("unexpected error:", msg))
        if (!is.null(form) && !(may_fail && grepl("^cannot allocate|imaginary parts", msg))) {
            return(paste("refused admitted, fitting operands:", msg))
        }
        return(NULL)
    }
    if (is.null(form)) return("returned a value where an error was due")
    problem <- fz_form_problem(res, form)
    if (is.null(problem)) problem <- fz_value_problem(name, args, res)
    problem
}

# warn = 2 turns R's warnings inside the call (coercion of complex values)
# into errors, raised from deep inside the frame.
fz_one_call <- function(name, warn = 0) {
    ep <- fz_entry_points[[name]]
    args <- fz_args(ep)
    if (stats::runif(1) < 0.01) {
        # a wrong number of arguments, which R's registration must refuse
        args <- if (length(args) > 1 && stats::runif(1) < 0.5) args[-1] else c(args, list(1))
        return(list(args = args, problem = fz_check_call(name, args, NULL)))
    }
    dims <- lapply(args, fz_intake_dims)
    admitted <- all(!vapply(dims, is.null, TRUE))
    form <- if (admitted && ep$fits(dims)) ep$form(dims)
    list(args = args, problem = fz_check_call(name, args, form, warn = warn))
}

# ---- The solver through .C ----------------------------------------------------

fz_blasso_args <- function() {
    p <- sample(c(-2L, 0L, 1L, 2L, 3L, 5L, 8L), 1,
                prob = c(0.05, 0.07, 0.25, 0.25, 0.18, 0.12, 0.08))
    K <- sample(c(-1L, 0L, 1L, 2L, 3L, 4L), 1, prob = c(0.05, 0.07, 0.35, 0.25, 0.18, 0.1))
    pk <- max(p, 0L) * max(K, 0L)
    # lengths cover what p and K imply, sometimes with room to spare
    extra <- function() if (stats::runif(1) < 0.2) sample(1:3, 1) else 0L
    dbl <- function(n) {
        if (stats::runif(1) < 0.5) stats::rnorm(n) else fz_doubles(n)
    }
    sym <- function(m) {
        # usually the symmetric, positive-diagonal factor the solver expects
        n <- max(m, 0L)
        if (stats::runif(1) < 0.7 && n > 0) {
            a <- matrix(stats::rnorm(n * n), n)
            c(crossprod(a) + diag(n))
        } else {
            dbl(n * n)
        }
    }
    lambda <- if (stats::runif(1) < 0.7) abs(stats::rnorm(pk)) else dbl(pk)
    rmat <- dbl(pk)
    list(beta = c(if (stats::runif(1) < 0.6) numeric(pk) else dbl(pk), dbl(extra())),
         qmat = c(sym(p), dbl(extra())),
         rmat = c(rmat, dbl(extra())),
         smat = c(sym(K), dbl(extra())),
         amat = c(if (stats::runif(1) < 0.6) rmat else dbl(pk), dbl(extra())),
         nvar = p, nblock = K,
         nscale = sample(c(-1L, 0L, 1L, 2L, 10L, NA_integer_), 1,
                         prob = c(0.05, 0.05, 0.4, 0.3, 0.15, 0.05)),
         lambda = c(lambda, dbl(extra())),
         tol = sample(c(0, 1e-8, 1e-3, -1, NaN, Inf, 1e17, 2^53), 1),
         maxit = sample(c(-1L, 0L, 1L, 5L, 50L, NA_integer_), 1),
         niter = sample(c(0L, NA_integer_, 99L), 1),
         objective = sample(c(0, 1, NaN), 1))
}

fz_blasso_call <- function() {
    args <- fz_blasso_args()
    if (stats::runif(1) < 0.03) {
        # a wrong storage type, which R's registration must refuse
        i <- sample.int(13, 1)
        args[[i]] <- if (is.integer(args[[i]])) as.double(args[[i]])
                     else suppressWarnings(as.integer(args[[i]][1]))
    }
    naok <- stats::runif(1) < 0.85
    before <- lapply(args, fz_snapshot)
    res <- tryCatch(do.call(.C, c(list("blasso"), args, list(NAOK = naok, PACKAGE = "Quillmere"))),
                    error = function(e) e)
    problem <- NULL
    for (i in seq_along(args)) {
        if (!identical(before[[i]], fz_snapshot(args[[i]]))) {
            problem <- sprintf("argument %d changed", i)
        }
    }
    if (is.null(problem)) {
        if (inherits(res, "error")) {
            if (!fz_known_error(conditionMessage(res))) {
                problem <- paste("unexpected error:", conditionMessage(res))
            }
        } else {
            if (!is.list(res) || length(res) != 13) {
                problem <- "result is not a list of 13"
            } else {
                read_only <- c("qmat", "rmat", "smat", "nvar", "nblock", "nscale", "lambda", "tol",
                               "maxit")
                for (nm in read_only) {
                    if (!identical(res[[nm]], args[[nm]], num.eq = FALSE, single.NA = FALSE)) {
                        problem <- paste("read-only argument", nm, "written")
                    }
                }
                for (nm in names(args)) {
                    if (typeof(res[[nm]]) != typeof(args[[nm]]) ||
                        length(res[[nm]]) != length(args[[nm]])) {
                        problem <- paste("argument", nm, "changed type or length")
                    }
                }
                if (is.null(problem)) {
                    limit <- if (is.na(args$maxit)) NA else max(args$maxit, 0L)
                    if (!is.na(limit) && !(res$niter >= 0L && res$niter <= limit)) {
                        problem <- sprintf("niter %d outside 0..%d", res$niter, limit)
                    }
                }
            }
        }
    }
    list(args = args, problem = problem)
}

# ---- The path engine ----------------------------------------------------------

# A design x (a numeric matrix; anything else is returned as it is) as the
# library's sparse design (csc_design(): the slots of a "dgCMatrix" A, with
# centres m and row factors u, x = A - u t(m)): now with centres and A = x +
# 1 t(m), now with row factors, now and then malformed in one element (a
# length, a column pointer or a row index out of range, a type, or missing).
fz_csc <- function(x) {
    if (!is.matrix(x) || !is.numeric(x)) return(x)
    loadNamespace("Matrix")  # its coercions
    n <- nrow(x)
    p <- ncol(x)
    shift <- if (stats::runif(1) < 0.5) stats::rnorm(p)
    A <- methods::as(x + if (is.null(shift)) 0 else rep(shift, each = n), "CsparseMatrix")
    d <- list(p = A@p, i = A@i, x = A@x, dim = A@Dim, begin = NULL, end = NULL, center = shift,
              u = if (stats::runif(1) < 0.3) stats::runif(n, 0.5, 2))
    if (stats::runif(1) < 0.2) {
        # the design of all of A's columns by their pointers, in another order
        cols <- sample.int(p)
        d$begin <- A@p[cols]
        d$end <- A@p[cols + 1L]
    }
    if (stats::runif(1) < 0.7) return(d)
    nnz <- length(d$i)
    broken <- switch(sample.int(14, 1),
                     list(dim = rev(d$dim) + 1L),
                     list(dim = c(NA_integer_, d$dim[2])),
                     list(p = d$p[-1]),
                     list(p = d$p + 1L),
                     list(p = rev(d$p)),
                     list(i = d$i + sample(c(n, -n - 1L, 1L), 1)),
                     list(i = replace(d$i, seq_len(min(1, nnz)), NA_integer_)),
                     list(x = d$x[-1]),
                     list(x = suppressWarnings(as.integer(d$x))),
                     list(center = c(d$center, 1)),
                     list(u = stats::runif(n + 1)),
                     list(i = as.double(d$i)),
                     list(begin = d$p[-1], end = d$p[-length(d$p)]),
                     list(begin = integer(p), end = rep(nnz + 1L, p)))
    d <- utils::modifyList(d, broken)
    if (stats::runif(1) < 0.1) d <- d[-sample.int(length(d), 1)]
    d
}

# The extents of a design argument, a matrix or a sparse design.
fz_design_dim <- function(x) if (is.list(x) && !is.null(x$dim)) x$dim else dim(x)

# Caches of columns of t(x) x from earlier calls, each with the x it belongs
# to (or not: a cache is also handed to calls on other data).
fz_engine_caches <- new.env()

fz_engine_args <- function() {
    n <- sample(c(0L, 1L, 2L, 5L, 12L), 1, prob = c(0.05, 0.1, 0.25, 0.35, 0.25))
    p <- sample(c(0L, 1L, 2L, 3L, 6L, 10L), 1, prob = c(0.05, 0.2, 0.2, 0.2, 0.2, 0.15))
    K <- sample(c(0L, 1L, 2L, 3L), 1, prob = c(0.05, 0.4, 0.3, 0.25))
    mat <- function(r, c) {
        matrix(if (stats::runif(1) < 0.8) stats::rnorm(r * c) else fz_doubles(r * c), r, c)
    }
    spd <- function(m) {
        if (stats::runif(1) < 0.8 && m > 0) {
            a <- matrix(stats::rnorm(m * m), m)
            crossprod(a) + diag(m)
        } else {
            mat(m, m)
        }
    }
    x <- mat(n, p)
    y <- mat(n, K)
    mode <- sample(c(0L, 1L, 2L), 1, prob = c(0.5, 0.45, 0.05))
    uses_q <- stats::runif(1) < 0.3
    q <- if (uses_q) {
        if (stats::runif(1) < 0.8) crossprod(x) + diag(p) * stats::runif(1) else mat(p, p)
    }
    if (uses_q && stats::runif(1) < 0.7) {
        x <- NULL
        if (stats::runif(1) < 0.8) y <- NULL
    }
    if (mode == 0L && stats::runif(1) < 0.5) y <- NULL
    r <- if (!is.null(x) && !is.null(y) && stats::runif(1) < 0.8) crossprod(x, y) else mat(p, K)
    lambda <- sort(abs(stats::rnorm(sample(0:4, 1))) * 5, decreasing = TRUE)
    if (stats::runif(1) < 0.1) lambda <- fz_doubles(length(lambda))
    cache <- NULL
    if (stats::runif(1) < 0.4 && length(ls(fz_engine_caches)) > 0) {
        cache <- get(sample(ls(fz_engine_caches), 1), fz_engine_caches)
    } else if (stats::runif(1) < 0.05) {
        cache <- new("externalptr")
    }
    on_level <- switch(sample.int(5, 1, prob = c(0.6, 0.1, 0.1, 0.1, 0.1)),
                       NULL,
                       function(l, info) invisible(NULL),
                       function(l, info) l < 2L,
                       function(l, info) stop("fuzz: on_level refused level ", l),
                       "not a function")
    args <- list(x = x, y = y, q = q, r = r, s = spd(K),
                 penalty = if (stats::runif(1) < 0.85) {
                     matrix(stats::runif(p * K), p, K)
                 } else {
                     mat(p, K)
                 },
                 ridge = if (stats::runif(1) < 0.3) matrix(stats::runif(p * K), p, K),
                 lambda = lambda,
                 start = if (stats::runif(1) < 0.3) mat(p, K),
                 nscale = sample(list(as.double(max(n, 1L)), 0, -1, NA_real_, "a", c(1, 2)), 1,
                                 prob = c(0.8, 0.04, 0.04, 0.04, 0.04, 0.04))[[1]],
                 scale = as.double(max(n, 1L)),
                 tol = sample(c(1e-7, 0, -1, NaN, Inf), 1, prob = c(0.7, 0.1, 0.1, 0.05, 0.05)),
                 maxit = sample(list(0L, 1L, 3L, 20L, -1L, NA_integer_, 2.5), 1,
                                prob = c(0.05, 0.2, 0.3, 0.3, 0.05, 0.05, 0.05))[[1]],
                 mode = mode, cache = cache, on_level = on_level,
                 control = fz_engine_control())
    if (is.list(args$control)) args$control <- c(args$control, fz_limits(p, K))
    if (!is.null(x) && stats::runif(1) < 0.25) args$x <- fz_csc(x)
    if (stats::runif(1) < 0.15) {
        # one argument replaced by something else entirely
        i <- sample.int(length(args), 1)
        others <- fz_other_objects()
        args[i] <- list(others[[sample.int(length(others), 1)]])
    }
    args
}

# The path engine's control: a default path's early end or none, reports
# after every level or throttled; now and then an element out of range or
# missing.
fz_engine_control <- function() {
    control <- list(early = sample(0:1, 1), min_levels = sample(c(1L, 5L), 1), devmax = 0.999,
                    fdev = 1e-5,
                    null_loss = sample(c(1, 10, 0, NaN), 1, prob = c(0.4, 0.4, 0.1, 0.1)),
                    report_interval = sample(c(0, 0.1), 1),
                    alpha = sample(c(1, 0.5, 0, -1, NaN), 1, prob = c(0.6, 0.2, 0.1, 0.05, 0.05)))
    switch(sample.int(4, 1, prob = c(0.85, 0.05, 0.05, 0.05)),
           control,
           control[-sample.int(length(control), 1)],
           replace(control, "report_interval", -1),
           "not a list")
}

# Bounds on B for a control list, mostly none: p x K of each sign (-Inf and
# Inf among them) as the R layer hands them, or now and then one alone, of
# the wrong length, sign or type, or NaN.
fz_limits <- function(p, K) {
    if (stats::runif(1) < 0.7) return(list())
    m <- p * K
    lower <- -abs(stats::rnorm(m)) * sample(c(0, 0.1, 1, Inf), m, replace = TRUE)
    upper <- abs(stats::rnorm(m)) * sample(c(0, 0.1, 1, Inf), m, replace = TRUE)
    upper[is.nan(upper)] <- Inf
    lower[is.nan(lower)] <- -Inf
    switch(sample.int(6, 1, prob = c(0.6, 0.08, 0.08, 0.08, 0.08, 0.08)),
           list(lower = lower, upper = upper),
           list(lower = lower),
           list(lower = c(lower, 0), upper = upper),
           list(lower = -lower + 1, upper = upper),
           list(lower = replace(lower, 1, NaN), upper = upper),
           list(lower = as.integer(round(pmax(lower, -5))), upper = upper))
}

# The entry points' three lists (data, problem, control) from a call's
# arguments drawn by name (fz_engine_args(), fz_joint_args()): each argument
# goes to its list, and the drawn control's elements to the problem or the
# control (a control that is not a list stands for the control list, and
# the problem then lacks its elements). Now and then one list is replaced
# by something else entirely, or loses an element.
fz_fit_lists <- function(args, data, problem) {
    ctl <- args$control
    ctl_list <- is.list(ctl)
    own <- if (ctl_list) names(ctl) %in% problem else logical(0)
    lists <- list(data = args[data],
                  problem = c(args[intersect(problem, names(args))], if (ctl_list) ctl[own]),
                  control = if (ctl_list) c(args[setdiff(names(args), c(data, problem, "control"))],
                                            ctl[!own]) else ctl)
    u <- stats::runif(1)
    if (u < 0.03) {
        others <- fz_other_objects()
        lists[sample.int(3, 1)] <- list(others[[sample.int(length(others), 1)]])
    } else if (u < 0.06) {
        i <- sample.int(3, 1)
        if (is.list(lists[[i]]) && length(lists[[i]]) > 0) {
            lists[[i]] <- lists[[i]][-sample.int(length(lists[[i]]), 1)]
        }
    }
    unname(lists)
}

fz_path_lists <- function(args) {
    fz_fit_lists(args, c("x", "y", "q", "r", "s", "cache"),
                 c("penalty", "ridge", "lambda", "start", "nscale", "scale", "alpha", "lower",
                   "upper"))
}

fz_joint_lists <- function(args) {
    fz_fit_lists(args, c("x", "y", "xty", "yty", "cache"),
                 c("omega", "penalty", "ridge", "lambda", "start", "alpha", "lower", "upper",
                   "lambda_omega", "relative", "df_correct", "hold"))
}

fz_engine_call <- function() {
    args <- fz_engine_args()
    lists <- fz_path_lists(args)
    before <- lapply(lists, fz_snapshot)
    # complex arguments are coerced, with R's warning
    res <- tryCatch(suppressWarnings(do.call(.Call, c(list("R_engine_path"), lists,
                                                      list(PACKAGE = "Quillmere")), quote = TRUE)),
                    error = function(e) e)
    problem <- NULL
    for (i in seq_along(lists)) {
        if (!fz_same_argument(before[[i]], lists[[i]])) problem <- sprintf("argument %d changed", i)
    }
    if (is.null(problem) && inherits(res, "error")) {
        if (!fz_known_error(conditionMessage(res)) && !fz_callback_fails(args$on_level)) {
            problem <- paste("unexpected error:", conditionMessage(res))
        }
    } else if (is.null(problem)) {
        p <- nrow(args$r)
        K <- ncol(args$r)
        L <- length(args$lambda)
        expected <- c("beta", "niter", "converged", "objective", "fit", "nonzero", "gradient",
                      "cache", "levels", "reads")
        # an on_level that returns FALSE after level 2 ends the path there
        ends <- is.function(args$on_level) &&
            identical(tryCatch(args$on_level(2L, NULL), error = function(e) NULL), FALSE)
        # with a default path's early end, or reports only now and then (so
        # that on_level may not see level 2), the path may end before
        strict <- identical(args$control$early, 0L) && identical(args$control$report_interval, 0)
        levels_ok <- if (strict) identical(res$levels, as.integer(if (ends) min(L, 2L) else L))
                     else is.integer(res$levels) && res$levels >= min(L, 1L) && res$levels <= L
        if (!is.list(res) || !identical(names(res), expected)) {
            problem <- "result is not the engine's list"
        } else if (!identical(dim(res$beta), as.integer(c(p, K, L))) ||
                   !identical(dim(res$gradient), as.integer(c(p, K))) ||
                   !is.integer(res$niter) || length(res$niter) != L ||
                   !is.logical(res$converged) || length(res$converged) != L ||
                   length(res$objective) != L || length(res$fit) != L || !isTRUE(levels_ok)) {
            problem <- "result of the wrong shape"
        } else if (L > 0 && is.numeric(args$maxit) && !is.na(args$maxit) &&
                   any(res$niter > max(args$maxit, 0))) {
            problem <- "more passes than maxit"
        } else if (!is.null(res$cache)) {
            assign(sprintf("c%d", length(ls(fz_engine_caches)) %% 8), res$cache, fz_engine_caches)
        }
    }
    if (is.null(problem) && is.list(args$x)) {
        problem <- fz_moments_problem(args$x, fz_moments_weights(fz_design_dim(args$x)[1]))
    }
    if (is.null(problem)) problem <- fz_gram_columns(args$x)
    list(args = args, problem = problem)
}

# ---- The column moments -------------------------------------------------------

# Observation weights for the column moments of n rows: none, n of them (of
# any admitted type and value), or a wrong length or another object.
fz_moments_weights <- function(n) {
    if (length(n) != 1L || is.na(n)) n <- 0L
    switch(sample.int(5, 1, prob = c(0.35, 0.3, 0.15, 0.1, 0.1)),
           NULL,
           stats::runif(n, 0, 2),
           fz_values(sample(c("double", "integer", "logical", "complex", "raw"), 1), n),
           stats::runif(n + 1),
           fz_other_objects()[[sample.int(length(fz_other_objects()), 1)]])
}

# A dense x (a matrix or something close to one) or a sparse design, and
# weights.
fz_moments_call <- function() {
    d <- c(fz_size(), fz_size())
    x <- fz_object(d)
    if (stats::runif(1) < 0.3) x <- fz_csc(matrix(fz_doubles(prod(d)), d[1], d[2]))
    w <- fz_moments_weights(if (is.null(fz_intake_dims(x))) fz_design_dim(x)[1] else d[1])
    list(args = list(x = x, w = w), problem = fz_moments_problem(x, w))
}

# The column moments of x, a matrix or a sparse design, with weights w: a
# known refusal, or one mean, sd and constant flag per column (and with
# weights a weighted mean and sd), arguments unchanged. A dense x that the
# intake admits, with NULL or one admitted weight per row, is never
# refused (but for memory, or R's coercion warning made an error); its
# constant columns are those whose values all equal the first.
fz_moments_problem <- function(x, w) {
    before <- list(fz_snapshot(x), fz_snapshot(w))
    res <- tryCatch(suppressWarnings(.Call("R_column_moments", x, w, PACKAGE = "Quillmere")),
                    error = function(e) e)
    if (!fz_unchanged(before[[1]], x) || !fz_unchanged(before[[2]], w)) {
        return("R_column_moments: an argument changed")
    }
    d <- fz_intake_dims(x)
    admitted <- c("double", "integer", "logical", "complex", "raw")
    fits <- !is.null(d) && (is.null(w) || (typeof(w) %in% admitted && length(w) == d[1]))
    if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        if (!fz_known_error(msg)) return(paste("unexpected error from R_column_moments:", msg))
        if (fits && !grepl("^cannot allocate|imaginary parts", msg)) {
            return(paste("R_column_moments refused admitted, fitting operands:", msg))
        }
        return(NULL)
    }
    if (is.null(d) && !is.list(x)) {
        return("R_column_moments: returned a value where an error was due")
    }
    p <- fz_design_dim(x)[2]
    items <- c("mean", "sd", "constant", if (!is.null(w)) c("weighted_mean", "weighted_sd"))
    types <- c("double", "double", "logical", "double", "double")[seq_along(items)]
    if (!identical(names(res), items) || !identical(unname(vapply(res, typeof, "")), types) ||
        !all(lengths(res) == p)) {
        return("R_column_moments: result of the wrong shape")
    }
    if (!is.null(d)) {
        v <- matrix(suppressWarnings(as.double(x)), d[1], d[2])
        equal <- vapply(seq_len(d[2]),
                        function(j) d[1] == 0L || isTRUE(all(v[, j] == v[1L, j])), NA)
        if (!identical(res$constant, equal)) return("R_column_moments: constant columns differ")
    }
    NULL
}

# Columns of t(x) x of an engine call's design, at column numbers mostly in
# range: a known refusal, or a p x length(cols) double matrix, for a finite
# dense x its cross product's columns.
fz_gram_columns <- function(x) {
    p <- if (is.list(x) && !is.null(x$begin)) length(x$begin) else fz_design_dim(x)[2]
    cols <- switch(sample.int(3, 1, prob = c(0.8, 0.1, 0.1)),
                   if (isTRUE(p > 0)) {
                       sample.int(p, sample.int(p, 1), replace = TRUE)
                   } else {
                       integer(0)
                   },
                   sample(list(0L, NA_integer_, .Machine$integer.max, -1L), 1)[[1]],
                   sample(list(1.5, "a", NULL, list(1L)), 1)[[1]])
    res <- tryCatch(.Call("R_gram_columns", x, cols, PACKAGE = "Quillmere"), error = function(e) e)
    if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        if (fz_known_error(msg) ||
            msg %in% c("'cols' must be integer",
                       "'cols' must hold column numbers in [1, ncol(x)]")) {
            return(NULL)
        }
        return(paste("unexpected error from R_gram_columns:", msg))
    }
    if (!is.double(res) || !identical(dim(res), as.integer(c(p, length(cols))))) {
        return("R_gram_columns: result of the wrong shape")
    }
    if (is.double(x) && is.matrix(x) && all(is.finite(x)) && max(abs(x), 0) < 1e100) {
        q <- crossprod(x)[, cols, drop = FALSE]
        if (any(abs(res - q) > 1e-10 * max(abs(q), 1))) {
            return("R_gram_columns: not crossprod(x)'s columns")
        }
    }
    NULL
}

# ---- The joint fit ------------------------------------------------------------

# Its own refusals, beside the shared ones (fz_error_patterns).
fz_joint_error_patterns <- c(
    "^'(lambda_omega|thresh|round_thresh|omega_tol|hold_share|devmax|fdev)' must be a single number$",  # nolint: line_length_linter.
    "^'(relative|df_correct|hold|maxit|rounds|omega_maxit|early|min_levels)' must be a single whole number$",  # nolint: line_length_linter.
    "^'control' holds an out-of-range setting$",
    "^a held level is one level$",
    "^'y' must have nrow\\(x\\) rows$",
    "^'xty' must be ncol\\(x\\) x ncol\\(y\\)$",
    "^'(yty|omega)' must be ncol\\(y\\) x ncol\\(y\\)$"
)

# The settings of a path the R layer would ask for, with small bounds so
# that a call takes milliseconds.
fz_joint_control <- function(hold) {
    list(lambda_omega = sample(c(0.1, 0.5, 1e-3, 0), 1, prob = c(0.5, 0.2, 0.15, 0.15)),
         relative = 1L, df_correct = 1L, hold = as.integer(hold),
         thresh = 1e-7, round_thresh = 1e-6, maxit = 200L,
         alpha = sample(c(1, 0.5, 0), 1, prob = c(0.7, 0.2, 0.1)), rounds = 50L,
         omega_tol = 1e-5, omega_maxit = sample(c(1L, 5L), 1),
         hold_share = 0.2, early = sample(0:1, 1), min_levels = 3L, devmax = 0.999, fdev = 1e-5)
}

# A value for one control setting in place of a good one: out of range,
# huge, not a number, of the wrong type or length. Huge counts meet good
# tolerances only, since a single perturbation is drawn per call: they
# bound work that converges long before them.
fz_control_value <- function(name) {
    counts <- c("relative", "df_correct", "hold", "maxit", "rounds", "omega_maxit", "early",
                "min_levels")
    junk <- list(NA, NULL, "1", c(1, 2), list(1), numeric(0), 1i, NaN)
    odd <- if (name %in% counts) {
        list(0L, -1L, .Machine$integer.max, 2L, -.Machine$integer.max, 2.5, 1e10, TRUE)
    } else {
        list(0, -1, -0, Inf, -Inf, 1e300, 5e-324, .Machine$double.xmax, 1e-300, 1L)
    }
    pool <- c(odd, junk)
    pool[sample.int(length(pool), 1, prob = rep(c(3, 1), c(length(odd), length(junk))))]
}

# Designs of earlier good calls in covariance mode, each with the cache of
# its columns of t(x) x that the call handed back: a later call on the same
# x may take it (a cache handed to a call on other data is a perturbation).
fz_joint_designs <- new.env()

# A good call, or one with one thing perturbed: list(args, good).
fz_joint_args <- function() {
    designs <- as.list(fz_joint_designs)
    reuse <- length(designs) > 0 && stats::runif(1) < 0.25
    if (reuse) {
        design <- designs[[sample.int(length(designs), 1)]]
        x <- design$x
        n <- nrow(x)
        p <- ncol(x)
    } else {
        n <- sample(c(1L, 2L, 3L, 6L, 15L), 1, prob = c(0.08, 0.12, 0.15, 0.35, 0.3))
        p <- sample(c(0L, 1L, 2L, 3L, 6L), 1, prob = c(0.05, 0.2, 0.25, 0.25, 0.25))
        x <- matrix(stats::rnorm(n * p), n, p)
    }
    K <- sample(c(0L, 1L, 2L, 3L), 1, prob = c(0.04, 0.3, 0.36, 0.3))
    y <- x %*% matrix(stats::rnorm(p * K) * (stats::runif(p * K) < 0.5), p, K) +
        matrix(stats::rnorm(n * K), n, K)
    if (K > 1 && stats::runif(1) < 0.15) {
        # identical responses: a singular residual covariance at every B
        y[, 2] <- y[, 1]
    }
    if (!reuse && stats::runif(1) < 0.7) {
        # centred, as the R layer hands them
        x <- x - rep(colMeans(x), each = n)
        y <- y - rep(colMeans(y), each = n)
    }
    yty <- crossprod(y)
    d <- diag(yty)
    omega <- if (stats::runif(1) < 0.7 && all(d > 0)) {
        diag(n / d, K)
    } else {
        a <- matrix(stats::rnorm(K * K), K)
        crossprod(a) + diag(K)
    }
    penalty <- matrix(stats::runif(p * K, 0.5, 1.5), p, K)
    if (p > 0 && stats::runif(1) < 0.3) penalty[1, ] <- 0  # unpenalised
    hold <- stats::runif(1) < 0.15
    lambda <- if (hold) {
        0
    } else {
        top <- if (p > 0 && K > 0) max(abs(crossprod(x, y) %*% omega)) / n else 1
        top * sort(stats::runif(sample(0:5, 1, prob = c(0.05, 0.2, 0.2, 0.2, 0.15, 0.2))),
                   decreasing = TRUE)
    }
    start <- if (!hold && stats::runif(1) < 0.3) matrix(stats::rnorm(p * K) * 0.1, p, K)
    mode <- if (reuse) 0L else sample(0:1, 1)
    cache <- if (reuse) design$cache
    args <- list(x = x, y = y, xty = crossprod(x, y), yty = yty, omega = omega, penalty = penalty,
                 ridge = if (stats::runif(1) < 0.2) matrix(stats::runif(p * K), p, K),
                 lambda = lambda, start = start, mode = mode, cache = cache,
                 on_level = sample(list(NULL, function(l, info) invisible(NULL),
                                        function(l, info) l < 2L), 1,
                                   prob = c(0.6, 0.25, 0.15))[[1]],
                 control = c(fz_joint_control(hold), fz_limits(p, K)))
    u <- stats::runif(1)
    if (u < 0.3) return(list(args = args, good = TRUE))
    if (u < 0.38) {
        # one argument replaced by something else entirely
        others <- fz_other_objects()
        args[sample.int(length(args), 1)] <- list(others[[sample.int(length(others), 1)]])
        return(list(args = args, good = FALSE))
    }
    # one argument perturbed
    what <- sample(c("control", "data", "shape", "omega", "lambda", "penalty", "start", "mode",
                     "cache", "on_level", "singular"), 1,
                   prob = c(0.3, 0.12, 0.1, 0.1, 0.07, 0.06, 0.05, 0.04, 0.04, 0.07, 0.05))
    mats <- c("x", "y", "xty", "yty", "omega", "penalty")
    switch(what,
        control = {
            ctl <- args$control
            nm <- sample(names(ctl), 1)
            v <- stats::runif(1)
            if (v < 0.12) ctl[[nm]] <- NULL                        # missing
            else if (v < 0.17) names(ctl)[names(ctl) == nm] <- toupper(nm)  # misnamed
            else if (v < 0.2) ctl <- sample(list(unname(ctl), NULL, unlist(ctl), 1, "control"),
                                            1)[[1]]
            else ctl[nm] <- fz_control_value(nm)
            args["control"] <- list(ctl)
        },
        data = {
            # NA, NaN, Inf or extreme values in one matrix
            nm <- sample(c(mats, "start"), 1)
            m <- args[[nm]]
            if (is.null(m)) m <- matrix(0, p, K)
            if (length(m) > 0) {
                i <- sample.int(length(m), sample.int(length(m), 1))
                m[i] <- sample(fz_special_doubles, length(i), replace = TRUE)
            }
            args[[nm]] <- m
        },
        shape = {
            # one extent off by one, zero rows, a vector, or another type
            nm <- sample(c(mats, "start"), 1)
            m <- args[[nm]]
            if (is.null(m)) m <- matrix(0, p, K)
            v <- stats::runif(1)
            args[nm] <- list(
                if (v < 0.4) {
                    dd <- dim(m)
                    j <- sample.int(2, 1)
                    dd[j] <- max(0L, dd[j] + sample(c(-1L, 1L), 1))
                    matrix(stats::rnorm(prod(dd)), dd[1], dd[2])
                } else if (v < 0.5) {
                    if (nm %in% c("x", "y")) matrix(0, 0, ncol(m)) else m[0, , drop = FALSE]
                } else if (v < 0.6) {
                    as.vector(m)
                } else {
                    storage <- sample(c("integer", "logical", "complex", "character", "list"), 1)
                    switch(storage,
                           integer = {
                               storage.mode(m) <- "integer"
                               m
                           },
                           logical = {
                               storage.mode(m) <- "logical"
                               m
                           },
                           complex = m + 0i,
                           character = {
                               storage.mode(m) <- "character"
                               m
                           },
                           list = {
                               dd <- dim(m)
                               m <- as.list(m)
                               dim(m) <- dd
                               m
                           })
                })
        },
        omega = {
            # not positive definite, singular, asymmetric
            args$omega <- switch(sample.int(4, 1),
                                 -diag(K), matrix(1, K, K), diag(0, K),
                                 omega + upper.tri(omega) * 10)
        },
        lambda = {
            args["lambda"] <- sample(list(numeric(0), rev(lambda), -lambda, c(lambda, NaN),
                                          c(Inf, lambda), rep(0, 3), 1e300, as.integer(lambda),
                                          "a", NULL, matrix(lambda, 1)), 1)
        },
        penalty = {
            args$penalty <- sample(list(-penalty, penalty * 0, penalty * Inf, penalty * 1e300,
                                        replace(penalty, 1, NaN)), 1)[[1]]
        },
        start = {
            args["start"] <- list(sample(list(matrix(1e300, p, K),
                                              matrix(stats::rnorm(p * K) * 100, p, K),
                                              matrix(NaN, p, K)), 1)[[1]])
        },
        mode = {
            args["mode"] <- list(sample(list(2L, -1L, NA_integer_, 0.5, "a", c(0L, 1L), NULL, TRUE),
                                        1)[[1]])
        },
        cache = {
            # not a cache, or one of other data (of this shape or not)
            foreign <- c(lapply(designs, `[[`, "cache"), as.list(fz_engine_caches))
            args["cache"] <- list(sample(c(list(new("externalptr"), new.env(), 1), foreign),
                                         1)[[1]])
        },
        on_level = {
            args["on_level"] <- list(sample(list(
                function(l, info) stop("fuzz: on_level refused level ", l),
                function(l, info) {
                    sample(list(NA, "no", c(FALSE, FALSE), list(FALSE), NULL, 0L), 1)[[1]]
                },
                function(l, info) {
                    gc(full = FALSE)
                    TRUE
                },
                "not a function"), 1)[[1]])
        },
        singular = {
            # collinear responses with an unpenalised Omega: no Omega step
            # has a solution
            args$control$lambda_omega <- 0
            if (K > 0) {
                y <- matrix(stats::rnorm(n * K), n, K)
                if (K > 1) y[, K] <- 2 * y[, 1] else y[] <- 0
                args$y <- y
                args$xty <- crossprod(x, y)
                args$yty <- crossprod(y)
            }
        })
    list(args = args, good = FALSE)
}

fz_all <- function(x) isTRUE(all(x))

# One call of a fitting entry point: NULL when it behaved, else what went
# wrong. An error must carry a message of the shared list or of `patterns`,
# or be `excused(message)`; a result must pass `check(result)`.
fz_fit_call <- function(name, args, patterns, excused, check, call_args = unname(args)) {
    before <- lapply(call_args, fz_snapshot)
    # complex arguments are coerced, with R's warning
    res <- tryCatch(suppressWarnings(do.call(.Call,
                                             c(list(name), call_args,
                                               list(PACKAGE = "Quillmere")),
                                             quote = TRUE)),
                    error = function(e) e)
    for (i in seq_along(call_args)) {
        if (!fz_same_argument(before[[i]], call_args[[i]])) {
            return(sprintf("argument %d changed", i))
        }
    }
    if (!inherits(res, "error")) return(check(res))
    msg <- conditionMessage(res)
    if (fz_known_error(msg) || any(vapply(patterns, grepl, TRUE, x = msg)) || excused(msg)) {
        return(NULL)
    }
    paste("unexpected error:", msg)
}

# Whether a call is one the R layer makes: finite double data, xty and yty
# the cross products of x and y, Omega symmetric with variances well inside
# floating-point range, lambda_omega finite. Outside it the precision step
# may be handed a residual covariance that is not positive semi-definite, or
# a start that is not positive definite in its units, and says so.
fz_joint_contract <- function(args) {
    x <- args$x
    y <- args$y
    omega <- args$omega
    ctl <- args$control
    is.double(x) && is.double(y) && is.double(omega) && is.double(args$xty) &&
        is.double(args$yty) && all(is.finite(c(x, y, omega))) &&
        isTRUE(all.equal(args$xty, crossprod(x, y), check.attributes = FALSE, tolerance = 1e-12)) &&
        isTRUE(all.equal(args$yty, crossprod(y), check.attributes = FALSE, tolerance = 1e-12)) &&
        isSymmetric(unname(omega), tol = 0) && fz_all(diag(omega) > 1e-150 & diag(omega) < 1e150) &&
        is.finite(as.double(ctl$lambda_omega))
}

# The precision step's refusals that a joint fit may pass on: outside the
# contract above, and within it with Omega unpenalised (lambda_omega = 0, or
# so small that it is 0 to rounding), where residuals that are nearly
# collinear pass the step's test of singularity and then make its sweeps
# lose positive definiteness.
fz_joint_precision_refusal <- function(args, msg) {
    if (!(msg %in% c("the start of the precision fit must be positive definite",
                     "the precision fit lost positive definiteness"))) return(FALSE)
    if (!fz_joint_contract(args)) return(TRUE)
    msg == "the precision fit lost positive definiteness" &&
        as.double(args$control$lambda_omega) < 1e-12
}

# What a joint fit's result must be, given its arguments: NULL or the first
# thing amiss.
fz_joint_problem <- function(args, res) {
    expected <- c("beta", "omega", "niter", "converged", "nonzero", "rounds", "round_limit",
                  "omega_stop", "loss", "null_loss", "objective", "scale", "held",
                  "penalty_scale", "gradient", "cache", "levels", "reads")
    if (!is.list(res) || !identical(names(res), expected)) {
        return("result is not the joint fit's list")
    }
    p <- fz_design_dim(args$x)[2]
    K <- ncol(args$y)
    L <- length(args$lambda)
    ctl <- args$control
    types <- c(niter = "integer", converged = "logical", nonzero = "integer", rounds = "integer",
               round_limit = "logical",
               omega_stop = "integer", loss = "double", null_loss = "double", objective = "double",
               scale = "double", held = "logical", penalty_scale = "double")
    for (nm in names(types)) {
        if (typeof(res[[nm]]) != types[[nm]] || length(res[[nm]]) != L ||
            !is.null(attributes(res[[nm]]))) {
            return(paste(nm, "is not a plain", types[[nm]], "vector of length(lambda)"))
        }
    }
    if (!identical(dim(res$beta), as.integer(c(p, K, L))) ||
        !identical(dim(res$omega), as.integer(c(K, K, L))) ||
        !identical(dim(res$gradient), as.integer(c(p, K)))) {
        return("beta, omega or gradient of the wrong shape")
    }
    if (!is.integer(res$levels) || length(res$levels) != 1L) return("levels is not one integer")
    # on_level returning FALSE after level 2 ends the path there; an early
    # end comes after min_levels levels at the soonest
    ends <- is.function(args$on_level) &&
        identical(tryCatch(args$on_level(2L, NULL), error = function(e) NULL), FALSE)
    most <- if (ends) min(L, 2L) else L
    least <- if (ctl$early != 0) min(most, max(1, ctl$min_levels)) else most
    l <- res$levels
    if (!(l >= least && l <= most)) return(sprintf("levels %d outside %g..%d", l, least, most))
    if ((as.numeric(args$mode) == 1) != is.null(res$cache)) {
        return("a cache where none is due, or none where one is")
    }
    # levels not reached hold defined values
    out <- seq_len(L) > l
    if (!fz_all(c(res$beta[, , out] == 0, res$omega[, , out] == 0, res$niter[out] == 0L,
                  !res$converged[out], res$rounds[out] == 0L, !res$round_limit[out],
                  res$omega_stop[out] == -1L, !res$held[out],
                  is.nan(c(res$loss[out], res$null_loss[out], res$objective[out],
                           res$scale[out], res$penalty_scale[out]))))) {
        return("levels not reached hold other values than their fill")
    }
    fitted <- seq_len(l)
    b <- res$beta[, , fitted, drop = FALSE]
    if (!identical(res$nonzero[fitted], as.integer(colSums(is.na(b) | b != 0, dims = 2L)))) {
        return("nonzero is not the count of non-zero coefficients at each level")
    }
    r <- res$rounds[fitted]
    stop <- res$omega_stop[fitted]
    if (anyNA(r) || any(r < 0L | r > ctl$rounds)) return("rounds outside 0..control$rounds")
    if (anyNA(stop) || any(!(stop %in% -1:2)) || any((stop == -1L) != (r == 0L))) {
        return("omega_stop not the last Omega step's stop")
    }
    if (any(res$round_limit[fitted] & r != ctl$rounds)) {
        return("round_limit before the rounds ran out")
    }
    held <- res$held[fitted]
    if (any(diff(held) < 0)) return("Omega released after it was held")
    if (l > 1 && any(held[-l] & r[-1] != 0L)) return("Omega steps after Omega was held")
    # (outside the R layer's contract a start of infinite entries may pass
    # its factorisation and leave the numbers NaN)
    ps <- res$penalty_scale[fitted]
    if (fz_joint_contract(args)) {
        if (anyNA(ps) || any(!(ps > 0 & ps < Inf))) return("penalty_scale not positive and finite")
        if (l > 1 && any(held[-l] & diff(ps) != 0)) {
            return("penalty_scale moved after Omega was held")
        }
    }
    c <- res$scale[fitted]
    n <- fz_design_dim(args$x)[1]
    if (anyNA(c) || any(c < 1 | c > n) || (ctl$df_correct == 0 && any(c != 1))) {
        return("covariance scale outside 1..n")
    }
    # held coefficients have an infinite weight: from B = 0 they stay there
    pen <- if (is.complex(args$penalty)) Re(args$penalty) else as.double(args$penalty)
    if (ctl$hold != 0 && is.null(args$start) && l > 0 &&
        !fz_all(res$beta[, , 1][which(pen > 0)] == 0)) {
        return("a penalised coefficient moved at a held level")
    }
    NULL
}

fz_joint_call <- function() {
    drawn <- fz_joint_args()
    args <- drawn$args
    if (stats::runif(1) < 0.25) {
        args$x <- fz_csc(args$x)
        drawn$good <- FALSE  # its design is not kept for reuse
    }
    problem <- fz_fit_call("R_engine_joint", args, fz_joint_error_patterns,
                           call_args = fz_joint_lists(args),
                           excused = function(msg) {
                               fz_callback_fails(args$on_level) ||
                                   fz_joint_precision_refusal(args, msg)
                           },
                           check = function(res) {
                               problem <- fz_joint_problem(args, res)
                               if (is.null(problem) && drawn$good && is.null(args$cache) &&
                                   !is.null(res$cache)) {
                                   assign(sprintf("d%d", length(ls(fz_joint_designs)) %% 8),
                                          list(x = args$x, cache = res$cache), fz_joint_designs)
                               }
                               problem
                           })
    list(args = args, problem = problem)
}

# ---- The precision step -------------------------------------------------------

fz_precision_error_patterns <- c(
    "^'tol' must be a single number$",
    "^'maxit' must be a single whole number$",
    "^'s' must be square$",
    "^'(rho|start)' must be (NULL or )?the shape of 's'$",
    "^the start of the precision fit must be positive definite$"
)

# Whether a call is one the R layer makes (precision_fit() checks it): s
# symmetric positive semi-definite, rho symmetric, finite and >= 0. Outside
# it an iterate may lose positive definiteness, which the fit reports.
fz_precision_contract <- function(args) {
    s <- args$s
    rho <- args$rho
    is.numeric(s) && is.numeric(rho) && all(is.finite(s)) && all(is.finite(rho)) && all(rho >= 0) &&
        isSymmetric(unname(s), tol = 0) && isSymmetric(unname(rho), tol = 0) &&
        (length(s) == 0 || min(eigen(s, symmetric = TRUE, only.values = TRUE)$values) >=
             -1e-12 * max(abs(diag(s))))
}

fz_precision_args <- function() {
    K <- sample(0:5, 1, prob = c(0.04, 0.12, 0.24, 0.24, 0.18, 0.18))
    # a covariance of n observations, singular when n < K or with a
    # repeated column
    n <- if (stats::runif(1) < 0.15) sample.int(max(K, 1), 1) else K + sample(c(2L, 10L, 40L), 1)
    z <- matrix(stats::rnorm(n * K), n, K) %*% diag(10^stats::runif(K, -2, 2), K)
    if (K > 1 && stats::runif(1) < 0.1) z[, K] <- z[, 1]
    s <- crossprod(z) / n
    sd <- sqrt(diag(s))
    # weights on the scale of the correlations, some pairs unpenalised (a
    # graph of components), or none penalised at all
    rho <- sample(c(0.01, 0.1, 0.5, 0), 1, prob = c(0.3, 0.35, 0.2, 0.15)) * outer(sd, sd)
    if (K > 1 && stats::runif(1) < 0.25) {
        free <- matrix(stats::runif(K * K) < 0.4, K)
        free <- free | t(free)
        rho[free] <- 0
    }
    start <- if (stats::runif(1) < 0.4 && K > 0) solve(s + diag(diag(s) + 1, K))
    args <- list(s = s, rho = rho, start = start, tol = sample(c(1e-8, 1e-6, 1e-4), 1),
                 maxit = sample(c(1L, 5L, 50L), 1, prob = c(0.1, 0.3, 0.6)))
    u <- stats::runif(1)
    if (u < 0.3) return(args)
    if (u < 0.38) {
        others <- fz_other_objects()
        args[sample.int(length(args), 1)] <- list(others[[sample.int(length(others), 1)]])
        return(args)
    }
    what <- sample(c("values", "shape", "s", "rho", "start", "tol", "maxit"), 1,
                   prob = c(0.15, 0.15, 0.15, 0.15, 0.15, 0.12, 0.13))
    switch(what,
        values = {
            nm <- sample(c("s", "rho", "start"), 1)
            m <- if (is.null(args[[nm]])) diag(K) else args[[nm]]
            if (length(m) > 0) {
                i <- sample.int(length(m), sample.int(length(m), 1))
                m[i] <- sample(fz_special_doubles, length(i), replace = TRUE)
            }
            args[[nm]] <- m
        },
        shape = {
            nm <- sample(c("s", "rho", "start"), 1)
            m <- if (is.null(args[[nm]])) diag(K) else args[[nm]]
            dd <- dim(m)
            j <- sample.int(2, 1)
            dd[j] <- max(0L, dd[j] + sample(c(-1L, 1L), 1))
            args[nm] <- list(switch(sample.int(4, 1),
                                    matrix(stats::rnorm(prod(dd)), dd[1], dd[2]),
                                    as.vector(m),
                                    { storage.mode(m) <- sample(c("integer", "logical"), 1); m },
                                    m + 0i))
        },
        s = {
            # not positive semi-definite, asymmetric, a zero variance
            args$s <- switch(sample.int(4, 1), -s, s + upper.tri(s) * 5,
                             if (K > 0) replace(s, 1, 0) else s,
                             s - diag(diag(s) * 2, K) + diag(1e-3, K))
        },
        rho = {
            args$rho <- switch(sample.int(5, 1), -rho, rho * Inf, rho + upper.tri(rho),
                               rho * 1e300, replace(rho, seq_len(K * K) %% 2 == 0, NaN))
        },
        start = {
            # not positive definite, asymmetric (its upper triangle is not
            # read), singular, far off in scale
            args["start"] <- list(switch(sample.int(5, 1), -diag(K),
                                         diag(K) + upper.tri(diag(K)) * 1e3, matrix(1, K, K),
                                         diag(1e-300, K), diag(1e300, K)))
        },
        tol = {
            args["tol"] <- list(sample(list(0, -1, NaN, Inf, 1e300, 5e-324, "a", NA, c(1e-8, 1),
                                            NULL), 1)[[1]])
        },
        maxit = {
            # a huge bound with a good tolerance: the fit converges first
            args["maxit"] <- list(sample(list(0L, -1L, NA_integer_, 2.5, .Machine$integer.max, 1e10,
                                              "a", TRUE), 1)[[1]])
        })
    args
}

# What a precision fit's result must be: its form, and where it converged,
# the optimality conditions (precision.h) met to tol by the omega and w it
# returned.
fz_precision_problem <- function(args, res) {
    expected <- c("omega", "w", "log_det", "objective", "iterations", "stop")
    if (!is.list(res) || !identical(names(res), expected)) {
        return("result is not the precision fit's list")
    }
    K <- nrow(args$s)
    for (nm in c("omega", "w")) {
        v <- res[[nm]]
        if (typeof(v) != "double" || !identical(names(attributes(v)), "dim") ||
            !identical(dim(v), as.integer(c(K, K)))) {
            return(paste(nm, "is not a double K x K matrix"))
        }
    }
    for (nm in c("log_det", "objective")) {
        if (typeof(res[[nm]]) != "double" || length(res[[nm]]) != 1L) {
            return(paste(nm, "is not one number"))
        }
    }
    if (!is.integer(res$iterations) || length(res$iterations) != 1L ||
        !(res$iterations >= 0L && res$iterations <= max(args$maxit, 0))) {
        return("iterations outside 0..maxit")
    }
    if (!(is.character(res$stop) && length(res$stop) == 1L &&
          res$stop %in% c("converged", "maxit", "no solution"))) {
        return("stop is not one of the fit's verdicts")
    }
    if (res$stop == "no solution") {
        if (!fz_all(is.na(c(res$omega, res$w, res$log_det, res$objective)))) {
            return("an answer beside 'no solution'")
        }
        return(NULL)
    }
    if (!identical(res$omega, t(res$omega)) || !identical(res$w, t(res$w))) {
        return("omega or w not exactly symmetric")
    }
    s <- if (is.complex(args$s)) Re(args$s) else as.double(args$s)
    rho <- if (is.complex(args$rho)) Re(args$rho) else as.double(args$rho)
    dim(s) <- dim(rho) <- c(K, K)
    tol <- as.double(args$tol)
    d <- diag(s)
    if (res$stop == "converged" && K > 0 && all(is.finite(s)) && all(d > 1e-150 & d < 1e150) &&
        !anyNA(rho) && tol >= 0 && tol < 1) {
        scale <- outer(sqrt(d), sqrt(d))
        g <- (res$w - s) / scale
        r <- rho / scale
        om <- res$omega
        v <- ifelse(om > 0, abs(g - r), ifelse(om < 0, abs(g + r), pmax(abs(g) - r, 0)))
        diag(v) <- abs(diag(g))
        # the conditions are met in the scaled units; the return to the
        # caller's rounds them
        if (!fz_all(v <= tol + 1e-10)) {
            return(sprintf("converged, but conditions violated by %.3g", max(v)))
        }
    }
    NULL
}

fz_precision_call <- function() {
    args <- fz_precision_args()
    problem <- fz_fit_call("R_precision_fit", args, fz_precision_error_patterns,
                           excused = function(msg) {
                               msg == "the precision fit lost positive definiteness" &&
                                   !fz_precision_contract(args)
                           },
                           check = function(res) fz_precision_problem(args, res))
    list(args = args, problem = problem)
}

# ---- The public fitting functions ---------------------------------------------
#
# qm_mvreg() (matrix and formula), qm_cv_mvreg() and predict() on small
# random problems: responses of mixed sizes, weights with zeros, NA in the
# data, sparse designs, given or estimated Omega, given lambda. A call must
# raise an error from the user's own call that names no argument the user
# did not give, or return a result that holds only finite numbers (unless
# it warned) and whose predictions have as many rows as their new data,
# NA exactly in the rows whose new data have NA (as lm's predict()).

# The public functions' arguments: an error that names one of them (in
# quotes) where the user did not give it blames the wrong thing.
fz_public_arguments <- c("x", "y", "omega", "lambda", "nlambda", "lambda_min_ratio",
                         "penalty_factor", "alpha", "weights", "intercept", "standardize",
                         "standardize_response", "lambda_omega", "omega_maxit", "thresh", "maxit",
                         "engine", "mode", "nfolds", "foldid", "type_measure", "newx", "s", "data")

# Errors that are never the user's: R's own from deep inside, or the
# engine's about its internal arguments.
fz_public_internal_errors <- c(
    "^'(tol|nscale|scale|r|s|q|start|ridge|penalty|cache|on_level|control|min_levels|early|devmax|fdev|null_loss|report_interval)' must",  # nolint: line_length_linter.
    "NA/NaN/Inf in foreign function call", "subscript out of bounds", "dim\\(X\\) must",
    "missing value where TRUE/FALSE", "argument of length 0", "non-conformable",
    "Unexpected result", "replacement has", "invalid 'times'", "must be positive definite")

# A small problem of the public functions' arguments.
fz_public_draw <- function() {
    n <- sample(4:40, 1)
    p <- sample(1:12, 1)
    K <- sample(1:4, 1, prob = c(0.3, 0.3, 0.2, 0.2))
    x <- matrix(stats::rnorm(n * p), n, p) * rep(10^stats::runif(p, -2, 2), each = n)
    if (stats::runif(1) < 0.1) x[, sample.int(p, 1)] <- stats::rnorm(1)  # a constant column
    B <- matrix(stats::rnorm(p * K) * (stats::runif(p * K) < 0.4), p, K)
    y <- x %*% B + matrix(stats::rnorm(n * K), n, K)
    known <- K > 1L && stats::runif(1) < 0.4
    # the responses' sizes: alike, or mixed up to the documented 1e-150..1e150
    spread <- if (stats::runif(1) < 0.4) 140 else 3
    y <- y * rep(10^stats::runif(K, -spread, spread), each = n)
    args <- list(x = x, y = if (K == 1L && stats::runif(1) < 0.5) drop(y) else y,
                 nlambda = sample(1:8, 1))
    if (stats::runif(1) < 0.3) {
        args$weights <- stats::runif(n) * (stats::runif(n) < 0.8)
    }
    if (stats::runif(1) < 0.3) args$penalty_factor <- stats::runif(p) * (stats::runif(p) < 0.8)
    if (stats::runif(1) < 0.2) args$alpha <- stats::runif(1)
    for (flag in c("intercept", "standardize", "standardize_response")) {
        if (stats::runif(1) < 0.2) args[[flag]] <- FALSE
    }
    if (known) {
        A <- matrix(stats::rnorm(K * K), K, K)
        args$omega <- (crossprod(A) + diag(K)) * 10^stats::runif(1, -5, 5)
    }
    if (K > 1L && is.null(args$omega) && stats::runif(1) < 0.3) {
        args$lambda_omega <- 10^stats::runif(1, -3, 0)
    }
    if (stats::runif(1) < 0.2) {
        args$lambda <- sort(10^stats::runif(sample(1:4, 1), -4, 1), decreasing = TRUE)
    }
    if (stats::runif(1) < 0.1) args$engine <- "exact"
    if (stats::runif(1) < 0.2) args$mode <- sample(c("covariance", "residual"), 1)
    if (stats::runif(1) < 0.05) {
        # an NA or an infinity in the data
        which <- sample(c("x", "y"), 1)
        args[[which]][sample.int(length(args[[which]]), 1)] <- sample(c(NA, Inf, NaN), 1)
    }
    args
}

# The numbers of a result that must be finite: every double in it (its
# sparse coefficients' values included) but the CV's lambda_omega grid,
# whose Inf names the uncoupled member.
fz_public_numbers <- function(res) {
    if (isS4(res)) return(if (methods::.hasSlot(res, "x")) res@x)
    if (is.list(res)) {
        res[c("lambda_omega", "lambda_omega_min", "call")] <- NULL
        return(unlist(lapply(res, fz_public_numbers), use.names = FALSE))
    }
    if (is.double(res)) res
}

# The outcome of one call, expr: list(value =) or list(error =) when it
# behaved, else a string that says what went wrong. `given` are the names
# of the arguments the user gave; `rows` the rows the result must have
# (predictions), or NULL; `na_rows` those of them that must be NA
# throughout.
fz_public_outcome <- function(expr, given, rows = NULL, na_rows = integer()) {
    warned <- FALSE
    res <- tryCatch(withCallingHandlers(expr, warning = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
    }), error = function(e) e)
    if (inherits(res, "error")) {
        msg <- conditionMessage(res)
        call <- conditionCall(res)
        fun <- if (is.call(call)) as.character(call[[1L]])[1L] else ""
        if (!(fun %in% c("qm_mvreg", "qm_cv_mvreg", "predict", "predict.qm_mvreg",
                         "predict.qm_cv_mvreg"))) {
            return(sprintf("error from %s, not the user's call: %s",
                           if (nzchar(fun)) fun else "no call", msg))
        }
        if (any(vapply(fz_public_internal_errors, grepl, TRUE, x = msg))) {
            return(paste("internal error:", msg))
        }
        named <- regmatches(msg, regexpr("^'[a-z_]+'", msg))
        if (length(named) && gsub("'", "", named) %in% setdiff(fz_public_arguments, given)) {
            return(paste("error blames an argument not given:", msg))
        }
        return(list(error = msg))
    }
    if (!is.null(rows)) {
        if (!identical(dim(res)[1L], as.integer(rows))) {
            return(sprintf("%d rows of predictions for %d rows of new data", dim(res)[1L], rows))
        }
        by_row <- matrix(res, rows)
        if (!all(is.na(by_row[na_rows, ]))) {
            return("a row of new data with NA predicted as a number")
        }
        res <- by_row[setdiff(seq_len(rows), na_rows), ]
    }
    if (!warned && !all(is.finite(fz_public_numbers(res)))) {
        return("non-finite numbers without a warning")
    }
    list(value = res)
}

fz_public_call <- function() {
    args <- fz_public_draw()
    what <- sample(c("matrix", "formula", "cv"), 1, prob = c(0.55, 0.25, 0.2))
    given <- names(args)
    n <- nrow(args$x)
    if (what == "cv") {
        args$nfolds <- 3L
        args$nlambda <- min(args$nlambda, 4L)
        if (is.null(args$omega) && NCOL(args$y) > 1L) {
            args$lambda_omega <- if (stats::runif(1) < 0.5) {
                c(Inf, 0.1)
            } else {
                10^stats::runif(1, -2, 0)
            }
        }
        if (n < 9L) args$nfolds <- NULL
        given <- c(names(args), "nfolds")
        fit <- fz_public_outcome(do.call(qm_cv_mvreg, args, quote = TRUE), given)
    } else if (what == "formula") {
        df <- as.data.frame(args$x)
        df$Y <- as.matrix(args$y)
        fargs <- args[setdiff(names(args), c("x", "y"))]
        fit <- fz_public_outcome(do.call(qm_mvreg, c(list(Y ~ ., data = df), fargs), quote = TRUE),
                                 c("x", "y", given))
    } else {
        if (stats::runif(1) < 0.15) args$x <- Matrix::Matrix(args$x, sparse = TRUE)
        fit <- fz_public_outcome(do.call(qm_mvreg, args, quote = TRUE), given)
    }
    if (!is.list(fit) || is.null(fit$value)) {
        return(list(args = args, problem = if (!is.list(fit)) fit))
    }
    object <- fit$value
    m <- sample(1:5, 1)
    newx <- matrix(stats::rnorm(m * ncol(args$x)), m, ncol(args$x))
    if (what == "formula") {
        newx <- as.data.frame(newx)
        # rows with NA in new data for a formula fit's predict
        if (stats::runif(1) < 0.3) newx[1L, 1L] <- NA
    }
    s <- if (what == "cv") sample(c("lambda_1se", "lambda_min"), 1)
         else if (stats::runif(1) < 0.5) NULL else 10^stats::runif(sample(1:3, 1), -5, 1)
    pred <- fz_public_outcome(stats::predict(object, newx, s = s), c("newx", if (!is.null(s)) "s"),
                              rows = m, na_rows = which(rowSums(is.na(newx)) > 0))
    list(args = args, problem = if (!is.list(pred)) pred)
}

# ---- The run ------------------------------------------------------------------

# Runs `calls` calls from `seed`, spread evenly over the operations' .Call
# entry points, the solver, the path engine, the joint fit and the precision
# step, and a share `public` of them over the public fitting functions
# (public = 1: those alone). The two fits draw from a random stream of
# their own, seeded from `seed`, and so do the public functions, so that the
# other calls of a seed are the ones they were before these joined (as many
# of them as their share of `calls` leaves).
# Returns the calls that misbehaved (each with its index, entry point and
# arguments, so it can be replayed) and counts.
fuzz_run <- function(seed, calls, log = function(...) NULL, public = 0) {
    old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
    on.exit(if (is.null(old_seed)) rm(".Random.seed", envir = globalenv())
            else assign(".Random.seed", old_seed, globalenv()))
    reseed <- function(s) {
        set.seed(s, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
    }
    reseed(seed)
    reseed(sample.int(.Machine$integer.max, 1))
    fit_stream <- get(".Random.seed", globalenv())
    reseed(seed + 1L)
    reseed(sample.int(.Machine$integer.max, 1))
    public_stream <- get(".Random.seed", globalenv())
    reseed(seed)
    old_opt <- options(CBoundsCheck = TRUE)
    on.exit(options(old_opt), add = TRUE)
    targets <- c(names(fz_entry_points), "blasso", "R_engine_path", "R_column_moments")
    fits <- list(R_engine_joint = fz_joint_call, R_precision_fit = fz_precision_call)
    share <- length(fits) / (length(targets) + length(fits))
    failures <- list()
    all_targets <- c(targets, names(fits), if (public > 0) "public")
    if (public >= 1) all_targets <- "public"
    counts <- stats::setNames(integer(length(all_targets)), all_targets)
    for (k in seq_len(calls)) {
        # the public functions' stream, then the fits' decide whether this
        # call is one of theirs
        call_stream <- get(".Random.seed", globalenv())
        name <- NULL
        if (public > 0) {
            assign(".Random.seed", public_stream, globalenv())
            if (public >= 1 || stats::runif(1) < public) {
                name <- "public"
                out <- fz_public_call()
            }
            public_stream <- get(".Random.seed", globalenv())
        }
        if (is.null(name)) {
            assign(".Random.seed", fit_stream, globalenv())
            if (stats::runif(1) < share) {
                name <- names(fits)[sample.int(length(fits), 1)]
                out <- fits[[name]]()
            }
            fit_stream <- get(".Random.seed", globalenv())
        }
        assign(".Random.seed", call_stream, globalenv())
        if (is.null(name)) {
            name <- targets[sample.int(length(targets), 1)]
            warn <- if (stats::runif(1) < 0.02) 2 else 0
            out <- if (name == "blasso") fz_blasso_call()
                   else if (name == "R_engine_path") fz_engine_call()
                   else if (name == "R_column_moments") fz_moments_call()
                   else fz_one_call(name, warn)
        }
        counts[name] <- counts[name] + 1L
        if (!is.null(out$problem)) {
            failures[[length(failures) + 1]] <- list(call = k, name = name, problem = out$problem,
                                                      args = out$args)
            log(sprintf("call %d: %s: %s", k, name, out$problem))
        }
        if (k %% 10000 == 0) log(sprintf("%d calls, %d failures", k, length(failures)))
    }
    list(seed = seed, calls = calls, failures = failures, counts = counts)
}
