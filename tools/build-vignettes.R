# Builds every vignette with the installed package into inst/doc (the page,
# its R code and its source), where R CMD INSTALL of the source directory
# finds and indexes them as it does those of a built tarball. make install
# runs it between two installs: the first gives the vignettes the package,
# the second (nothing recompiles) installs them.
#
#   Rscript tools/build-vignettes.R
sources <- list.files("vignettes", "\\.Rmd$", full.names = TRUE)
out <- normalizePath(file.path("inst", "doc"), mustWork = FALSE)
unlink(out, recursive = TRUE)
dir.create(out, recursive = TRUE)
# Built from their copies in inst/doc, where the tangled R code lands
# beside its source.
invisible(file.copy(sources, out))
for (source in file.path(out, basename(sources))) {
  tools::buildVignette(source, dir = out, tangle = TRUE, quiet = TRUE)
}
