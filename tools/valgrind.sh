#!/bin/sh
# Runs the whole test suite against the installed package (.Rlib) under
# valgrind's memcheck. Any invalid read or write, use of uninitialised memory
# or bad free fails it (--error-exitcode), as does a failing test.
#
#   sh tools/valgrind.sh            FUZZ_CALLS sizes the fuzz test (default 1000)
set -eu
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/.valgrind
mkdir -p "$OUT"
rm -f "$OUT"/*.log

# Everything runs some 30 times slower under memcheck: the fuzz test gets a
# smaller budget, and the test of resident memory skips itself.
export QUILLMERE_VALGRIND=1
export QUILLMERE_FUZZ_CALLS=${FUZZ_CALLS:-1000}
export R_LIBS="$ROOT/.Rlib"

status=0
R -d "valgrind --error-exitcode=97 --leak-check=no --num-callers=40 --log-file=$OUT/memcheck.%p.log" \
    --no-echo --no-restore --vanilla -f tools/run-tests.R > "$OUT/tests.log" 2>&1 || status=$?
cat "$OUT/tests.log"

errors=0
for f in "$OUT"/memcheck.*.log; do
    [ -e "$f" ] || continue
    n=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$f" | tail -n 1)
    # a forked child that went on to exec another program writes no summary
    if [ "${n:-0}" != "0" ]; then
        echo "valgrind: $n error(s) in $f:"
        cat "$f"
        errors=$((errors + n))
    fi
done
echo "valgrind: test suite exited with $status, $errors memcheck error(s)"
[ "$status" -eq 0 ] && [ "$errors" -eq 0 ]
