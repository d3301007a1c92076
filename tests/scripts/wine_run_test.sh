#!/usr/bin/env bash
# cmake/wine-run.sh repeats a test once when, and only when, wine's loader
# aborted the process at exit after the test itself had passed, or the
# program failed printing nothing but wine's own lines (wine did not start
# it, or its connection to the wineserver broke first). A fake
# wine plays each case: what it prints and the status it ends with, per run.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The script under test beside a prefix script that boots nothing.
mkdir -p "$work/cmake" "$work/bin"
cp "$root/cmake/wine-run.sh" "$work/cmake/"
printf '#!/bin/sh\nexit 0\n' >"$work/cmake/wine-prefix.sh"
chmod +x "$work/cmake/wine-prefix.sh"
# The fake wine: run N (counted in $work/runs) plays line N of $work/plan,
# "<status> <output kind>".
cat >"$work/bin/wine" <<'FAKE'
#!/usr/bin/env bash
n=$(( $(cat "$WORK/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$WORK/runs"
read -r status kind < <(sed -n "${n}p" "$WORK/plan")
case "$kind" in
  passed) echo "[  PASSED  ] 3 tests." ;;
  failed) echo "[  PASSED  ] 2 tests."; echo "[  FAILED  ] 1 test, listed below:" ;;
  none) echo "nothing to say" ;;
  lost) echo "wine client error:0: recvmsg: Connection reset by peer" >&2 ;;
  failedlost) echo "[  FAILED  ] 1 test, listed below:"
    echo "wine client error:0: recvmsg: Connection reset by peer" >&2 ;;
  empty) ;;
esac

[[ " ${ABORT_ON:-} " == *" $n "* ]] &&
  echo "Inconsistency detected by ld.so: dl-fini.c: 89: _dl_fini: Assertion \`i < nloaded' failed!"
exit "$status"
FAKE
chmod +x "$work/bin/wine"

failures=0
# name | plan (one "<status> <kind>" per run, ';' between runs) | runs that
# abort | expected status | expected runs
check() {
  local name=$1 plan=$2 abort=$3 want_status=$4 want_runs=$5
  rm -f "$work/runs"
  tr ';' '\n' <<<"$plan" >"$work/plan"
  (cd "$work" && PATH="$work/bin:$PATH" WORK="$work" ABORT_ON=$abort TARVIX_WINEPREFIX="$work/prefix" \
    "$work/cmake/wine-run.sh" test.exe >"$work/out" 2>&1)
  local status=$? runs
  runs=$(cat "$work/runs" 2>/dev/null || echo 0)
  if [ "$status" != "$want_status" ] || [ "$runs" != "$want_runs" ]; then
    echo "FAIL $name: status $status (want $want_status), runs $runs (want $want_runs)"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check "passed, then the loader aborted: run once more"  "134 passed;0 passed" 1 0 2
check "the second run's own status counts"               "134 passed;1 failed" 1 1 2
check "repeated once only"                               "134 passed;134 passed" "1 2" 134 2
check "a failed test is not repeated"                    "134 failed;0 passed" 1 134 1
check "a crash without the loader's line is not repeated" "134 passed;0 passed" "" 134 1
check "the line without the test's success is not repeated" "134 none;0 passed" 1 134 1
check "a passing run is run once"                        "0 passed" 1 0 1
check "not started at all: run once more"                "1 empty;0 passed" "" 0 2
check "not started twice: the second status counts"       "1 empty;1 empty" "" 1 2
check "a program that printed something is not repeated" "1 none;0 passed" "" 1 1
check "silent success is run once"                       "0 empty" "" 0 1
check "lost the wineserver before starting: run once more" "1 lost;0 passed" "" 0 2
check "wine's line after the program's own is not repeated" "1 failedlost;0 passed" "" 1 1
if [ "$failures" -ne 0 ]; then
  echo "0 passed, $failures failed"
  exit 1
fi
echo "all cases passed"
