#!/usr/bin/env bash
# Runs Python tests against the installed extension under valgrind memcheck and
# says whether any memory error or definite leak comes from the extension's own
# code. The interpreter has valgrind findings of its own (and valgrind's exit
# status counts them), so the verdict is taken from the log: a finding counts
# when its stack passes through cost_attribution.
#
# Usage: benchmarks/valgrind.sh [pytest arguments...]
#   Default: tests/python/extension/test_leaks.py, with TARNWICK_LEAK_ROUNDS=300.
#   PYTHON (default .venv/bin/python) and VALGRIND_LOG may be set.
# Exit status: 0 clean, 1 a finding in the extension, 2 the run itself failed.
set -u
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-.venv/bin/python}
LOG=${VALGRIND_LOG:-build/valgrind/memcheck.log}
OUTPUT=${LOG%.log}.pytest.txt
SUPPRESSIONS=/usr/lib/valgrind/python3.supp

if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed (Debian: apt-get install valgrind)" >&2
    exit 2
fi
suppress=()
if [ -f "$SUPPRESSIONS" ]; then
    suppress=(--suppressions="$SUPPRESSIONS")
else
    echo "note: $SUPPRESSIONS not found; running without Python suppressions, so expect more interpreter noise"
fi
[ $# -gt 0 ] || set -- tests/python/extension/test_leaks.py
mkdir -p "$(dirname "$LOG")"

# The workload is the same; only the repetitions shrink, valgrind being ~50x slower.
export TARNWICK_LEAK_ROUNDS=${TARNWICK_LEAK_ROUNDS:-300}
echo "valgrind memcheck: $PYTHON -m pytest $* (log: $LOG)"
PYTHONMALLOC=malloc valgrind --tool=memcheck "${suppress[@]}" \
    --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1 \
    --num-callers=40 --log-file="$LOG" \
    "$PYTHON" -m pytest -p no:cacheprovider -q -rs "$@" >"$OUTPUT" 2>&1
status=$?

echo "pytest: $(tail -n 1 "$OUTPUT")"
grep -E "ERROR SUMMARY|definitely lost:|indirectly lost:|possibly lost:" "$LOG" | sed 's/^==[0-9]*== /valgrind: /'
echo "valgrind exit status: $status (1 also when every finding is the interpreter's own)"

# One record per blank valgrind line; keep the errors and the definite leaks
# whose stacks pass through the extension.
awk '
    function flush() {
        if (record ~ /cost_attribution/ &&
            (record ~ /definitely lost in loss record/ ||
             record ~ /(Invalid (read|write|free)|uninitialised|Mismatched free|overlap|Syscall param|Jump to)/)) {
            printf "%s\n", record
            found++
        }
        record = ""
    }
    /^==[0-9]+== *$/ { flush(); next }
    { record = record $0 "\n" }
    END { flush(); exit found > 0 }
' "$LOG" >"${LOG%.log}.extension.txt"
findings=$?

if ! grep -qE "[0-9]+ passed" "$OUTPUT" || grep -qE "[0-9]+ (failed|error)" "$OUTPUT"; then
    echo "the tests did not pass under valgrind; see $OUTPUT"
    exit 2
fi
if [ "$findings" -ne 0 ]; then
    echo "FINDINGS IN THE EXTENSION (also in ${LOG%.log}.extension.txt):"
    cat "${LOG%.log}.extension.txt"
    exit 1
fi
echo "no memory error and no definite leak comes from cost_attribution"
