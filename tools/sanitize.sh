#!/bin/sh
# Builds the package with gcc's AddressSanitizer and UndefinedBehaviorSanitizer
# and without NDEBUG (so that Eigen's and Rcpp's assertions are live), installs
# it into .Rlib-san, and runs the whole test suite and then the fuzz test
# against it. Any sanitizer report, any assertion and any crash fail it.
#
#   sh tools/sanitize.sh            FUZZ_SEED and FUZZ_CALLS may be set
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
LIB=${SAN_LIB:-$ROOT/.Rlib-san}
OUT=${SAN_OUT:-$ROOT/.sanitize}
FUZZ_SEED=${FUZZ_SEED:-20261222}
FUZZ_CALLS=${FUZZ_CALLS:-20000}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

rm -rf "$OUT"
mkdir -p "$LIB" "$OUT/logs"
SRC=$(mktemp -d)
trap 'rm -rf "$SRC"' EXIT

SAN="-fsanitize=address,undefined -fno-omit-frame-pointer"
cat > "$OUT/Makevars" <<EOF
CFLAGS = -g -O1 $SAN -UNDEBUG
CXXFLAGS = -g -O1 $SAN -UNDEBUG
CXX11FLAGS = -g -O1 $SAN -UNDEBUG
CXX14FLAGS = -g -O1 $SAN -UNDEBUG
CXX17FLAGS = -g -O1 $SAN -UNDEBUG
LDFLAGS = $SAN
EOF

# Built from a copy, so that the sanitized objects never meet the plain build
# in src/.
tar -cf - --exclude=./.git --exclude='./.Rlib*' --exclude=./.sanitize --exclude='./src/*.o' \
    --exclude='./src/*.so' . | tar -xf - -C "$SRC"
R_MAKEVARS_USER="$OUT/Makevars" MAKEFLAGS="-j$JOBS" \
    R CMD INSTALL --no-test-load --library="$LIB" "$SRC" > "$OUT/install.log" 2>&1 || {
    cat "$OUT/install.log"; exit 1; }

# ASan's runtime must be the first library of the process. It is preloaded
# into the R binary alone (tools/R-preload): the shell tools that R's front
# end runs are not instrumented and are of no interest.
#   allocator_may_return_null=1: R asks malloc for results too large to
#     allocate and turns the NULL into an R error, which the library reports
#     as std::bad_alloc; ASan would otherwise abort the process there.
#   detect_leaks=1: R's own allocations at exit are all still reachable, so
#     leak detection stays on.
#   abort_on_error=1: after a report, exit() would run the leak check, which
#     deadlocks on the thread registry that the report still holds.
export QUILLMERE_SANITIZE=1
export R_LIBS="$LIB"
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=1:log_path=$OUT/logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$OUT/logs/ubsan"
PRELOAD=$(gcc -print-file-name=libasan.so)

status=0
sh tools/R-preload "$PRELOAD" --no-echo --no-restore --vanilla -f tools/run-tests.R \
    > "$OUT/tests.log" 2>&1 || status=$?
cat "$OUT/tests.log"
echo "sanitize: test suite exited with $status"
fstatus=0
sh tools/R-preload "$PRELOAD" --no-echo --no-restore --vanilla -f tools/fuzz.R \
    --args "$FUZZ_SEED" "$FUZZ_CALLS" "$OUT/fuzz-failures.rds" > "$OUT/fuzz.log" 2>&1 || fstatus=$?
tail -n 5 "$OUT/fuzz.log"
echo "sanitize: fuzz test exited with $fstatus"

reports=0
for f in "$OUT"/logs/*; do
    [ -e "$f" ] || continue
    echo "sanitize: report in $f:"
    cat "$f"
    reports=$((reports + 1))
done
if grep -E -n "AddressSanitizer|LeakSanitizer|runtime error:|stack imbalance|Assertion .* failed" \
        "$OUT/tests.log" "$OUT/fuzz.log"; then
    reports=$((reports + 1))
fi
echo "sanitize: $reports sanitizer report(s)"
[ "$status" -eq 0 ] && [ "$fstatus" -eq 0 ] && [ "$reports" -eq 0 ]
