#!/bin/sh
# Installs what building and testing the package needs, from Debian's
# packages, unless it is all there already. Runs apt-get as root, through
# sudo otherwise.
set -eu

DEBS="r-base-dev r-cran-rcpp r-cran-rcppeigen r-cran-testthat r-cran-bench
      r-cran-future r-cran-future.apply r-cran-progressr r-cran-glasso r-cran-mass
      r-cran-knitr r-cran-rmarkdown pandoc $*"

have_all() {
    command -v Rscript >/dev/null 2>&1 || return 1
    command -v R >/dev/null 2>&1 || return 1
    command -v pandoc >/dev/null 2>&1 || return 1
    Rscript -e 'for (p in c("Rcpp", "RcppEigen", "testthat", "bench", "future", "future.apply",
                            "progressr", "glasso", "MASS", "knitr", "rmarkdown"))
                  if (!requireNamespace(p, quietly = TRUE)) quit(status = 1)' \
        >/dev/null 2>&1 || return 1
    for deb in "$@"; do
        dpkg-query -W -f='${Status}' "$deb" 2>/dev/null | grep -q "install ok installed" || return 1
    done
}

if have_all "$@"; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: R and its packages are missing and neither root nor sudo is available;" >&2
    echo "setup: install these Debian packages: $DEBS" >&2
    exit 1
fi

echo "setup: installing $DEBS"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $DEBS
