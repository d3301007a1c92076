#!/usr/bin/env bash
# Demo of the add-in in the stand-in Outlook: starts the stand-in security
# service, registers norvella_x64.dll with regsvr32, turns the sample mails
# of standin/mail into message text, and runs outlook-standin.exe over them
# (it finds the add-in through the registry as Outlook does): every
# received mail arrives as new mail and is selected, every outgoing one is
# sent. It prints the progress windows and message boxes the add-in showed,
# what became of each mail in the store, and what the service was asked;
# the mails come back out as .eml files a person can open. Then it
# unregisters the add-in and stops the service.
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
service="$build/standin/service/tarvix-service-standin.exe"
for f in "$dll" "$host" "$service"; do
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

cleanup() {
  exec 3>&- 2>/dev/null || true  # end of input: the service stops
  [ -n "${pid:-}" ] && wait "$pid" 2>/dev/null || true
  "$run" regsvr32 /s /u "$(winpath "$dll")" >/dev/null 2>&1 || true
}
trap cleanup EXIT
mkfifo "$work/service-input"
echo "\$ tarvix-service-standin --register --scenario mail-demo.txt --log service.log &"
"$run" "$service" --register --scenario "$(winpath "$root/standin/scenarios/mail-demo.txt")" \
  --log "$(winpath "$work/service.log")" <"$work/service-input" >"$work/service.out" 2>&1 &
pid=$!
exec 3>"$work/service-input"  # the service runs while this end stays open
echo "\$ regsvr32 /s norvella_x64.dll"
"$run" regsvr32 /s "$(winpath "$dll")"
echo "\$ outlook-standin $(basename "$script")   (the sample mails of standin/mail)"
"$run" "$host" "$(winpath "$script")" |
  tr -d '\r' | grep -v '^X connection to'
exec 3>&-
wait "$pid" || true
pid=
echo "-- what the service was asked:"
tr -d '\r' <"$work/service.out" | grep -E 'SCAN_EMAIL|SCAN_SPAM|listener registered' || true
echo "-- the add-in's log lines the service received:"
tr -d '\r' <"$work/service.log" | grep -E 'Email scan time|from:|spam-check' | head -20 || true
python3 "$root/standin/outlook/mailconv.py" to-eml "$work/out" "$work/out"
echo "the mails as the add-in left them: $work/out/*.eml (one moved to the junk folder: in"
echo "$work/out/<the junk folder's name>/)"
