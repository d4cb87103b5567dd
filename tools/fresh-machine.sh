#!/bin/sh
# Checks and tests the committed HEAD as a new machine would: a minimal Debian
# root made by debootstrap, with nothing in it but make, git, g++ and
# ca-certificates, in which the clone's own setup has to install everything
# else. Passes only if `make check` ends at Status OK and `make test` ends
# with "N passed, 0 failed".
#
#   sh tools/fresh-machine.sh [--sanitize] [DIR]
#
# Needs root (debootstrap, mount, chroot) and the Debian archive, whose
# address is read from apt's sources on this machine. DIR, empty or new,
# receives the root and is kept; without it a temporary root is made, removed
# after a pass and kept for inspection after a failure. --sanitize runs
# `make sanitize` between the two, as CI does. JOBS, if set, is passed on to
# make. Only committed work is tested: the clone is made from a bundle of
# HEAD.
set -eu

SUITE=${SUITE:-bookworm}
SRC=$(cd "$(dirname "$0")/.." && pwd)

sanitize=no
if [ "${1:-}" = "--sanitize" ]; then
    sanitize=yes
    shift
fi
if [ $# -gt 1 ] || [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
    echo "usage: sh tools/fresh-machine.sh [--sanitize] [DIR]" >&2
    exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-machine: needs root (debootstrap, mount, chroot)" >&2
    exit 2
fi

# The first archive that apt on this machine takes SUITE from: one-line
# entries in *.list files and deb822 stanzas in *.sources files.
apt_mirror() {
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" |
            awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2 }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$SUITE" '
            function flush(i) {
                if (deb && has_suite && enabled)
                    for (i = 1; i <= nuris; i++) print uris[i]
                deb = has_suite = nuris = 0; enabled = 1
            }
            function add(key, value, n, w, i) {
                n = split(value, w, /[ \t]+/)
                for (i = 1; i <= n; i++) {
                    if (w[i] == "") continue
                    if (key == "types" && w[i] == "deb") deb = 1
                    if (key == "suites" && w[i] == suite) has_suite = 1
                    if (key == "uris") uris[++nuris] = w[i]
                    if (key == "enabled" && tolower(w[i]) == "no") enabled = 0
                }
            }
            BEGIN { enabled = 1 }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { add(key, $0); next }
            {
                i = index($0, ":")
                if (i == 0) next
                key = tolower(substr($0, 1, i - 1))
                add(key, substr($0, i + 1))
            }
            END { flush() }' "$f"
    done
}
MIRROR=$(apt_mirror | head -n 1)
if [ -z "$MIRROR" ]; then
    echo "fresh-machine: no archive for $SUITE in /etc/apt/sources.list or /etc/apt/sources.list.d" >&2
    exit 1
fi

if ! command -v debootstrap >/dev/null 2>&1; then
    echo "fresh-machine: installing debootstrap"
    env DEBIAN_FRONTEND=noninteractive apt-get update -q
    env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

if [ $# -eq 1 ]; then
    ROOT=$1
    keep=yes
    mkdir -p "$ROOT"
    if [ -n "$(ls -A "$ROOT")" ]; then
        echo "fresh-machine: $ROOT is not empty" >&2
        exit 2
    fi
    ROOT=$(cd "$ROOT" && pwd)
    case $ROOT in
        *[[:space:]]*) echo "fresh-machine: $ROOT: a path without blanks, please" >&2; exit 2 ;;
    esac
else
    ROOT=$(mktemp -d "${TMPDIR:-/var/tmp}/quillmere-fresh.XXXXXX")
    keep=no
fi

# Mounts are undone on every way out, newest first; the root is removed only
# when none is left under it.
MOUNTS=""
mounted_under_root() {
    awk -v root="$ROOT/" 'index($2 "/", root) == 1 { print $2 }' /proc/self/mounts
}
cleanup() {
    status=$?
    trap - EXIT INT TERM HUP
    for m in $MOUNTS; do
        umount "$m" 2>/dev/null || umount -l "$m" || true
    done
    if [ -n "$(mounted_under_root)" ]; then
        echo "fresh-machine: still mounted under $ROOT, left in place:" >&2
        mounted_under_root >&2
    elif [ "$keep" = no ] && [ "$status" -eq 0 ]; then
        rm -rf --one-file-system "$ROOT"
    else
        echo "fresh-machine: the root is kept in $ROOT"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

mount_in_root() {  # mount_in_root TARGET MOUNT-ARGUMENTS...
    target=$ROOT$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    MOUNTS="$target $MOUNTS"
}

now() { date +%s; }
start=$(now)
HEAD=$(git -C "$SRC" rev-parse HEAD)
if [ -n "$(git -C "$SRC" status --porcelain --untracked-files=no)" ]; then
    echo "fresh-machine: the work tree has uncommitted changes; testing the committed HEAD only"
fi
echo "fresh-machine: $HEAD into $ROOT ($SUITE from $MIRROR)"
# Bundled first, so that what is tested is the HEAD named above.
mkdir -p "$ROOT/build/logs"
git -C "$SRC" bundle create -q "$ROOT/build/quillmere.bundle" HEAD

debootstrap --variant=minbase --include=make,git,g++,ca-certificates \
    "$SUITE" "$ROOT" "$MIRROR"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"

mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --bind /dev
mount_in_root /dev/pts --bind /dev/pts
mount_in_root /dev/shm -t tmpfs tmpfs

# A login's environment on a new machine, nothing of this one's.
in_root() {
    chroot "$ROOT" /usr/bin/env -i HOME=/root TERM=dumb \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        ${JOBS:+JOBS=$JOBS} sh -c "$1"
}
in_root 'git -c advice.detachedHead=false clone -q /build/quillmere.bundle /build/quillmere'
[ "$(in_root 'git -C /build/quillmere rev-parse HEAD')" = "$HEAD" ]
ready=$(now)

# run_target NAME: make NAME in the clone, its output shown and kept in
# build/logs; sets rc (make's exit status) and elapsed (seconds).
run_target() {
    t0=$(now)
    rc=0
    in_root "cd /build/quillmere && make $1" > "$ROOT/build/logs/$1.log" 2>&1 || rc=$?
    elapsed=$(($(now) - t0))
    cat "$ROOT/build/logs/$1.log"
    echo "fresh-machine: make $1 exited with $rc after $elapsed s"
}

ok=yes
run_target check
check_time=$elapsed
check_status=$(grep '^Status:' "$ROOT/build/quillmere/.Rlib/check/Quillmere.Rcheck/00check.log" 2>/dev/null || true)
[ "$rc" -eq 0 ] && [ "$check_status" = "Status: OK" ] || ok=no

if [ "$sanitize" = yes ]; then
    run_target sanitize
    sanitize_verdict="make sanitize exited with $rc"
    [ "$rc" -eq 0 ] || ok=no
fi

run_target test
test_line=$(tail -n 1 "$ROOT/build/logs/test.log")
[ "$rc" -eq 0 ] && echo "$test_line" | grep -Eq '^[0-9]+ passed, 0 failed(, [0-9]+ skipped)?$' || ok=no

echo "fresh-machine: root and clone ready after $((ready - start)) s; make check took $check_time s; $(($(now) - start)) s in all"
echo "fresh-machine: check: ${check_status:-no check log}"
[ "$sanitize" = no ] || echo "fresh-machine: sanitize: $sanitize_verdict"
echo "fresh-machine: test: $test_line"
if [ "$ok" = yes ]; then
    echo "fresh-machine: PASS"
else
    echo "fresh-machine: FAIL (logs in $ROOT/build/logs)"
    exit 1
fi
