# Benchmarks every .Call entry point of Quillmere beside its base-R
# counterpart, in the same R process, with bench::mark.
#
#   Rscript bench/run.R            the whole run (what `make bench` does):
#                                  writes bench/results.md and bench/results.png
#   Rscript bench/run.R small      the small-call comparison alone, printed
#   Rscript bench/run.R products OUT.rds [both|base]
#                                  the product sweep alone, saved to OUT.rds;
#                                  the whole run starts it in child processes for
#                                  the baseline kernel build (QUILLMERE_KERNELS=base)
#                                  and for base R on Debian's serial OpenBLAS
#
# Everything runs on one thread: the library starts none, R's reference BLAS
# is single-threaded and the OpenBLAS used for comparison is the serial build.
# Times are medians; memory is what R allocated during a call (bench's
# mem_alloc), which counts R vectors and not the kernels' own C++ heap.

suppressPackageStartupMessages({
    library(Quillmere)
    library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args) >= 1) args[[1]] else "all"

bench_dir <- if (file.exists("bench/run.R")) "bench" else "."
tmp_file <- function(name) file.path(bench_dir, paste0(name, ".tmp"))

# Entry points through their registered symbol objects: no name lookup per call.
sym <- local({
    routines <- getDLLRegisteredRoutines("Quillmere")$.Call
    function(name) routines[[name]]
})
kernel_isa <- .Call(sym("R_kernel_isa"))

# ---- Operations ------------------------------------------------------------

# kind: "product" ops get GFLOP/s; flops(n) counts the multiply-adds that the
# computation performs for n x n operands (a symmetric update computes one
# triangle only, so it counts n^2 (n + 1)). The base-R form of a two-factor
# product is crossprod / tcrossprod where a factor is transposed; three-factor
# products are written as in their definition, which on the reference BLAS is
# faster than the crossprod forms.
op <- function(entry, q_args, b, kind, flops = NULL, sizes) {
    q <- as.call(c(as.name(".Call"), list(sym(entry)), lapply(q_args, as.name)))
    list(entry = entry, base_label = paste(deparse(b), collapse = " "), q = q, b = b,
         kind = kind, flops = flops, sizes = sizes)
}
sizes_products <- c(2, 10, 50, 100, 200, 500, 1000, 2000)
sizes_elementwise <- c(2, 10, 100, 500, 1000, 2000, 4000)
sizes_eigen_general <- c(2, 10, 50, 100, 200, 500, 1000)
sizes_decomp <- c(2, 10, 50, 100, 200, 500, 1000, 2000)
two <- function(n) 2 * n^3
three <- function(n) 4 * n^3
sym_update <- function(n) n^2 * (n + 1)

ops <- list(
    op("R_xy", c("x", "y"), quote(x %*% y), "product", two, sizes_products),
    op("R_txy", c("x", "y"), quote(crossprod(x, y)), "product", two, sizes_products),
    op("R_xty", c("x", "y"), quote(tcrossprod(x, y)), "product", two, sizes_products),
    op("R_xyx", c("x", "y"), quote(x %*% y %*% x), "product", three, sizes_products),
    op("R_xytx", c("x", "y"), quote(x %*% y %*% t(x)), "product", three, sizes_products),
    op("R_xyz", c("x", "y", "z"), quote(x %*% y %*% z), "product", three, sizes_products),
    op("R_xytz", c("x", "y", "z"), quote(x %*% y %*% t(z)), "product", three, sizes_products),
    op("R_txyz", c("x", "y", "z"), quote(t(x) %*% y %*% z), "product", three, sizes_products),
    op("R_txx", "x", quote(crossprod(x)), "product", sym_update, sizes_products),
    op("R_xtx", "x", quote(tcrossprod(x)), "product", sym_update, sizes_products),
    op("R_xPlustx", "x", quote(x + t(x)), "elementwise", NULL, sizes_elementwise),
    op("R_elemwisexx", "x", quote(x * x), "elementwise", NULL, sizes_elementwise),
    op("R_elemwisexy", c("x", "y"), quote(x * y), "elementwise", NULL, sizes_elementwise),
    op("R_eigen_decom", "x", quote(eigen(x, only.values = TRUE)), "decomposition", NULL,
       sizes_eigen_general),
    op("R_eigen_decom2", "s", quote(eigen(s, symmetric = TRUE)), "decomposition", NULL, sizes_decomp),
    op("R_matrix_inverse", "x", quote(solve(x)), "decomposition", NULL, sizes_decomp)
)
# For trial runs of the script itself: QUILLMERE_BENCH_MAX_N=200 keeps the
# small sizes, QUILLMERE_BENCH_OPS=elemwise keeps the entry points matching it.
max_n <- suppressWarnings(as.numeric(Sys.getenv("QUILLMERE_BENCH_MAX_N", "Inf")))
if (!is.na(max_n)) for (i in seq_along(ops)) ops[[i]]$sizes <- ops[[i]]$sizes[ops[[i]]$sizes <= max_n]
ops <- Filter(function(o) grepl(Sys.getenv("QUILLMERE_BENCH_OPS", "."), o$entry), ops)
product_ops <- Filter(function(o) o$kind == "product", ops)

operands <- local({
    cache <- list()
    function(n) {
        key <- as.character(n)
        if (is.null(cache[[key]])) {
            set.seed(n)
            m <- function() matrix(rnorm(n * n), n, n)
            env <- new.env(parent = globalenv())
            env$x <- m()
            env$y <- m()
            env$z <- m()
            env$s <- crossprod(env$x) / n + diag(n)
            cache <<- list()  # keep one size in memory at a time
            cache[[key]] <<- env
        }
        cache[[key]]
    }
})

# Fewer iterations for long calls; many for tiny ones, whose medians need them.
iterations <- function(o, n) {
    if (n >= 2000 && o$kind != "elementwise") {
        if (identical(o$flops, three) || o$entry == "R_eigen_decom2") return(c(2, 2))
        return(c(3, 3))
    }
    if (n >= 1000) return(c(3, 10))
    if (n <= 10) return(c(2000, 20000))
    c(10, 2000)
}

# Memory is measured on one extra run of each expression; the long products
# skip it (their allocation is the result, plus the intermediate for base R's
# three-factor products), the element-wise operations always have it.
# Iterations that ran R's garbage collector are left out of the medians where
# others remain (bench warns when none do; those medians then include them).
mark <- function(exprs, it, env, memory = TRUE) {
    suppressWarnings(
        bench::mark(exprs = exprs, env = env, min_iterations = it[1], max_iterations = it[2],
                    min_time = 0.5, check = FALSE, filter_gc = TRUE, time_unit = "s",
                    memory = memory))
}

# One row per op and size; which = "q" (library), "b" (base R) or both.
sweep <- function(op_list, which = c("q", "b"), log = TRUE) {
    rows <- list()
    for (o in op_list) {
        for (n in o$sizes) {
            exprs <- list(q = o$q, b = o$b)[which]
            env <- operands(n)  # made here, not inside bench's memory profiling
            res <- mark(exprs, iterations(o, n), env,
                        memory = o$kind == "elementwise" || n < 2000)
            row <- data.frame(entry = o$entry, n = n, stringsAsFactors = FALSE)
            for (w in which) {
                i <- match(w, names(exprs))
                row[[paste0(w, "_time")]] <- as.numeric(res$median[i])
                row[[paste0(w, "_mem")]] <- as.numeric(res$mem_alloc[i])
                row[[paste0(w, "_iter")]] <- res$n_itr[i]
            }
            rows[[length(rows) + 1]] <- row
            if (log) {
                cat(sprintf("  %-17s n=%-5d %s\n", o$entry, n,
                            paste(sprintf("%s %s", which,
                                          format(as_bench_time(unlist(row[paste0(which, "_time")])))),
                                  collapse = "  ")))
            }
        }
    }
    if (length(rows) == 0) return(NULL)
    do.call(rbind, rows)
}

blas_path <- function() {
    p <- tryCatch(sessionInfo()$BLAS, error = function(e) "")
    if (is.null(p)) "" else p
}

# ---- Small calls ---------------------------------------------------------------
#
# What a call costs beyond its arithmetic, on 2 x 2 operands: the registered
# symbol, the name lookup and the R function beside base R's %*%, and beside
# a byte-compiled R function that does nothing but call %*%, the least any R
# function costs. Medians of single calls lie a few hundred nanoseconds apart
# and the machine may be shared, so the comparison runs in rounds, each one
# bench::mark of all the expressions, and the ratio to base R is taken within
# each round; quoted are the medians over the rounds.
small_call_rounds <- 7
small_calls <- function() {
    env <- new.env(parent = globalenv())
    set.seed(2)
    env$x <- matrix(rnorm(4), 2)
    env$y <- matrix(rnorm(4), 2)
    env$wrapper <- compiler::cmpfun(function(x, y) x %*% y)
    exprs <- list(
        symbol = as.call(list(as.name(".Call"), sym("R_xy"), quote(x), quote(y))),
        name = quote(.Call("R_xy", x, y, PACKAGE = "Quillmere")),
        r_function = quote(qm_xy(x, y)),
        base_wrapper = quote(wrapper(x, y)),
        base = quote(x %*% y))
    rounds <- lapply(seq_len(small_call_rounds), function(i) {
        res <- mark(exprs, c(20000, 200000), env)
        setNames(as.numeric(res$median), names(exprs))
    })
    times <- do.call(rbind, rounds)
    data.frame(call = names(exprs), median = apply(times, 2, median),
               ratio = apply(times / times[, "base"], 2, median),
               ratio_min = apply(times / times[, "base"], 2, min),
               ratio_max = apply(times / times[, "base"], 2, max),
               stringsAsFactors = FALSE, row.names = NULL)
}
small_call_labels <- c(symbol = "`.Call(<registered symbol of R_xy>, x, y)`",
                       name = "`.Call(\"R_xy\", x, y, PACKAGE = \"Quillmere\")`",
                       r_function = "`qm_xy(x, y)`",
                       base_wrapper = "`wrapper(x, y)`, a compiled `function(x, y) x %*% y`",
                       base = "`x %*% y`")
small_call_goals <- c(symbol = 1.5, r_function = 2)

if (mode == "small") {
    sc <- small_calls()
    sc$median <- format(as_bench_time(sc$median))
    print(sc, digits = 3)
    quit(status = 0)
}

# ---- Child mode: the product sweep alone -------------------------------------

if (mode == "products") {
    out <- args[[2]]
    which <- if (length(args) >= 3 && args[[3]] == "base") "b" else "q"
    cat(sprintf("child run: kernels %s, BLAS %s\n", kernel_isa, blas_path()))
    res <- sweep(product_ops, which)
    saveRDS(list(isa = kernel_isa, blas = blas_path(), results = res), out)
    quit(status = 0)
}

# ---- The whole run --------------------------------------------------------------

started <- Sys.time()

clock_ghz <- local({
    nominal <- tryCatch({
        mhz <- grep("^cpu MHz", readLines("/proc/cpuinfo"), value = TRUE)
        as.numeric(sub(".*:", "", mhz[1])) / 1000
    }, error = function(e) NA_real_, warning = function(e) NA_real_)
    measured <- tryCatch({
        dir <- tempfile("clock")
        dir.create(dir)
        file.copy(file.path(bench_dir, "clock.c"), dir)
        so <- file.path(dir, paste0("clock", .Platform$dynlib.ext))
        out <- system2(file.path(R.home("bin"), "R"),
                       c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "clock.c"))),
                       stdout = TRUE, stderr = TRUE)
        dyn.load(so)
        g <- .C("qm_bench_clock", ghz = double(1))$ghz
        dyn.unload(so)
        if (g > 0) g else NA_real_
    }, error = function(e) NA_real_)
    c(nominal = nominal, measured = measured)
})
clock <- if (is.na(clock_ghz[["measured"]])) clock_ghz[["nominal"]] else clock_ghz[["measured"]]
peak <- 16 * clock  # GFLOP/s: two 4-wide FMA units, 2 flops each, per cycle

cat(sprintf("Quillmere kernels: %s\n", kernel_isa))
cat(sprintf("base R BLAS: %s\n", blas_path()))
cat(sprintf("clock: %.3f GHz measured (dependent-add chain), %.3f GHz in /proc/cpuinfo; ",
            clock_ghz[["measured"]], clock_ghz[["nominal"]]))
cat(sprintf("one core's peak taken as 16 flops/cycle x %.3f GHz = %.1f GFLOP/s\n", clock, peak))

run_child <- function(label, env, which) {
    out <- tmp_file(paste0("products-", label))
    unlink(out)
    cat(sprintf("\n== products, %s (child process)\n", label))
    status <- system2(file.path(R.home("bin"), "Rscript"),
                      c(shQuote(file.path(bench_dir, "run.R")), "products", shQuote(out), which),
                      env = env)
    if (status != 0 || !file.exists(out)) return(NULL)
    r <- readRDS(out)
    unlink(out)
    r
}

cat("\n== every entry point beside base R\n")
invisible(sweep(list(modifyList(ops[[1]], list(sizes = c(2, 10)))), log = FALSE))  # warm-up: bench's and R's own first-call costs
main <- sweep(ops)

cat(sprintf("\n== small calls, %d rounds\n", small_call_rounds))
small <- small_calls()
for (i in seq_len(nrow(small))) {
    cat(sprintf("  %-13s %s  %.2fx base R\n", small$call[i], format(as_bench_time(small$median[i])), small$ratio[i]))
}

baseline <- NULL
openblas <- NULL
openblas_lib <- Sys.glob("/usr/lib/*/openblas-serial/libblas.so.3")
if (length(product_ops) > 0) {
    baseline <- run_child("baseline kernel build", "QUILLMERE_KERNELS=base", "q")
    if (!is.null(baseline) && baseline$isa != "baseline") baseline <- NULL

    if (length(openblas_lib) >= 1) {
        ld <- paste(file.path(R.home(), "lib"), dirname(openblas_lib[1]), sep = ":")
        openblas <- run_child("base R on OpenBLAS (serial)",
                              c(paste0("R_LD_LIBRARY_PATH=", ld), "OPENBLAS_NUM_THREADS=1"), "base")
        if (!is.null(openblas) && !grepl("openblas", openblas$blas)) openblas <- NULL
    } else {
        cat("\nOpenBLAS (serial) is not installed: no optimised-BLAS comparison\n")
    }
}

# ---- Tables ---------------------------------------------------------------------

flops_of <- function(entry, n) {
    o <- Filter(function(o) o$entry == entry, ops)[[1]]
    if (is.null(o$flops)) NA_real_ else o$flops(n)
}
main$gflops_q <- mapply(flops_of, main$entry, main$n) / main$q_time / 1e9
main$gflops_b <- mapply(flops_of, main$entry, main$n) / main$b_time / 1e9
main$speedup <- main$b_time / main$q_time

fmt_time <- function(s) format(as_bench_time(s))
fmt_mem <- function(b) ifelse(is.na(b), "-", format(as_bench_bytes(b)))
fmt_num <- function(x, d = 1) ifelse(is.na(x), "", formatC(x, format = "f", digits = d))

base_label <- setNames(vapply(ops, `[[`, "", "base_label"), vapply(ops, `[[`, "", "entry"))

md <- c("# Quillmere benchmark",
        "",
        sprintf("Written by `make bench` (bench/run.R) on %s, R %s, bench %s.",
                format(started, "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                getRversion(), packageVersion("bench")),
        "",
        sprintf("- Quillmere kernels: **%s** (`.Call(\"R_kernel_isa\")`)", kernel_isa),
        sprintf("- base R BLAS: `%s`", blas_path()),
        sprintf("- CPU: %s; clock %.3f GHz measured (%.3f GHz in /proc/cpuinfo); one core's peak = 16 flops/cycle x %.3f GHz = **%.1f GFLOP/s**",
                tryCatch(sub(".*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
                         error = function(e) "?"),
                clock_ghz[["measured"]], clock_ghz[["nominal"]], clock, peak),
        "- One thread throughout. Times are bench::mark medians over the iterations without a garbage collection (iterations run in the last column); memory is R's own allocation per call (mem_alloc; not measured, '-', for the long products at n = 2000). The machine may be shared: expect some noise.",
        "- Speed-up = base R median / Quillmere median. GFLOP/s count 2n^3 per two-factor product, 4n^3 per three-factor product and n^2(n+1) per symmetric cross product.",
        "- `.Call` goes through the registered routine objects, as a package's R code would.",
        "",
        "## Every entry point beside base R",
        "",
        "| entry point | base R | n | Quillmere | base R | speed-up | Quillmere mem | base R mem | Quillmere GFLOP/s | base R GFLOP/s | iterations |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (i in seq_len(nrow(main))) {
    r <- main[i, ]
    md <- c(md, sprintf("| `%s` | `%s` | %d | %s | %s | %s | %s | %s | %s | %s | %d / %d |",
                        r$entry, base_label[[r$entry]], r$n, fmt_time(r$q_time), fmt_time(r$b_time),
                        fmt_num(r$speedup, 2), fmt_mem(r$q_mem), fmt_mem(r$b_mem),
                        fmt_num(r$gflops_q), fmt_num(r$gflops_b), r$q_iter, r$b_iter))
}

at <- function(tab, entry, n, col) {
    if (is.null(tab)) return(NA_real_)
    v <- tab[tab$entry == entry & tab$n == n, col]
    if (length(v) == 0) NA_real_ else v[1]
}

# Goals at the largest sizes, each line saying whether it holds.
goal_rows <- character(0)
verdict <- function(ok) ifelse(is.na(ok), "n/a", ifelse(ok, "met", "**missed**"))
nbig <- 2000
md <- c(md, "", sprintf("## Products at n = %d: goals", nbig), "",
        "| entry point | Quillmere | GFLOP/s | % of peak (>= 75) | vs baseline build (>= 2x) | vs base R reference BLAS (>= 8x) | vs OpenBLAS serial (>= 0.90) |",
        "|---|---:|---:|---:|---:|---:|---:|")
for (o in product_ops) {
    e <- o$entry
    tq <- at(main, e, nbig, "q_time")
    gf <- o$flops(nbig) / tq / 1e9
    vs_base_build <- at(baseline$results, e, nbig, "q_time") / tq
    vs_ref <- at(main, e, nbig, "b_time") / tq
    vs_ob <- at(openblas$results, e, nbig, "b_time") / tq
    md <- c(md, sprintf("| `%s` | %s | %.1f | %.0f%% %s | %s %s | %s %s | %s %s |",
                        e, fmt_time(tq), gf, 100 * gf / peak, verdict(gf >= 0.75 * peak),
                        fmt_num(vs_base_build, 2), verdict(vs_base_build >= 2),
                        fmt_num(vs_ref, 2), verdict(vs_ref >= 8),
                        fmt_num(vs_ob, 2), verdict(vs_ob >= 0.9)))
}

md <- c(md, "", "## Element-wise and X + t(X) at n = 4000: goals (>= 1.5x, no more memory)", "",
        "| entry point | Quillmere | base R | speed-up | Quillmere mem | base R mem | verdict |",
        "|---|---:|---:|---:|---:|---:|---|")
for (e in c("R_xPlustx", "R_elemwisexx", "R_elemwisexy")) {
    tq <- at(main, e, 4000, "q_time"); tb <- at(main, e, 4000, "b_time")
    mq <- at(main, e, 4000, "q_mem"); mb <- at(main, e, 4000, "b_mem")
    md <- c(md, sprintf("| `%s` | %s | %s | %.2f | %s | %s | %s |", e, fmt_time(tq), fmt_time(tb),
                        tb / tq, fmt_mem(mq), fmt_mem(mb), verdict(tb / tq >= 1.5 && mq <= mb)))
}

md <- c(md, "", "## Small calls: 2 x 2 products beside base R `%*%`", "",
        sprintf("Medians over %d rounds of bench::mark; the ratio to base R is taken within each round (range over the rounds in brackets).",
                small_call_rounds),
        "",
        "| call | median | / base R | goal |",
        "|---|---:|---:|---|")
for (i in seq_len(nrow(small))) {
    r <- small[i, ]
    goal <- small_call_goals[r$call]
    md <- c(md, sprintf("| %s | %s | %.2f [%.2f-%.2f] | %s |", small_call_labels[[r$call]],
                        fmt_time(r$median), r$ratio, r$ratio_min, r$ratio_max,
                        if (is.na(goal)) "" else sprintf("<= %.1f: %s", goal, verdict(r$ratio <= goal))))
}

md <- c(md, "", "## 2 x 2 products: per-call time of every product entry point", "",
        "| entry point | Quillmere | base R | Quillmere / base R |",
        "|---|---:|---:|---:|")
for (o in product_ops) {
    tq <- at(main, o$entry, 2, "q_time")
    tb <- at(main, "R_xy", 2, "b_time")
    md <- c(md, sprintf("| `%s` | %s | %s (`x %%*%% y`) | %.2f |", o$entry, fmt_time(tq),
                        fmt_time(tb), tq / tb))
}

md <- c(md, "", "## Decompositions: ratio to base R (reported, no goal)", "",
        "| entry point | base R | n | Quillmere | base R | speed-up |",
        "|---|---|---:|---:|---:|---:|")
for (i in which(main$entry %in% c("R_eigen_decom", "R_eigen_decom2", "R_matrix_inverse") & main$n >= 100)) {
    r <- main[i, ]
    md <- c(md, sprintf("| `%s` | `%s` | %d | %s | %s | %.2f |", r$entry, base_label[[r$entry]], r$n,
                        fmt_time(r$q_time), fmt_time(r$b_time), r$speedup))
}

if (!is.null(baseline) || !is.null(openblas)) {
    md <- c(md, "", "## Product sweep in the comparison runs (child processes)", "",
            "| entry point | n | Quillmere | Quillmere, baseline build | base R, OpenBLAS serial |",
            "|---|---:|---:|---:|---:|")
    for (o in product_ops) for (n in o$sizes) {
        md <- c(md, sprintf("| `%s` | %d | %s | %s | %s |", o$entry, n, fmt_time(at(main, o$entry, n, "q_time")),
                            fmt_time(at(baseline$results, o$entry, n, "q_time")),
                            fmt_time(at(openblas$results, o$entry, n, "b_time"))))
    }
}
md <- c(md, "", sprintf("Run time: %.1f minutes.", as.numeric(difftime(Sys.time(), started, units = "mins"))))

# ---- Plot ------------------------------------------------------------------------

png(file.path(bench_dir, "results.png"), width = 1400, height = 650, res = 110)
par(mfrow = c(1, 2), mar = c(4.5, 4.5, 3, 1))
panel <- function(entry, title) {
    gf <- function(tab, col) {
        if (is.null(tab) || !any(tab$entry == entry)) return(NULL)
        t <- tab[tab$entry == entry, ]
        data.frame(n = t$n, g = mapply(flops_of, entry, t$n) / t[[col]] / 1e9)
    }
    series <- list(
        list(gf(main, "q_time"), sprintf("Quillmere (%s)", kernel_isa), "firebrick", 16, 1),
        list(gf(baseline$results, "q_time"), "Quillmere (baseline build)", "darkorange", 17, 2),
        list(gf(main, "b_time"), "base R, reference BLAS", "grey30", 15, 1),
        list(gf(openblas$results, "b_time"), "base R, OpenBLAS serial", "steelblue", 18, 2))
    series <- Filter(function(s) !is.null(s[[1]]), series)
    if (length(series) == 0) {
        plot.new()
        title(main = paste(title, "(not measured in this run)"))
        return(invisible())
    }
    ymax <- max(peak, unlist(lapply(series, function(s) s[[1]]$g)), na.rm = TRUE) * 1.05
    plot(NULL, xlim = range(sizes_products), ylim = c(0, ymax), log = "x",
         xlab = "n (n x n operands)", ylab = "GFLOP/s, one thread", main = title)
    abline(h = c(peak, 0.75 * peak), lty = c(1, 3), col = "grey60")
    text(min(sizes_products), c(peak, 0.75 * peak), c("peak", "75% of peak"), adj = c(0, -0.4),
         cex = 0.8, col = "grey40")
    for (s in series) lines(s[[1]]$n, s[[1]]$g, type = "b", col = s[[3]], pch = s[[4]], lty = s[[5]], lwd = 2)
    legend("topleft", inset = c(0, 0.1), legend = vapply(series, `[[`, "", 2),
           col = vapply(series, `[[`, "", 3), pch = vapply(series, `[[`, 0, 4),
           lty = vapply(series, `[[`, 0, 5), lwd = 2, bty = "n", cex = 0.85)
}
panel("R_xy", "X %*% Y  (R_xy)")
panel("R_txx", "crossprod(X)  (R_txx, exactly symmetric)")
invisible(dev.off())

writeLines(md, file.path(bench_dir, "results.md"))
cat(sprintf("\nwrote %s and %s\n", file.path(bench_dir, "results.md"), file.path(bench_dir, "results.png")))

# ---- The solver's benchmark, when it is there ---------------------------------------

solver_bench <- file.path(bench_dir, "solver.R")
if (file.exists(solver_bench)) {
    cat("\n== solver (bench/solver.R)\n")
    status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(solver_bench))
    if (status != 0) cat("bench/solver.R failed with status", status, "\n")
}
