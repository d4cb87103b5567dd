#!/bin/sh
# Installs Debian's packages for a make target, unless they are all there
# already. Runs apt-get as root, through sudo otherwise.
#
#   sh tools/setup.sh [DEB...]
#
# Without arguments: what building, testing and the demo need. A target that
# needs more names its own additions (make check: qpdf; make valgrind:
# valgrind), which are installed with the base list.
set -eu

# The base list, and the one place to add to it: every package here is both
# looked for and installed.
#   r-base-dev: R, and the compilers and binutils (nm, objdump) the build and
#     the tests use; pandoc, r-cran-knitr, r-cran-rmarkdown: the vignette;
#   the rest: the Imports, LinkingTo and Suggests, and what the tests use.
BASE_DEBS="
    r-base-dev
    r-cran-rcpp
    r-cran-rcppeigen
    r-cran-future
    r-cran-future.apply
    r-cran-progressr
    r-cran-glasso
    r-cran-testthat
    r-cran-bench
    r-cran-mass
    r-cran-matrix
    r-cran-callr
    r-cran-future.batchtools
    r-cran-knitr
    r-cran-rmarkdown
    r-cran-glmnet
    pandoc
"

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=""
# shellcheck disable=SC2086
for deb in $BASE_DEBS "$@"; do
    installed "$deb" || missing="$missing $deb"
done
if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: these Debian packages are missing and neither root nor sudo is available:" >&2
    echo "setup:$missing" >&2
    exit 1
fi

echo "setup: installing$missing"
# A new machine may have empty package lists.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
