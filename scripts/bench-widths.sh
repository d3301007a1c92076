#!/usr/bin/env bash
# The x86 add-in's own cost per scanned message against the x64 add-in's:
# scan_bench's "cost" figure (the calling thread's CPU time, the service's
# work and the waits on the pipe left out), run for both widths in turns,
# each pair in one prefix against the one 64-bit stand-in service, so that
# both meet the same machine and the same pipe. One run alone swings with
# the machine; the ratio of each pair and their median are printed.
# Usage: scripts/bench-widths.sh [win64-dir] [win32-dir] [pairs] [rounds]
#        (both trees built; wine with wine32)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
win64=$(cd "${1:-$root/build/win64}" && pwd)
win32=$(cd "${2:-$root/build/win32}" && pwd)
pairs=${3:-5}
rounds=${4:-200}
run="$root/cmake/wine-run.sh"
export TARVIX_WINEPREFIX="${TARVIX_WINEPREFIX:-$win64/wineprefix}"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }
service="$win64/standin/service/tarvix-service-standin.exe"
for f in "$service" "$win64/bench/pipe/scan_bench.exe" "$win32/bench/pipe/scan_bench.exe" \
  "$win64/standin/outlook/mapi-standin.dll" "$win32/standin/outlook/mapi-standin.dll"; do
  [ -f "$f" ] || { echo "missing $f (build both trees first)" >&2; exit 2; }
done

# own TREE: the add-in's own CPU time per message of one run, in us.
own() {
  local tree=$1 out
  out=$(cd "$tree" && "$run" bench/pipe/scan_bench.exe \
    "$(winpath "$tree/standin/outlook/mapi-standin.dll")" "$(winpath "$service")" "$rounds" cost)
  printf '%s\n' "$out" | sed -n 's/.*thread CPU .* own *\([0-9.-]*\) us per message.*/\1/p' |
    head -n 1
}

ratios=()
for ((i = 1; i <= pairs; i++)); do
  # Each width goes first every other pair.
  if ((i % 2)); then
    x64=$(own "$win64")
    x86=$(own "$win32")
  else
    x86=$(own "$win32")
    x64=$(own "$win64")
  fi
  if [ -z "$x64" ] || [ -z "$x86" ]; then
    echo "pair $i: a run printed no cost figure" >&2
    exit 1
  fi
  ratio=$(python3 -c "print(f'{$x86 / $x64:.2f}' if $x64 > 0 else 'inf')")
  printf 'pair %d: x64 own %8.1f us   x86 own %8.1f us   x86/x64 %s\n' "$i" "$x64" "$x86" "$ratio"
  ratios+=("$ratio")
done
python3 - "${ratios[@]}" <<'EOF'
import statistics, sys
r = sorted(float(x) for x in sys.argv[1:])
print(f"x86/x64 own cost: median {statistics.median(r):.2f} of {len(r)} pairs "
      f"(from {r[0]:.2f} to {r[-1]:.2f}; goal: at most 1.10)")
EOF
