#!/usr/bin/env bash
# Builds the three trees and runs every test: the native core under
# ASan/UBSan, the Windows product under wine, then the add-in for 32-bit
# Outlook under wine's WoW64 (against the win64 tree's stand-in service).
set -euo pipefail
source "$(dirname "$0")/common.sh"
"$root/scripts/setup.sh"

echo "== native build (g++, AddressSanitizer + UBSan)"
configure_native
cmake --build "$build/native" -j "$jobs"
echo "== native tests"
ctest --test-dir "$build/native" -j "$jobs" --output-on-failure --timeout 600

echo "== fuzz targets (clang, libFuzzer): a short run each"
"$root/scripts/fuzz.sh" "${TARVIX_FUZZ_SECONDS:-30}"

echo "== win64 build (mingw-w64)"
configure_win64
cmake --build "$build/win64" -j "$jobs"
# The win32 tree: its stand-in Outlook also loads the x86 add-in the MSI
# installs in the win64 tree's installer test.
echo "== win32 build (mingw-w64 i686: the add-in for 32-bit Outlook)"
configure_win32
cmake --build "$build/win32" -j "$jobs"
echo "== win64 tests (wine)"
trap 'stop_wineserver "$build/win64"; stop_wineserver "$build/win32"' EXIT
ctest --test-dir "$build/win64" -j "$jobs" --output-on-failure --timeout 600
stop_wineserver "$build/win64"
echo "== win32 tests (wine, WoW64)"
ctest --test-dir "$build/win32" -j "$jobs" --output-on-failure --timeout 600
