#!/usr/bin/env bash
# Boots a wine prefix once and keeps a wineserver and a virtual display
# alive for it.
# Usage: wine-prefix.sh PREFIX
#
# Every wine process of the prefix uses the one display (its number is kept
# in PREFIX.display): wine's desktop then always lives on a display that
# outlasts the tests, so no test can start while the desktop is bound to a
# display that another test's run has just taken away.
# Stop both with: wine-prefix.sh PREFIX --stop
set -u
prefix=$1
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
mkdir -p "$(dirname "$prefix")"
quiet() { "$@" </dev/null >/dev/null 2>&1 9>&-; }
# wine's own programs run by the 64-bit loader: with wine32 installed,
# Debian's `wine` would take the 32-bit one (see wine-run.sh).
wine() {
  if [ -x /usr/lib/wine/wine64 ]; then /usr/lib/wine/wine64 "$@"; else command wine "$@"; fi
}

# The display's number when its server still runs, else nothing.
# PREFIX.display holds "<number> <pid of its Xvfb>".
live_display() {
  local n pid
  read -r n pid 2>/dev/null <"$prefix.display" || return 0
  [ -n "$pid" ] && [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null && echo "$n"
}

if [ "${2:-}" = --stop ]; then
  quiet wineserver -k
  if [ -n "$(live_display)" ]; then
    read -r _ pid <"$prefix.display"
    kill "$pid" 2>/dev/null
  fi
  rm -f "$prefix.display"
  exit 0
fi

(
  flock 9
  if [ -z "$(live_display)" ] && command -v Xvfb >/dev/null; then
    # Xvfb picks a free display and writes its number to fd 3. It is started
    # in a session of its own, detached from the test runner's pipes.
    numberfile=$(mktemp)
    # (setsid does not fork here: the background job leads no group, so $!
    # is the server's own process.)
    setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
      3>"$numberfile" </dev/null >/dev/null 2>&1 9>&- &
    pid=$!
    for _ in $(seq 100); do
      [ -s "$numberfile" ] && break
      sleep 0.1
    done
    echo "$(tr -d ' \n' <"$numberfile") $pid" >"$prefix.display"
    rm -f "$numberfile"
  fi
  read -r n _ 2>/dev/null <"$prefix.display" && export DISPLAY=:$n
  if [ ! -f "$prefix/.tarvix-booted" ]; then
    # The server must not inherit the lock (fd 9): it outlives this script.
    quiet wineserver -p 600
    quiet wine wineboot -i
    # No window manager under Xvfb: unmanaged windows close at once.
    quiet wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f
    # A crash must end the test, not open a modal debugger dialog.
    quiet wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
    touch "$prefix/.tarvix-booted"
  fi
) 9>"$prefix.lock"
# A persistent server makes each test start in milliseconds; starting one
# when one already runs for this prefix does nothing.
quiet wineserver -p 600
exit 0
