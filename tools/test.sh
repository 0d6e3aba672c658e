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
# Without a window manager Wine waits 2 s for every hidden window to be withdrawn; windows that no
# window manager manages are hidden at once.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
    >/dev/null 2>&1 </dev/null || true
# The desktop process starts with the first program that needs it and keeps that program's output
# open, so ctest would wait for that test until every other test's windows are gone. A program
# started here, with nothing attached, owns the desktop for the whole run.
setsid /usr/lib/wine/wine64 notepad.exe >/dev/null 2>&1 </dev/null &
for _ in $(seq 100); do
    pgrep -f '^C:.windows.system32.explorer.exe /desktop' >/dev/null && break
    sleep 0.1
done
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
