#!/bin/sh
# Installs Debian's caret (r-cran-caret) for bench/value.R, whose NIR spectra
# of meat (caret's tecator data) are one of its real data sets. caret is no
# dependency of the package, nor of its tests.
set -u

PKG=r-cran-caret
if Rscript -e 'quit(status = !requireNamespace("caret", quietly = TRUE))' >/dev/null 2>&1; then
    exit 0
fi
exec sh "$(dirname "$0")/../tools/setup.sh" "$PKG"
