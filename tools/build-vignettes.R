# Builds every vignette with the installed package and installs it into
# that package, indexed, as R CMD INSTALL does with the vignettes of a built
# tarball; an install from the source directory has none to install.
#
#   Rscript tools/build-vignettes.R LIBRARY/Quillmere
package_dir <- normalizePath(commandArgs(trailingOnly = TRUE)[[1L]])
doc <- file.path(package_dir, "doc")
dir.create(doc, showWarnings = FALSE)
sources <- list.files("vignettes", "\\.Rmd$", full.names = TRUE)
# Built from their copies in doc, where the page and the tangled R code land
# beside their source.
invisible(file.copy(sources, doc, overwrite = TRUE))
for (source in file.path(doc, basename(sources))) {
  tools::buildVignette(source, dir = doc, tangle = TRUE, quiet = TRUE)
}
# The index that vignette() reads (Meta/vignette.rds), written by the step
# of R CMD INSTALL that installs built vignettes.
tools:::.install_package_vignettes2(".", package_dir)
