# With gctorture every allocation runs the garbage collector, so an R object
# that the frame holds unprotected (a coerced argument, a result being
# filled, the result list) is collected at once and the result goes wrong or
# R crashes.

test_that("every entry point keeps its R objects protected (gctorture)", {
    A <- matrix(c(4L, 1L, 0L, 1L, 3L, 1L, 0L, 1L, 2L), 3)  # integer: coerced
    B <- matrix(as.double(1:6), 3, 2)                     # double: in place
    L <- matrix(c(TRUE, FALSE, TRUE), 3, 3)                # logical: coerced
    a <- A + 0
    calls <- list(
        list("R_xy", list(A, B), list(XY = a %*% B)),
        list("R_txy", list(B, L), list(tXY = crossprod(B, L + 0))),
        list("R_xty", list(B, B), list(XtY = tcrossprod(B))),
        list("R_xyx", list(A, A), list(AB = a %*% a %*% a)),
        list("R_xytx", list(t(B), A), list(AB = t(B) %*% a %*% B)),
        list("R_xyz", list(A, L, B), list(XYZ = a %*% (L + 0) %*% B)),
        list("R_xytz", list(A, A, t(B)), list(XYtZ = a %*% a %*% B)),
        list("R_txyz", list(B, A, B), list(tXYZ = t(B) %*% a %*% B)),
        list("R_xPlustx", list(A), list(XPlustX = a + t(a))),
        list("R_elemwisexx", list(A), list(elemwiseXX = a * a)),
        list("R_elemwisexy", list(A, L), list(elemwiseXY = a * L)),
        list("R_txx", list(B), list(tXX = crossprod(B))),
        list("R_xtx", list(B), list(XtX = tcrossprod(B))),
        list("R_eigen_decom", list(A), NULL),
        list("R_eigen_decom2", list(A), NULL),
        list("R_matrix_inverse", list(A), list(Ainv = solve(a))),
        # failures, after an argument was coerced
        list("R_xy", list(A, 1:3), "Not a matrix."),
        list("R_xy", list(A, matrix("a", 3, 3)),
             "Not compatible with requested type: [type=character; target=double]."),
        list("R_xy", list(L, B[1:2, ]), "non-conformable arguments")
    )
    run_all <- function() {
        lapply(calls, function(cl) {
            tryCatch(do.call(.Call, c(cl[[1]], cl[[2]], PACKAGE = "Quillmere")),
                     error = function(e) conditionMessage(e))
        })
    }
    results <- local({
        gctorture(TRUE)
        on.exit(gctorture(FALSE))
        run_all()
    })
    for (i in seq_along(calls)) {
        want <- calls[[i]][[3]]
        got <- results[[i]]
        label <- calls[[i]][[1]]
        if (is.character(want)) {
            expect_identical(got, want, label = label)
        } else if (!is.null(want)) {
            expect_equal(got, lapply(want, unname), tolerance = 1e-12, label = label)
        }
    }
    ev <- eigen(a)$values
    expect_equal(sort(Re(results[[14]]$L)), sort(ev), tolerance = 1e-12)
    expect_equal(results[[15]]$values, sort(eigen(a, symmetric = TRUE)$values), tolerance = 1e-12)
    expect_equal(abs(crossprod(results[[15]]$vectors)), diag(3), tolerance = 1e-12)
})

test_that("the path engine keeps its R objects protected (gctorture)", {
    x <- matrix(c(2L, -1L, 0L, 1L, 3L, -2L, 1L, 0L, 1L, -1L, 2L, 1L), 4)  # integer: coerced
    y <- cbind(x[, 1] + c(1, -1, 0.5, 0), x[, 2] - c(0, 1, -1, 0.5))
    seen <- list()
    on_level <- function(l, info) seen[[l]] <<- info  # a function R calls back
    call_engine <- function(mode, cache = NULL) {
        a <- path_call_args(x, crossprod(x, y) + 0, diag(2), matrix(1, 3, 2), c(2, 0.5), 4,
                            y = if (mode == 1L) y, mode = mode, cache = cache, on_level = on_level)
        .Call("R_engine_path", a$data, a$problem, a$control, PACKAGE = "Quillmere")
    }
    plain <- list(call_engine(0L))
    plain_seen <- seen  # what the last tortured call, in the same mode, must report
    plain[[2]] <- call_engine(1L)
    tortured <- local({
        gctorture(TRUE)
        on.exit(gctorture(FALSE))
        list(call_engine(0L), call_engine(1L), call_engine(0L, plain[[1]]$cache))
    })
    for (i in 1:3) {
        want <- plain[[if (i == 2) 2 else 1]]
        got <- tortured[[i]]
        keep <- setdiff(names(want), "cache")
        expect_equal(got[keep], want[keep], tolerance = 1e-12)
    }
    # the reports of the last call of each run: the two modes' fits agree to
    # rounding
    expect_equal(seen, plain_seen, tolerance = 1e-12)
    expect_identical(typeof(tortured[[1]]$cache), "externalptr")
})

test_that("a sparse design's intake and column moments keep their R objects protected (gctorture)", {  # nolint: line_length_linter.
    x <- cbind(c(1, 0, 0, 2), c(0, 3, 0, -1), c(0, 0, 0, 0))
    # x in compressed columns, as a "dgCMatrix" holds it
    design <- list(p = c(0L, 2L, 4L, 4L), i = c(0L, 3L, 1L, 3L), x = c(1, 2, 3, -1),
                   dim = c(4L, 3L), begin = NULL, end = NULL, center = colMeans(x), u = NULL)
    y <- matrix(c(1, -2, 0.5, 0.5))
    call_engine <- function(mode) {
        a <- path_call_args(design, crossprod(sweep(x, 2, colMeans(x)), y), diag(1),
                            matrix(1, 3, 1), c(1, 0.1), 4, y = y, mode = mode)
        .Call("R_engine_path", a$data, a$problem, a$control, PACKAGE = "Quillmere")
    }
    moments <- function() .Call("R_column_moments", design, NULL, PACKAGE = "Quillmere")
    plain <- list(call_engine(0L), call_engine(1L), moments())
    tortured <- local({
        gctorture(TRUE)
        on.exit(gctorture(FALSE))
        list(call_engine(0L), call_engine(1L), moments())
    })
    for (i in 1:2) {
      expect_equal(tortured[[i]][c("beta", "fit")], plain[[i]][c("beta", "fit")],
                   tolerance = 1e-12)
    }
    expect_identical(tortured[[3]], plain[[3]])
    expect_identical(plain[[3]]$constant, c(FALSE, FALSE, TRUE))
})
