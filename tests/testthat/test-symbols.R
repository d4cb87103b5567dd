# The AVX2 + FMA build of the kernels must share no inline or template code
# with the rest of the library: if the linker merged a wide copy of, say, a
# std:: template into the baseline's callers, a CPU without AVX2 would die on
# an illegal instruction. So every weak or global symbol that a wide object
# defines must lie in its own namespaces: quillmere::avx2 (the kernels and
# their table, the only entry point) or the renamed Eigen.
#
# This reads the objects of a source build (src/*_avx2.o after `make install`);
# it is skipped where they are absent, as in an installed package or R CMD check.
# The last test checks the switch that forces the baseline build.

wide_objects <- function() {
    src <- test_path("..", "..", "src")
    Sys.glob(file.path(src, "*_avx2.o"))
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

# Itanium-mangled names whose outermost scope is quillmere::avx2 or the renamed
# Eigen: functions and objects (_ZN, _ZNK...), static locals of their functions
# (_ZZN...), guard variables (_ZGV...) and vtables / typeinfo (_ZT[VIS]...).
own_namespace <- "^_Z(GV|T[VIS])?Z?N[KVR]*(9quillmere4avx2|20quillmere_avx2_Eigen)"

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
        "_ZNK20quillmere_avx2_Eigen6MatrixIdLin1ELin1ELi0ELin1ELin1EE4colsEv",
        "_ZGVZN20quillmere_avx2_Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_E12m_cacheSizes",
        "_ZZN20quillmere_avx2_Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_E12m_cacheSizes",
        runtime_data)), 0)
    leaks <- c("_ZSt4swapIdEvRT_S1_",                                 # std::swap<double>
               "_ZN5Eigen8internal20manage_caching_sizesENS_6ActionEPlS2_S2_",  # baseline Eigen
               "_ZN9quillmere4base5tableE",                            # the baseline table
               "_ZNSt6vectorIdSaIdEED2Ev",                             # std::vector<double> dtor
               "sqrt")
    expect_equal(outside_own_namespace(leaks), leaks)
})

test_that("the wide kernel objects define no symbol outside their own namespaces", {
    objects <- wide_objects()
    skip_if(length(objects) == 0, "no AVX2 kernel objects in src/ (not a source build, or not x86-64)")
    skip_if(!nzchar(Sys.which("nm")), "nm is not installed")

    for (object in objects) {
        symbols <- exported_symbols(object)
        expect_gt(length(symbols), 0)
        expect_identical(outside_own_namespace(symbols), character(0), label = basename(object))
    }
    table <- unlist(lapply(objects, exported_symbols))
    expect_true("_ZN9quillmere4avx25tableE" %in% table)
})

test_that("QUILLMERE_KERNELS=base forces the baseline build in a new process", {
    isa <- .Call("R_kernel_isa", PACKAGE = "Quillmere")
    expect_true(isa %in% c("avx2+fma", "baseline"))

    # A new R process cannot load the sanitized build without the sanitizer
    # runtime preloaded, which the tests keep from the programs they start.
    skip_if(nzchar(Sys.getenv("QUILLMERE_SANITIZE")), "sanitized build")
    rscript <- file.path(R.home("bin"), "Rscript")
    code <- 'library(Quillmere); cat(.Call("R_kernel_isa", PACKAGE = "Quillmere"))'
    forced <- system2(rscript, c("-e", shQuote(code)), stdout = TRUE,
                      env = c("QUILLMERE_KERNELS=base", paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
    expect_identical(forced, "baseline")
})
