#!/bin/sh
# Installs Debian's glmnet (r-cran-glmnet) for bench/peer.R, which fits the
# same problems with it. glmnet is for the benchmark only: no dependency of
# the package, and nothing else here needs it.
set -u

PKG=r-cran-glmnet
if Rscript -e 'quit(status = !requireNamespace("glmnet", quietly = TRUE))' >/dev/null 2>&1; then
    exit 0
fi
exec sh "$(dirname "$0")/../tools/setup.sh" "$PKG"
