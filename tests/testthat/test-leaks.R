# A failing call must free all it allocated and release every protection:
# 10,000 failures leave resident memory and R's heap where they were.

test_that("failing calls free their memory and release their protections", {
    skip_if_not(file.exists("/proc/self/status"), "resident memory is read from /proc (Linux)")
    skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "ASan keeps freed memory in quarantine")
    skip_if(nzchar(Sys.getenv("QUILLMERE_VALGRIND")),
            "resident memory means nothing under valgrind")
    rss_kb <- function() {
        line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
        as.numeric(gsub("[^0-9]", "", line))
    }
    heap <- function() {
        g <- gc()
        g[, 1]  # Ncells and Vcells in use
    }
    # With memory overcommitted without limit, the too-large results would be
    # granted and filled; only test them where the kernel refuses them.
    overcommit <- if (file.exists("/proc/sys/vm/overcommit_memory")) {
        readLines("/proc/sys/vm/overcommit_memory")
    } else {
        "0"
    }
    chr <- matrix("a", 3, 3)
    imat <- matrix(1L, 40, 30)  # coerced, then refused: the copy must be released
    ivec <- 1:50
    tall <- matrix(0L, 1e5, 1)  # coerced too
    wide <- matrix(0, 1, 1e6)
    ex <- matrix(stats::rnorm(60 * 20), 60, 20)
    ey <- ex[, 1:2] + matrix(stats::rnorm(120), 60, 2)
    engine_args <- function(s = diag(2), on_level = NULL) {
        unname(path_call_args(ex, crossprod(ex, ey), s, matrix(1, 20, 2), c(5, 1), 60, tol = 1e-7,
                              maxit = 100L, on_level = on_level))
    }
    wide_t <- t(wide)
    exc <- scale(ex, scale = FALSE)
    eyc <- scale(ey, scale = FALSE)
    joint_args <- unname(joint_call_args(
        exc, eyc, diag(2), c(5, 1),
        list(thresh = 1e-7, maxit = 100L, alpha = 1, omega_maxit = 100L,
             penalty = matrix(1, 20, 2)),
        on_level = function(l, info) stop("stopped at level ", l), early = TRUE))
    failing <- list(
        list("R_xy", list(chr, chr),
             "Not compatible with requested type: [type=character; target=double]."),
        list("R_txy", list(imat, ivec), "Not a matrix."),
        list("R_xyz", list(imat, imat, imat), "non-conformable arguments"),
        list("R_elemwisexy", list(imat, t(imat)), "non-conformable arrays"),
        list("R_eigen_decom2", list(imat), "non-square matrix in 'eigen'"),
        list("R_matrix_inverse", list(imat), "'a' (40 x 30) must be square"),
        # the path engine, refused after its results are allocated, and
        # stopped by an error in its callback after a level's work
        list("R_engine_path", engine_args(s = -diag(2)), "'omega' must be positive definite"),
        list("R_engine_path",
             engine_args(on_level = function(l, info) stop("stopped at level ", l)),
             "stopped at level 1"),
        # the precision step, refused after its results and working
        # matrices are allocated
        list("R_precision_fit", list(diag(3), diag(3), -diag(3), 1e-8, 10L),
             "the start of the precision fit must be positive definite"),
        # the joint fit, stopped by its callback after a level's alternation
        list("R_engine_joint", joint_args, "stopped at level 1")
    )
    # Results too large to allocate. R runs a full garbage collection before
    # it gives up on an allocation (50 to 100 ms), so these come once in 200
    # calls. With memory overcommitted without limit they would be granted
    # and filled: only test them where the kernel refuses them.
    too_large <- list(
        # an 800 GB result, an 8 TB cross product
        list("R_xy", list(tall, wide), "cannot allocate a result of 100000 x 1000000 (745.1 GiB)"),
        list("R_txx", list(wide), "cannot allocate a result of 1000000 x 1000000 (7.3 TiB)"),
        # an 800 GB intermediate, refused to Eigen (cheap: in every cycle)
        list("R_xyz", list(tall + 0, wide, wide_t),
             "cannot allocate an intermediate product of 100000 x 1000000 (745.1 GiB)")
    )
    if (overcommit == "1") too_large <- list()
    failing <- c(failing, too_large[3])
    run <- function(n, large) {
        messages <- character(n)
        for (i in seq_len(n)) {
            cl <- if (large && i %% 200 == 0 && length(too_large)) too_large[[(i / 200) %% 2 + 1]]
                  else failing[[(i - 1) %% length(failing) + 1]]
            messages[i] <- tryCatch({
                do.call(.Call, c(cl[[1]], cl[[2]], PACKAGE = "Quillmere"))
                "no error"
            }, error = function(e) conditionMessage(e))
        }
        messages
    }
    expected <- vapply(c(failing, too_large), `[[`, "", 3)
    # R's heap and the C allocator's grow in steps until they settle, by
    # megabytes whatever the calls do: the same calls first bring them to
    # where they stay. The same means the too-large ones too: without them in
    # the warm-up, resident memory in the full suite rose by 6 to 16 MB over
    # the measured run.
    run(10000, large = TRUE)
    heap_before <- heap()
    rss_before <- rss_kb()
    messages <- run(10000, large = TRUE)
    heap_after <- heap()
    rss_after <- rss_kb()
    expect_setequal(messages, expected)
    cat(sprintf("\nleaks: VmRSS %.0f -> %.0f kB, Ncells %.0f -> %.0f, Vcells %.0f -> %.0f\n",
                rss_before, rss_after, heap_before[1], heap_after[1], heap_before[2],
                heap_after[2]))
    # Leaking the coerced copy of imat would cost 9.6 kB in each of the 4,300
    # calls that make one, 40 MB; a token left in the protection list, one
    # cons cell a call; C++ storage not freed, resident memory.
    expect_lt(rss_after - rss_before, 16384)
    expect_lt(heap_after[1] - heap_before[1], 1000)
    expect_lt(heap_after[2] - heap_before[2], 1e5)
})
