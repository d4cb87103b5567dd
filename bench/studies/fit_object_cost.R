# The estimated-Omega fit's cost in two builds of the package at many
# responses: bench::mark of the default qm_mvreg() at (300, 100, K) (the
# data of bench/joint.R's responses section) with K separate glmnet paths
# beside it in the same mark, its median, its mem_alloc and its ratio to
# glmnet; and the R side's share, the fit's time outside the native joint
# fit (Rprof of the same fits). Each build runs in an R process of its own,
# the builds one after another (A B A B ...), so that each round sees the
# machine's load alike.
#
#   Rscript bench/studies/fit_object_cost.R LIB_A LIB_B [ROUNDS] [K,K,...]
args <- commandArgs(trailingOnly = TRUE)
libs <- args[1:2]
rounds <- if (length(args) > 2L) as.integer(args[3]) else 2L
ks <- if (length(args) > 3L) as.numeric(strsplit(args[4], ",")[[1]]) else c(50, 100, 200)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
root <- normalizePath(file.path(dirname(script), "..", ".."))
measure <- function(lib, K, root) {
  callr::r(function(K, root) {
    suppressPackageStartupMessages({
      library(Quillmere)
      library(glmnet)
    })
    source(file.path(root, "bench", "studies", "common.R"), local = TRUE)
    d <- joint_data(300, 100, K)
    fit <- qm_mvreg(d$x, d$y)
    m <- bench::mark(
      quillmere = qm_mvreg(d$x, d$y),
      glmnet = lapply(seq_len(K), function(k) glmnet(d$x, d$y[, k])),
      iterations = if (K >= 200) 3 else 5, check = FALSE, filter_gc = FALSE)
    out <- tempfile()
    Rprof(out, interval = 0.005)
    for (i in 1:2) fit <- qm_mvreg(d$x, d$y)
    Rprof(NULL)
    s <- summaryRprof(out)$by.total
    native <- s["\"engine_joint\"", "total.time"] / s["\"qm_mvreg\"", "total.time"]
    c(quillmere = as.numeric(m$median[1]), glmnet = as.numeric(m$median[2]),
      mem_mb = as.numeric(m$mem_alloc[1]) / 2^20, r_side = 1 - native, levels = length(fit$lambda))
  }, args = list(K = K, root = root), libpath = c(lib, .libPaths()))
}
rows <- NULL
for (K in ks) {
  for (r in seq_len(rounds)) {
    for (b in seq_along(libs)) {
      v <- measure(libs[b], K, root)
      rows <- rbind(rows, data.frame(K = K, build = c("A", "B")[b], round = r, t(v)))
    }
  }
}
agg <- aggregate(cbind(quillmere, glmnet, mem_mb, r_side, levels) ~ K + build, rows, median)
agg$ratio <- agg$quillmere / agg$glmnet
agg <- agg[order(agg$K, agg$build), ]
print(format(agg, digits = 3), row.names = FALSE)
