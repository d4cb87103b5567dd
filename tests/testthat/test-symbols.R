# The wide builds (AVX2 + FMA, AVX-512) of the kernels, the engine and the
# precision step must share no inline or template code with the rest of the
# library: if the linker merged a wide copy of, say, a std:: template into
# the baseline's callers, a CPU without the instructions would die on an
# illegal instruction. So every weak or global symbol that a wide kernel
# object defines must lie in its own namespaces: quillmere::avx2 (the kernels
# and their table, the only entry point), quillmere::engine::avx2 and
# quillmere::precision::avx2 (the fits and their table), the same with
# avx512, or the renamed Eigens. The engine's objects also emit the standard
# library's containers that they use: baseline code, as the disassembly
# proves.
#
# Only the kernels' own code is compiled for AVX2 + FMA: the standard
# library's headers are read before the wide region opens, so whatever
# standard-library code or static initialiser a wide object carries is
# baseline code, which the linker may share with the rest of the library
# and which runs when the library is loaded, on any CPU. The disassembly
# proves it.
#
# This reads the objects of a source build (src/*_avx2.o and src/*_avx512.o
# after `make install`); it is skipped where they are absent, as in an
# installed package or R CMD check. The last tests check which build a
# process runs, and that every build the CPU runs fits alike.

wide_objects <- function() {
    src <- test_path("..", "..", "src")
    Sys.glob(file.path(src, c("*_avx2.o", "*_avx512.o")))
}

# Defined symbols with external linkage: global (upper-case type letters) and
# the weak and unique ones (v, w, u).
exported_symbols <- function(object) {
    out <- system2("nm", c("-P", "--defined-only", shQuote(object)), stdout = TRUE)
    fields <- strsplit(trimws(out), " +")
    name <- vapply(fields, `[`, "", 1)
    type <- vapply(fields, `[`, "", 2)
    name[grepl("^[A-Z]$", type) | type %in% c("u", "v", "w")]
}

# Itanium-mangled names whose outermost scope is a wide build's namespace
# (quillmere::avx2, quillmere::engine::avx2, quillmere::precision::avx2, the
# same with avx512) or a renamed Eigen: functions and objects (_ZN,
# _ZNK...), static locals of their functions (_ZZN...), guard variables
# (_ZGV...) and vtables / typeinfo (_ZT[VIS]...).
own_namespace <- paste0("^_Z(GV|T[VIS])?Z?N[KVR]*(9quillmere(6engine|9precision)?(4avx2|6avx512)",
                        "|20quillmere_avx2_Eigen|22quillmere_avx512_Eigen)")

# The standard library's symbols (std::, mangled St), which the engine's
# objects emit for the containers they use.
standard_library <- "^_Z(N[KVR]*)?St"

# The one symbol every C++ object with exception tables carries: a data word
# holding the address of the C++ runtime's personality routine. It holds no
# code and is the same in every object, so merging it is harmless.
runtime_data <- "DW.ref.__gxx_personality_v0"

outside_own_namespace <- function(symbols) {
    symbols[!grepl(own_namespace, symbols) & symbols != runtime_data]
}

test_that("the symbol filter accepts the wide namespaces and nothing else", {
    expect_length(outside_own_namespace(c(
        "_ZN9quillmere4avx25tableE",
        "_ZN9quillmere4avx22xyENS_8ConstMatES1_Pd",
        "_ZN9quillmere6avx5125tableE",
        "_ZN9quillmere6engine4avx24fitsE",
        "_ZN9quillmere9precision6avx5123fitERKNS0_7ProblemEPdS5_bRNS_6engine7MonitorEPKd",
        "_ZNK22quillmere_avx512_Eigen6MatrixIdLin1ELin1ELi0ELin1ELin1EE4colsEv",
        "_ZNK20quillmere_avx2_Eigen6MatrixIdLin1ELin1ELi0ELin1ELin1EE4colsEv",
        "_ZGVZN20quillmere_avx2_Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_E12m_cacheSizes",  # nolint: line_length_linter.
        "_ZZN20quillmere_avx2_Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_E12m_cacheSizes",  # nolint: line_length_linter.
        runtime_data)), 0)
    leaks <- c("_ZSt4swapIdEvRT_S1_",                                 # std::swap<double>
               "_ZN5Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_",  # baseline Eigen
               "_ZN9quillmere4base5tableE",                            # the baseline table
               "_ZN9quillmere6engine4base4fitsE",                      # the baseline fits
               "_ZN9quillmere6engine9fit_pathERKNS0_7ProblemEPNS0_9GramCacheERNS0_7MonitorERKNS0_6OutputE",  # nolint: line_length_linter.
               "_ZNSt6vectorIdSaIdEED2Ev",                             # std::vector<double> dtor
               "sqrt")
    expect_equal(outside_own_namespace(leaks), leaks)
    expect_identical(grepl(standard_library, c("_ZSt4swapIdEvRT_S1_", "_ZNSt6vectorIdSaIdEED2Ev",
                                               "_ZNKSt6vectorIdSaIdEE4sizeEv",
                                               "_ZN9quillmere4base5tableE")),
                     c(TRUE, TRUE, TRUE, FALSE))
})

test_that("the wide kernel objects define no symbol outside their own namespaces", {
    objects <- wide_objects()
    skip_if(length(objects) == 0,
            "no AVX2 kernel objects in src/ (not a source build, or not x86-64)")
    skip_if(!nzchar(Sys.which("nm")), "nm is not installed")

    for (object in objects) {
        symbols <- outside_own_namespace(exported_symbols(object))
        expect_gt(length(exported_symbols(object)), 0)
        if (grepl("^(engine|joint|precision)_", basename(object))) {
            symbols <- grep(standard_library, symbols, value = TRUE, invert = TRUE)
        }
        expect_identical(symbols, character(0), label = basename(object))
    }
    table <- unlist(lapply(objects, exported_symbols))
    expect_true(all(c("_ZN9quillmere4avx25tableE", "_ZN9quillmere6avx5125tableE",
                      "_ZN9quillmere6engine4avx24fitsE",
                      "_ZN9quillmere6engine6avx5124fitsE") %in% table))
})

# Functions of an objdump -d listing that contain an instruction of the VEX
# encoding (AVX, AVX2, FMA: vmovupd, vfmadd231pd, vzeroupper, ...), which no
# baseline x86-64 code has.
vex_functions <- function(listing) {
    head <- regmatches(listing, regexec("^[0-9a-f]+ <(.*)>:$", listing))
    name <- vapply(head, function(m) if (length(m)) m[2] else NA_character_, "")
    starts <- which(!is.na(name))
    at <- findInterval(seq_along(listing), starts)
    owner <- ifelse(at > 0, name[starts[pmax(at, 1L)]], NA_character_)
    vex <- grepl("^\\s+[0-9a-f]+:\\s+v[a-z0-9]+\\s", listing)
    unique(owner[vex])
}

wide_code_outside_kernels <- function(object) {
    listing <- system2("objdump", c("-d", "--no-show-raw-insn", shQuote(object)), stdout = TRUE)
    found <- vex_functions(listing)
    # the kernels' own namespaces, and their local helpers and clones
    found[!grepl(own_namespace, found)]
}

test_that("the VEX filter finds wide instructions and only those", {
    listing <- c(
        "0000000000000000 <_ZSt4swapIdEvRT_S1_>:",
        "   0:\tmovsd  (%rdi),%xmm0",
        "   4:\tret",
        "0000000000000010 <_GLOBAL__sub_I_products.cpp>:",
        "  10:\tvmovupd (%rdi),%ymm1",
        "  14:\tvzeroupper",
        "0000000000000020 <_ZN9quillmere4avx22xyENS_8ConstMatES1_Pd>:",
        "  20:\tvfmadd231pd %ymm1,%ymm2,%ymm3")
    expect_identical(vex_functions(listing),
                     c("_GLOBAL__sub_I_products.cpp", "_ZN9quillmere4avx22xyENS_8ConstMatES1_Pd"))
})

test_that("the wide objects' code outside the kernels is baseline code", {
    objects <- wide_objects()
    skip_if(length(objects) == 0,
            "no AVX2 kernel objects in src/ (not a source build, or not x86-64)")
    skip_if(!nzchar(Sys.which("objdump")), "objdump is not installed")
    for (object in objects) {
        expect_identical(wide_code_outside_kernels(object), character(0), label = basename(object))
    }
    # and the kernels and fits themselves are wide
    for (object in grep("^(products|engine|joint|precision)_", basename(objects), value = TRUE)) {
        listing <- system2("objdump", c("-d", "--no-show-raw-insn",
                                        shQuote(file.path(dirname(objects[1]), object))),
                           stdout = TRUE)
        expect_gt(length(vex_functions(listing)), 0, label = object)
    }
})

# The headers that src/Makevars fails to list for each of its objects: for
# every object of OBJECTS (x_avx2.o is compiled from x.cpp), the headers its
# source includes with #include "...", transitively, less the prerequisites
# of its rule, variables expanded. An incremental build leaves an object
# stale after an edit of a header missing from its rule.
unlisted_headers <- function(src) {
    text <- paste(readLines(file.path(src, "Makevars")), collapse = "\n")
    lines <- strsplit(gsub("\\\\\n", " ", text), "\n")[[1]]
    lines <- lines[!grepl("^(\\s*#|\t)", lines) & nzchar(trimws(lines))]
    vars <- list()
    rules <- list()
    for (l in lines) {
        if (grepl("^[A-Za-z_][A-Za-z0-9_]*\\s*=", l)) {
            vars[[sub("\\s*=.*", "", l)]] <- sub("^[^=]*=", "", l)
        } else if (grepl(":", l)) {
            for (t in strsplit(trimws(sub(":.*", "", l)), "\\s+")[[1]]) {
                rules[[t]] <- sub("^[^:]*:", "", l)
            }
        }
    }
    words <- function(s) {
        while (grepl("$(", s, fixed = TRUE)) {
            name <- sub("^.*?\\$\\(([A-Za-z0-9_]+)\\).*$", "\\1", s, perl = TRUE)
            s <- sub(paste0("$(", name, ")"), if (is.null(vars[[name]])) "" else vars[[name]], s,
                     fixed = TRUE)
        }
        w <- strsplit(trimws(s), "\\s+")[[1]]
        w[nzchar(w)]
    }
    # a path relative to src, with "dir/.." taken out
    tidy <- function(path) {
        kept <- character(0)
        for (part in strsplit(path, "/")[[1]]) {
            if (part == ".." && length(kept) && kept[length(kept)] != "..") {
                kept <- kept[-length(kept)]
            } else if (part != ".") {
                kept <- c(kept, part)
            }
        }
        paste(kept, collapse = "/")
    }
    included <- function(file) {
        found <- character(0)
        todo <- file
        while (length(todo)) {
            f <- todo[1L]
            todo <- todo[-1L]
            quoted <- grep('^\\s*#\\s*include\\s*"', readLines(file.path(src, f)), value = TRUE)
            names <- sub('^\\s*#\\s*include\\s*"([^"]+)".*$', "\\1", quoted)
            paths <- vapply(names, function(h) tidy(file.path(dirname(f), h)), "",
                            USE.NAMES = FALSE)
            new <- setdiff(paths, found)
            found <- c(found, new)
            todo <- c(todo, new)
        }
        found
    }
    objects <- words(vars$OBJECTS)
    missing <- lapply(objects, function(o) {
        stem <- sub("(_avx2|_avx512)?\\.o$", "", o)
        source <- intersect(paste0(stem, c(".cpp", ".c")), list.files(src))
        listed <- if (is.null(rules[[o]])) character(0) else words(rules[[o]])
        setdiff(included(source[1L]), listed)
    })
    names(missing) <- objects
    Filter(length, missing)
}

test_that("the check of src/Makevars finds a header its rules leave out", {
    src <- tempfile("mk")
    dir.create(file.path(src, "sub"), recursive = TRUE)
    on.exit(unlink(src, recursive = TRUE))
    writeLines(c('#include "a.h"', "#include <vector>"), file.path(src, "a.cpp"))
    writeLines('#include "sub/b.h"', file.path(src, "a.h"))
    writeLines('#include "../c.h"', file.path(src, "sub", "b.h"))
    writeLines("", file.path(src, "c.h"))
    writeLines("", file.path(src, "b.c"))
    writeLines(c("PART = a.o", "OBJECTS = $(PART) b.o a_avx2.o", "HEADERS = a.h \\", "  sub/b.h",
                 "a.o: $(HEADERS)", "a_avx2.o: a.cpp a.h c.h", "\t$(CXX) -c a.cpp -o a_avx2.o"),
               file.path(src, "Makevars"))
    expect_identical(unlisted_headers(src), list(a.o = "c.h", a_avx2.o = "sub/b.h"))
})

test_that("every object in src/Makevars lists the headers its source includes, transitively", {
    src <- test_path("..", "..", "src")
    skip_if_not(file.exists(file.path(src, "Makevars")), "not a source tree")
    expect_identical(unlisted_headers(src), stats::setNames(list(), character(0)))
})

# The widest build this CPU runs, asked independently of the library: gcc's
# own feature test, which also requires the operating system to save the
# wide registers (0 the baseline, 1 AVX2 + FMA, 2 AVX-512 F, CD, BW, DQ and
# VL). Skips where no probe can be compiled.
cpu_widest <- function() {
    skip_if(!(R.version$arch %in% c("x86_64", "amd64")), "not an x86-64 machine")
    dir <- tempfile("cpu")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    writeLines(c(
        "void cpu_widest(int *level) {",
        "  __builtin_cpu_init();",
        "  int avx2 = __builtin_cpu_supports(\"avx2\") && __builtin_cpu_supports(\"fma\");",
        paste0("  int avx512 = __builtin_cpu_supports(\"avx512f\") && ",
               "__builtin_cpu_supports(\"avx512cd\") &&"),
        "    __builtin_cpu_supports(\"avx512bw\") && __builtin_cpu_supports(\"avx512dq\") &&",
        "    __builtin_cpu_supports(\"avx512vl\");",
        "  *level = avx2 ? (avx512 ? 2 : 1) : 0;",
        "}"), file.path(dir, "cpu.c"))
    so <- file.path(dir, paste0("cpu", .Platform$dynlib.ext))
    out <- system2(file.path(R.home("bin"), "R"),
                   c("CMD", "SHLIB", "-o", shQuote(so), shQuote(file.path(dir, "cpu.c"))),
                   stdout = TRUE, stderr = TRUE)
    skip_if_not(file.exists(so), paste("cannot compile the CPU probe:", paste(out, collapse = " ")))
    dll <- dyn.load(so)
    on.exit(dyn.unload(so), add = TRUE)
    .C(getNativeSymbolInfo("cpu_widest", dll), level = 0L)$level
}

builds <- c(base = "baseline", avx2 = "avx2+fma", avx512 = "avx512")

# Runs `code` in a new R process with QUILLMERE_KERNELS = target and returns
# what it prints. A new R process cannot load the sanitized build without
# the sanitizer runtime preloaded, which the tests keep from the programs
# they start.
in_build <- function(target, code, args = character(0)) {
    skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
    script <- tempfile("build", fileext = ".R")
    on.exit(unlink(script))
    writeLines(code, script)
    rscript <- file.path(R.home("bin"), "Rscript")
    system2(rscript, c(shQuote(script), shQuote(args)), stdout = TRUE,
            env = c(paste0("QUILLMERE_KERNELS=", target),
                    paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
}

test_that("the widest build the CPU runs is the one that runs", {
    skip_if(nzchar(Sys.getenv("QUILLMERE_KERNELS")), "a build is forced")
    expect_identical(.Call("R_kernel_isa", PACKAGE = "Quillmere"),
                     unname(builds[cpu_widest() + 1L]))
})

test_that("QUILLMERE_KERNELS forces each build the CPU runs, and the baseline for one it does not", {  # nolint: line_length_linter.
    expect_true(.Call("R_kernel_isa", PACKAGE = "Quillmere") %in% builds)
    code <- 'library(Quillmere); cat(.Call("R_kernel_isa", PACKAGE = "Quillmere"))'
    # the new processes' widest build, unforced (they run on the machine
    # itself, even where this process is emulated)
    widest <- match(in_build("", code), builds) - 1L
    expect_false(is.na(widest))
    for (level in seq_along(builds) - 1L) {
        target <- names(builds)[level + 1L]
        expect_identical(in_build(target, code),
                         unname(builds[if (level <= widest) level + 1L else 1L]),
                         label = target)
    }
    expect_identical(in_build("none-such", code), unname(builds[widest + 1L]))
})

test_that("every build fits the same paths, precision steps and products", {
    widest <- cpu_widest()
    skip_if(widest == 0, "the CPU runs only the baseline build")
    out <- tempfile("builds")
    dir.create(out)
    on.exit(unlink(out, recursive = TRUE), add = TRUE)
    # a known-Omega path in each mode, on a sparse design, the joint path,
    # its CV's choice, the precision step alone and a product; every build
    # writes its results for the comparison here
    # nolint start: single_quotes_linter.
    code <- paste0('library(Quillmere); set.seed(5); n <- 60; p <- 30; K <- 4;',
                   'x <- matrix(rnorm(n * p), n); b <- matrix(0, p, K); b[1:4, ] <- 1;',
                   'y <- x %*% b + matrix(rnorm(n * K), n) %*%',
                   '  chol(0.5^abs(outer(1:K, 1:K, "-")));',
                   'om <- solve(cov(y - x %*% b));',
                   'xs <- Matrix::rsparsematrix(n, p, 0.3);',
                   'ys <- as.matrix(xs %*% b) + matrix(rnorm(n * K), n);',
                   'path <- function(f) list(beta = lapply(coef(f), as.matrix), lambda = f$lambda,',
                   '  omega = f$omega);',
                   's <- crossprod(y - x %*% b) / n;',
                   'res <- list(',
                   '  cov = path(qm_mvreg(x, y, omega = om, mode = "covariance")),',
                   '  res = path(qm_mvreg(x, y, omega = om, mode = "residual")),',
                   '  sparse = path(qm_mvreg(xs, ys, omega = om)),',
                   '  joint = path(qm_mvreg(x, y)),',
                   '  precision = Quillmere:::precision_fit(s, 0.1 * max(abs(s)))$omega,',
                   '  product = qm_xy(x, t(x)));',
                   'saveRDS(res, commandArgs(TRUE)[1])')
    # nolint end
    fits <- list()
    for (level in seq_len(widest + 1L) - 1L) {
        target <- names(builds)[level + 1L]
        file <- file.path(out, paste0(target, ".rds"))
        in_build(target, code, file)
        expect_true(file.exists(file), label = target)
        fits[[target]] <- readRDS(file)
    }
    for (target in names(fits)[-1]) {
        for (part in names(fits$base)) {
            expect_equal(fits[[target]][[part]], fits$base[[part]],
                         tolerance = 1e-6, label = paste(target, part))
        }
    }
})
