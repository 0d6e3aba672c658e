#!/usr/bin/env bash
# Builds what is missing (as tools/setup.sh --no-demo) and runs every test. The Windows test
# programs run under Wine inside a virtual X display, so message boxes and dialogs are real.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --no-demo

export QUENVO_WINEPREFIX=${QUENVO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine}
export QUENVO_WINEPREFIX32=${QUENVO_WINEPREFIX32:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine32}
if [ -z "${QUENVO_IN_XVFB:-}" ]; then
    exec env QUENVO_IN_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
server=/usr/lib/wine/wineserver64
sessions=()
entry=""
finish() {
    local prefix
    for prefix in "${sessions[@]}"; do
        WINEPREFIX=$prefix "$server" -k >/dev/null 2>&1 </dev/null || true
    done
    [ -z "$entry" ] || bash tools/run-windows.sh --unregister-i386 "$entry"
}
trap finish EXIT

# The desktop process of the prefix is running (other prefixes on this machine have their own).
desktop_running() {
    local pid
    for pid in $(pgrep -f '^C:.windows.system32.explorer.exe /desktop'); do
        grep -qzxF "WINEPREFIX=$1" "/proc/$pid/environ" 2>/dev/null && return 0
    done
    return 1
}

# A Wine session for the prefix under this display, ended at exit: a persistent server, Wine's
# services and the desktop process. $2 is the loader that makes a missing prefix: the 32-bit one
# for a prefix that 32-bit programs will use, so that it holds their system folder too.
start_session() {
    local prefix=$1 maker=$2 boot=""
    mkdir -p "$prefix"
    export WINEPREFIX=$prefix
    # A server started under another display (or none) keeps failing windows: start one for this one.
    "$server" -k >/dev/null 2>&1 </dev/null || true
    "$server" -p >/dev/null 2>&1 </dev/null
    sessions+=("$prefix")
    if [ ! -f "$prefix/system.reg" ]; then
        echo "== creating the Wine prefix $prefix" >&2
        "$maker" wineboot -u >/dev/null 2>&1 </dev/null || true
    fi
    # Wine's services start here with nothing attached, not inside a test whose output they would
    # hold.
    /usr/lib/wine/wine64 wineboot >/dev/null 2>&1 </dev/null || true
    # Without a window manager Wine waits 2 s for every hidden window to be withdrawn; windows that
    # no window manager manages are hidden at once.
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
        >/dev/null 2>&1 </dev/null || true
    # The desktop process starts with the first program that needs it and keeps that program's
    # output open, so ctest would wait for that test until every other test's windows are gone. A
    # program started here, with nothing attached, owns the desktop for the whole run.
    setsid /usr/lib/wine/wine64 notepad.exe >/dev/null 2>&1 </dev/null &
    for _ in $(seq 100); do
        desktop_running "$prefix" && break
        sleep 0.1
    done
    unset WINEPREFIX
}

status=0
start_session "$QUENVO_WINEPREFIX" /usr/lib/wine/wine64
ctest --test-dir build-x64 --output-on-failure -j "$(nproc)" </dev/null || status=1

if bash tools/run-windows.sh --probe; then
    ctest --test-dir build --output-on-failure -j "$(nproc)" </dev/null || status=1
elif entry=$(bash tools/run-windows.sh --register-i386); then
    # 32-bit Wine runs only under qemu here, a minute or more per program start: the 32-bit tree
    # runs its static checks and the programs labelled qemu (tests/CMakeLists.txt), side by side,
    # in a prefix of their own whose session this script keeps. A 32-bit Wine process under
    # qemu-user now and then dies of a signal as it ends (cmake/wine-run.sh, tools/smoke-i686.sh
    # say how that is told apart from a failure).
    echo "== 32-bit Windows programs run under qemu here; the 32-bit tree runs the labels static and qemu" >&2
    start_session "$QUENVO_WINEPREFIX32" /usr/lib/wine/wine
    QUENVO_WINEPREFIX=$QUENVO_WINEPREFIX32 QUENVO_WINE_SESSION=$QUENVO_WINEPREFIX32 QUENVO_QEMU_EXIT=1 \
        ctest --test-dir build --output-on-failure -j "$(nproc)" -L '^(static|qemu)$' </dev/null || status=1
else
    echo "== 32-bit Windows programs can't run here; the 32-bit tree runs its static checks" >&2
    ctest --test-dir build --output-on-failure -L '^static$' </dev/null || status=1
fi
exit $status
