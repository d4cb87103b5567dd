#!/bin/sh
# Installs Debian's glmnet (r-cran-glmnet) for bench/peer.R, which fits the
# same problems with it. glmnet is no dependency of the package: a Suggests,
# which one test of the elastic net compares with where it is installed
# (tools/setup.sh installs it with the test setup).
set -u

PKG=r-cran-glmnet
if Rscript -e 'quit(status = !requireNamespace("glmnet", quietly = TRUE))' >/dev/null 2>&1; then
    exit 0
fi
exec sh "$(dirname "$0")/../tools/setup.sh" "$PKG"
