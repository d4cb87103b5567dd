#!/bin/sh
# Installs Debian's serial OpenBLAS for the one benchmark run that compares
# Quillmere with base R on an optimised BLAS. The package is no dependency of
# Quillmere and must not change what BLAS the rest of the machine uses:
# installing it makes it the system's default libblas.so.3 and liblapack.so.3,
# so the alternatives are set back to what they were before.
# Prints a note and succeeds when it cannot install (the comparison is then
# left out of the benchmark).
set -u

PKG=libopenblas0-serial
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q "install ok installed"; then
    exit 0
fi

arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
saved=""
for name in "libblas.so.3-$arch" "liblapack.so.3-$arch"; do
    value=$(update-alternatives --query "$name" 2>/dev/null | sed -n 's/^Value: //p')
    [ -n "$value" ] && saved="$saved $name=$value"
done

sh "$(dirname "$0")/../tools/setup.sh" "$PKG" ||
    { echo "bench: could not install $PKG: no OpenBLAS comparison" >&2; exit 0; }

# In auto mode the new, higher-priority OpenBLAS has just taken over: pin the
# previous choice again.
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
for entry in $saved; do
    $SUDO update-alternatives --set "${entry%%=*}" "${entry#*=}" >/dev/null
done
exit 0
