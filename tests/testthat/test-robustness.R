# Faults found by the fuzz test, each pinned by the smallest call that showed it.

test_that("an empty depth gives zeros at every order, also where Eigen blocks", {
    # Eigen's rank update divides by its depth: order 48 and up crashed R
    # with SIGFPE before the kernels skipped an update of depth 0.
    for (n in c(1L, 47L, 48L, 60L, 200L)) {
        zeros <- matrix(0, n, n)
        expect_identical(.Call("R_txx", matrix(0, 0, n), PACKAGE = "Quillmere"), list(tXX = zeros))
        expect_identical(.Call("R_xtx", matrix(0, n, 0), PACKAGE = "Quillmere"), list(XtX = zeros))
        # the general products take the same blocking path
        expect_identical(.Call("R_xy", matrix(1, n, 0), matrix(1, 0, n), PACKAGE = "Quillmere"),
                         list(XY = zeros))
        expect_identical(.Call("R_txy", matrix(1, 0, n), matrix(1, 0, n), PACKAGE = "Quillmere"),
                         list(tXY = zeros))
        expect_identical(.Call("R_xty", matrix(1, n, 0), matrix(1, n, 0), PACKAGE = "Quillmere"),
                         list(XtY = zeros))
        expect_identical(.Call("R_xyz", matrix(1, n, n), matrix(1, n, 0), matrix(1, 0, n),
                               PACKAGE = "Quillmere"), list(XYZ = zeros))
    }
})
