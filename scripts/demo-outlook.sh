#!/usr/bin/env bash
# Demo of the add-in in the stand-in Outlook: registers norvella_x64.dll
# with regsvr32, turns the sample mails of standin/mail into message text,
# and runs outlook-standin.exe over them (it finds the add-in through the
# registry as Outlook does): every received mail arrives as new mail and is
# selected, every outgoing one is sent. It prints what reached the add-in's
# scan, the message boxes, and what became of each mail; the mails come
# back out as .eml files a person can open. Then it unregisters the add-in.
# Usage: scripts/demo-outlook.sh <win64-build-dir>
set -eu
if [ $# -lt 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 <win64-build-dir>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
run="$root/cmake/wine-run.sh"
export TARVIX_WINEPREFIX="${TARVIX_WINEPREFIX:-$build/wineprefix}"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

dll="$build/addin/norvella_x64.dll"
host="$build/standin/outlook/outlook-standin.exe"
for f in "$dll" "$host"; do
  [ -f "$f" ] || { echo "missing $f (build the win64 tree first)" >&2; exit 2; }
done
work="$build/demo-mail"
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
python3 "$root/standin/outlook/mailconv.py" to-text "$root/standin/mail" "$work/in"

# The script: the mails, the add-in loaded, received mail arriving and being
# selected, outgoing mail sent.
script="$work/script.txt"
{
  echo "explorer"
  incoming=()
  outgoing=()
  for text in "$work"/in/*.msgtxt; do
    id=$(basename "$text" .msgtxt)
    echo "mail $id file=$(winpath "$text")"
    # The top message's PR_MESSAGE_FLAGS with MSGFLAG_UNSENT: being sent.
    if grep -q '^  prop 0x0E070003 8$' "$text"; then outgoing+=("$id"); else incoming+=("$id"); fi
  done
  echo "connect"
  echo "foreground on"
  echo "newmail $(IFS=,; echo "${incoming[*]}")"
  for id in "${incoming[@]}"; do echo "select $id"; done
  for id in "${outgoing[@]}"; do echo "send $id"; done
  echo "out $(winpath "$work/out")"
  echo "disconnect"
} >"$script"

trap '"$run" regsvr32 /s /u "$(winpath "$dll")" >/dev/null 2>&1 || true' EXIT
echo "\$ regsvr32 /s norvella_x64.dll"
"$run" regsvr32 /s "$(winpath "$dll")"
echo "\$ outlook-standin $(basename "$script")   (the sample mails of standin/mail)"
TARVIX_WINE_XVFB="probe:$host --window-probe" "$run" "$host" "$(winpath "$script")" |
  tr -d '\r' | grep -v '^X connection to'
python3 "$root/standin/outlook/mailconv.py" to-eml "$work/out" "$work/out"
echo "the mails as the add-in left them: $work/out/*.eml"
