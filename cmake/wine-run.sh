#!/usr/bin/env bash
# Runs a Windows program under wine in the build tree's own prefix.
# The prefix is booted once (serialized with flock) and one long-lived
# wineserver serves every test of a run.
#
#   TARVIX_WINEPREFIX  prefix to use (default: <cwd's build tree>/wineprefix)
set -u
here=$(cd "$(dirname "$0")" && pwd)
prefix=${TARVIX_WINEPREFIX:-}
if [ -z "$prefix" ]; then
  # Find the build tree: the nearest directory upwards holding CMakeCache.txt.
  d=$PWD
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  [ "$d" = / ] && d=$PWD
  prefix=$d/wineprefix
fi
export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
"$here/wine-prefix.sh" "$prefix" || exit 125

# Every process of the prefix uses its one virtual display (see
# wine-prefix.sh), so tests that open windows and message boxes need
# nothing of their own.
if read -r display _ 2>/dev/null <"$prefix.display" && [ -n "$display" ]; then
  export DISPLAY=:$display
  unset XAUTHORITY
fi

# With wine32 installed, Debian's `wine` takes the 32-bit loader for every
# program, and a 64-bit one then starts detached from our standard handles.
# The loader of the program's own width is taken instead: the 32-bit one
# for a PE32 (i386) image, the 64-bit one for anything else (64-bit
# programs and wine's own programs by name, as before wine32 was there).
# A wine that comes first on PATH and is not Debian's (a test's stand-in)
# is taken as it is.
wine() {
  local loader
  loader=$(type -P wine)
  if [ "$loader" = /usr/bin/wine ]; then
    loader=/usr/lib/wine/wine64
    if [ -f "${1:-}" ] && [ "$(od -An -tx1 -j "$(( $(od -An -tu4 -j60 -N4 "$1" 2>/dev/null || echo 0) + 4 ))" -N2 "$1" 2>/dev/null | tr -d ' \n')" = 4c01 ]; then
      loader=/usr/lib/wine/wine
    fi
    [ -x "$loader" ] || loader=/usr/bin/wine
  fi
  "$loader" "$@"
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Processes wine starts on demand (explorer.exe) inherit stdout; keep the
# test's output in a file so the test runner does not wait for them.
wine "$@" >"$out" 2>&1
rc=$?

# Now and then wine's own loader aborts a process that has finished its
# work ("Inconsistency detected by ld.so: dl-fini.c ... _dl_fini:
# Assertion"), turning a test whose every assertion passed into a failure.
# Such a run, and only such a run, is repeated once: a non-zero status, that
# line in the output, and the test itself reporting success (googletest's
# PASSED line, no FAILED line). Anything else counts as it came out.
wine_loader_abort() {
  [ "$rc" -ne 0 ] &&
    grep -q 'Inconsistency detected by ld.so: dl-fini.c' "$out" &&
    grep -q '^\[  PASSED  \]' "$out" &&
    ! grep -q '^\[  FAILED  \]' "$out"
}
# On a busy machine wine now and then fails to start a program at all: a
# non-zero status and not one byte of output (every test program prints a
# line before it does anything). Such a run, too, is repeated once.
# The same holds when the program's connection to the wineserver broke
# before it started ("wine client error:0: recvmsg: Connection reset by
# peer"): a non-zero status and nothing in the output but wine's own lines.
wine_never_started() {
  [ "$rc" -ne 0 ] && ! grep -v -q -e '^wine client error:' -e '^wine: ' "$out"
}
if wine_loader_abort; then
  cat "$out"
  echo "wine-run: wine's loader aborted at exit after the test passed; running it once more"
  wine "$@" >"$out" 2>&1
  rc=$?
elif wine_never_started; then
  cat "$out"
  echo "wine-run: the program ended with status $rc before printing anything of its own; running it once more"
  wine "$@" >"$out" 2>&1
  rc=$?
fi
cat "$out"
exit $rc
