#!/usr/bin/env bash
# Builds what is missing (as tools/setup.sh --no-demo) and runs every test. The Windows test
# programs run under Wine inside a virtual X display, so message boxes and dialogs are real.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --no-demo

export QUENVO_WINEPREFIX=${QUENVO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine}
if [ -z "${QUENVO_IN_XVFB:-}" ]; then
    exec env QUENVO_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

export WINEPREFIX=$QUENVO_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=/usr/lib/wine/wineserver64
mkdir -p "$WINEPREFIX"
# A server started under another display (or none) keeps failing windows: start one for this one.
"$server" -k >/dev/null 2>&1 </dev/null || true
"$server" -p >/dev/null 2>&1 </dev/null
boot=""
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix $WINEPREFIX" >&2
    boot=-u
fi
# Wine's services start here with nothing attached, not inside a test whose output they would hold.
/usr/lib/wine/wine64 wineboot $boot >/dev/null 2>&1 </dev/null || true
trap '"$server" -k >/dev/null 2>&1 </dev/null || true' EXIT

status=0
ctest --test-dir build-x64 --output-on-failure -j "$(nproc)" </dev/null || status=1
if bash tools/run-windows.sh --probe; then
    ctest --test-dir build --output-on-failure -j "$(nproc)" </dev/null || status=1
else
    # Without native 32-bit programs the 32-bit tree gets its static checks and one end-to-end play
    # under qemu; registering qemu needs root.
    only=dll_check
    [ "$(id -u)" = 0 ] && only="dll_check|smoke_i686"
    echo "== 32-bit Windows programs can't run natively here; the 32-bit tree runs: $only" >&2
    ctest --test-dir build --output-on-failure -R "$only" </dev/null || status=1
fi
exit $status
