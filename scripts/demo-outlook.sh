#!/usr/bin/env bash
# Demo of the add-in in the stand-in Outlook: starts the stand-in security
# service, registers the add-in (norvella_x64.dll, or norvella_x86.dll of a
# win32 tree in the 32-bit stand-in Outlook) with regsvr32, turns the sample mails
# of standin/mail into message text, and runs outlook-standin.exe over them
# (it finds the add-in through the registry as Outlook does): every
# received mail arrives as new mail and is selected, every outgoing one is
# sent. It prints the progress windows and message boxes the add-in showed,
# what became of each mail in the store, and what the service was asked;
# the mails come back out as .eml files a person can open. A second run
# shows the spam mails with the spam action "move spam to the junk folder".
# After each run it unregisters the add-in and stops the service.
# Usage: scripts/demo-outlook.sh <win64-build-dir>
#        scripts/demo-outlook.sh <win32-build-dir> <win64-build-dir>
# (the 32-bit add-in against the win64 tree's 64-bit stand-in service)
set -eu
if [ $# -lt 1 ] || [ ! -f "$1/CMakeCache.txt" ]; then
  echo "usage: $0 <win64-build-dir> | <win32-build-dir> <win64-build-dir>" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
servicebuild=$(cd "${2:-$1}" && pwd)
run="$root/cmake/wine-run.sh"
export TARVIX_WINEPREFIX="${TARVIX_WINEPREFIX:-$build/wineprefix}"
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

dll="$build/addin/norvella_x64.dll"
[ -f "$build/addin/norvella_x86.dll" ] && dll="$build/addin/norvella_x86.dll"
host="$build/standin/outlook/outlook-standin.exe"
service="$servicebuild/standin/service/tarvix-service-standin.exe"
for f in "$dll" "$host" "$service"; do
  [ -f "$f" ] || { echo "missing $f (build the tree first)" >&2; exit 2; }
done
work="$build/demo-mail"
rm -rf "$work"
mkdir -p "$work/in" "$work/out" "$work/out-junk"
python3 "$root/standin/outlook/mailconv.py" to-text "$root/standin/mail" "$work/in"

# A script: the mails, the add-in loaded, received mail arriving and being
# selected, outgoing mail sent, the mails written out.
# Usage: write_script SCRIPT OUT-FOLDER MAIL-TEXT...
write_script() {
  local script=$1 out=$2 text id
  shift 2
  {
    echo "explorer"
    local incoming=() outgoing=()
    for text in "$@"; do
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
    echo "out $(winpath "$out")"
    echo "disconnect"
  } >"$script"
}

cleanup() {
  exec 3>&- 2>/dev/null || true  # end of input: the service stops
  [ -n "${pid:-}" ] && wait "$pid" 2>/dev/null || true
  "$run" regsvr32 /s /u "$(winpath "$dll")" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# One run of the host against a service playing SCENARIO; the host's output
# goes to standard output (or to HOST-OUTPUT, when given), the service's to
# NAME.service.out.
# Usage: run_pass NAME SCENARIO SCRIPT [HOST-OUTPUT]
run_pass() {
  local name=$1 scenario=$2 script=$3 hostout=${4:-/dev/stdout}
  rm -f "$work/service-input"
  mkfifo "$work/service-input"
  echo "\$ tarvix-service-standin --register --scenario $(basename "$scenario") --log $name.log &"
  "$run" "$service" --register --scenario "$(winpath "$scenario")" \
    --log "$(winpath "$work/$name.log")" <"$work/service-input" >"$work/$name.service.out" 2>&1 &
  pid=$!
  exec 3>"$work/service-input"  # the service runs while this end stays open
  # Only this shell holds the service's input open: a wine process started
  # from here (the prefix's own services among them) must not inherit it, or
  # the service would never see its input end.
  echo "\$ regsvr32 /s $(basename "$dll")"
  "$run" regsvr32 /s "$(winpath "$dll")" 3>&-
  echo "\$ outlook-standin $(basename "$script")"
  "$run" "$host" "$(winpath "$script")" 3>&- | tr -d '\r' | grep -v '^X connection to' >"$hostout"
  exec 3>&-
  wait "$pid" || true
  pid=
  "$run" regsvr32 /s /u "$(winpath "$dll")" >/dev/null 2>&1 || true
}

echo "-- every sample mail of standin/mail; spam and possible spam are marked (spam action 1)"
write_script "$work/script.txt" "$work/out" "$work"/in/*.msgtxt
run_pass mail "$root/standin/scenarios/mail-demo.txt" "$work/script.txt"
echo "-- what the service was asked:"
tr -d '\r' <"$work/mail.service.out" | grep -E 'SCAN_EMAIL|SCAN_SPAM|listener registered' || true
echo "-- the add-in's log lines the service received:"
tr -d '\r' <"$work/mail.log" | grep -E 'Email scan time|from:|spam-check' | head -20 || true

echo "-- the spam mails again, with the spam action \"move spam to the junk folder\" (2)"
write_script "$work/script-junk.txt" "$work/out-junk" "$work/in/spam.msgtxt" \
  "$work/in/possible-spam.msgtxt"
run_pass junk "$root/standin/scenarios/mail-demo-junk.txt" "$work/script-junk.txt" \
  "$work/junk.host.out"
sed -n '/^what became of the mails:/,$p' "$work/junk.host.out"

echo "-- a slow service (2.5 s per attachment): Outlook's events return at once, its window"
echo "   answers while the scans wait; pictures of the progress window and of each message box"
{
  echo "explorer"
  for id in eicar clean; do echo "mail $id file=$(winpath "$work/in/$id.msgtxt")"; done
  echo "connect"
  echo "foreground on"
  echo "pictures $(winpath "$work/out/pictures")"
  echo "probe on"
  echo "newmail eicar,clean"
  echo "probe off"
  echo "disconnect"
} >"$work/script-slow.txt"
run_pass slow "$root/standin/scenarios/mail-demo-slow.txt" "$work/script-slow.txt" \
  "$work/slow.host.out"
grep -E '^(newmail|probe:|longest call|  message box|  picture)' "$work/slow.host.out" || true
python3 "$root/standin/outlook/bmp2png.py" "$work/out/pictures" 2>&1 | sed 's/^/picture: /' || true

python3 "$root/standin/outlook/mailconv.py" to-eml "$work/out" "$work/out"
python3 "$root/standin/outlook/mailconv.py" to-eml "$work/out-junk" "$work/out-junk"
echo "-- the mails as a mail program shows them (folder, subject, the start of each body):"
python3 - "$work/out" "$work/out-junk" <<'PY'
import email, email.policy, pathlib, sys
for top in map(pathlib.Path, sys.argv[1:]):
    for path in sorted(top.rglob("*.eml")):
        mail = email.message_from_bytes(path.read_bytes(), policy=email.policy.default)
        folder = path.parent.name if path.parent != top else "Inbox/Outbox"
        print("%s  [%s]  %s" % (path.relative_to(top.parent), folder, mail["Subject"]))
        for kind in ("plain", "html"):
            part = mail.get_body(preferencelist=(kind,))
            if part is not None and part.get_content_type() == "text/" + kind:
                lines = [l.strip() for l in part.get_content().splitlines() if l.strip()]
                print("    %-5s %s" % (kind, " / ".join(lines[:3])[:150]))
PY
if [ -f "$work/out/outlook-html.eml" ]; then
  echo "-- the Outlook-style HTML mail (windows-1252) after the scan, and what of it changed:"
  python3 "$root/standin/outlook/showhtml.py" "$work/out/outlook-html.eml" \
    "$root/standin/mail/outlook-html.eml" || true
fi
if [ -f "$work/out/meeting-eicar.eml" ]; then
  echo "-- the meeting request: its class, its attachments and its body after the scan:"
  python3 - "$work/out/meeting-eicar.msgtxt" "$work/out/meeting-eicar.eml" \
    "$root/standin/mail/meeting-eicar.eml" <<'PY'
import email, email.policy, sys
text = open(sys.argv[1], encoding="utf-8").read().split("\n")
cls = next((bytes.fromhex(l.split()[2]).decode() for l in text
            if l.strip().startswith("prop 0x001A001F ")), "?")
mail = email.message_from_bytes(open(sys.argv[2], "rb").read(), policy=email.policy.default)
names = [p.get_filename() or p.get_content_type() for p in mail.iter_attachments()]
print("    class %s; attachments left: %s" % (cls, ", ".join(names) or "none"))
before = email.message_from_bytes(open(sys.argv[3], "rb").read(), policy=email.policy.default)
body, old = (m.get_body(preferencelist=("plain",)) for m in (mail, before))
if body is not None:
    same = old is not None and body.get_content().strip() == old.get_content().strip()
    print("    body (%s): %s" % ("unchanged" if same else "CHANGED",
          " / ".join(l.strip() for l in body.get_content().splitlines() if l.strip())[:150]))
PY
fi
echo "the mails as the add-in left them: $work/out/*.eml (pictures of the windows in"
echo "$work/out/pictures/), and from the second run"
echo "$work/out-junk/ (the spam mail moved into the junk folder: out-junk/<the junk folder's name>/)"
