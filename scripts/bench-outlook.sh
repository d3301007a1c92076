#!/usr/bin/env bash
# What Outlook's thread sees of the add-in, measured in the stand-in Outlook
# against a slow stand-in service (each figure against a baseline of the
# same run):
#   - the longest NewMailEx and SelectionChange call into the add-in while
#     the service takes 4 s per attachment, against the bare dispatch of the
#     same events with no add-in loaded;
#   - the longest wait for an answer of a probe that sends the main window
#     WM_NULL every 50 ms during a 10 s exchange, against the same probe
#     while the host only waits (its own loop).
# Usage: scripts/bench-outlook.sh [win64-build-dir]   (built tree; wine)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/win64}" && pwd)
run="$root/cmake/wine-run.sh"
export TARVIX_WINEPREFIX="${TARVIX_WINEPREFIX:-$build/wineprefix}"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
dll="$build/addin/norvella_x64.dll"
host="$build/standin/outlook/outlook-standin.exe"
service="$build/standin/service/tarvix-service-standin.exe"
for f in "$dll" "$host" "$service"; do
  [ -f "$f" ] || { echo "missing $f (build the tree first)" >&2; exit 2; }
done
work="$build/bench-outlook"
rm -rf "$work"
mkdir -p "$work"
python3 "$root/standin/outlook/mailconv.py" to-text "$root/standin/mail" "$work" >/dev/null

pid=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  "$run" regsvr32 /s /u "$(winpath "$dll")" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# pass NAME DELAY-MS REGISTER(yes|no) SCRIPT-LINES...: the host's output in $work/NAME.out
pass() {
  local name=$1 delay=$2 register=$3
  shift 3
  printf 'fault SCAN_EMAIL delay %s\n' "$delay" >"$work/$name.scenario"
  printf '%s\n' "$@" >"$work/$name.script"
  rm -f "$work/input"
  mkfifo "$work/input"
  "$run" "$service" --register --scenario "$(winpath "$work/$name.scenario")" \
    <"$work/input" >"$work/$name.service.out" 2>&1 &
  pid=$!
  exec 3>"$work/input"
  if [ "$register" = yes ]; then
    "$run" regsvr32 /s "$(winpath "$dll")" 3>&-
  else
    "$run" regsvr32 /s /u "$(winpath "$dll")" 3>&- >/dev/null 2>&1 || true
  fi
  "$run" "$host" "$(winpath "$work/$name.script")" 3>&- | tr -d '\r' >"$work/$name.out"
  exec 3>&-
  wait "$pid" || true
  pid=
}
longest() { sed -n "s/^longest call into the add-ins: $2 \([0-9.]*\) ms$/\1/p" "$work/$1.out"; }
probe() { sed -n 's/^probe: .*longest \([0-9.]*\) ms.*/\1/p' "$work/$1.out"; }
mails=()
for id in clean eicar unicode; do mails+=("mail $id file=$(winpath "$work/$id.msgtxt")"); done
events=(connect "foreground on" "newmail clean" "newmail eicar" "newmail unicode"
        "select clean" "select eicar" "select unicode" disconnect)

pass bare 4000 no explorer "${mails[@]}" "${events[@]}"
pass addin 4000 yes explorer "${mails[@]}" "${events[@]}"
pass idle 0 no explorer "${mails[0]}" connect "foreground on" "probe on" "wait 10000" "probe off"
pass exchange 10000 yes explorer "${mails[0]}" connect "foreground on" "probe on" \
  "newmail clean" "probe off" disconnect

python3 - "$(longest bare NewMailEx)" "$(longest addin NewMailEx)" \
  "$(longest bare SelectionChange)" "$(longest addin SelectionChange)" \
  "$(probe idle)" "$(probe exchange)" <<'PY'
import sys
bare_new, new, bare_sel, sel, idle, exchange = (float(v) if v else float("nan") for v in sys.argv[1:])
def ratio(a, b):
    return a / b if b > 0 else float("inf")
print("event call with a 4 s service (goal <= 5 ms):")
print("  NewMailEx        %8.3f ms  (bare dispatch %.3f ms, %.1fx)" % (new, bare_new, ratio(new, bare_new)))
print("  SelectionChange  %8.3f ms  (bare dispatch %.3f ms, %.1fx)" % (sel, bare_sel, ratio(sel, bare_sel)))
print("longest wait for the queue during a 10 s exchange (goal <= 100 ms):")
print("  %8.1f ms  (the host's own idle loop %.1f ms, %.1fx)" % (exchange, idle, ratio(exchange, idle)))
PY
