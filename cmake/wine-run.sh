#!/bin/sh
# Runs one Windows program under Wine for ctest and the scripts. A PE32+ program goes to the
# 64-bit loader directly; a PE32 one to the 32-bit loader, which on kernels without 32-bit
# emulation only runs through qemu (slow, see the README).
# QUENVO_WINEPREFIX picks the prefix (default: a folder in the user's cache).
set -e
prefix=${QUENVO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine}
export WINEPREFIX="$prefix" WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exe=$1
# Offset 0x3c holds the PE header position; the machine word follows the 4-byte signature.
machine=8664  # Wine's own programs (wineboot) run in the 64-bit prefix
if [ -f "$exe" ]; then
    pe=$(od -An -tu4 -j60 -N4 "$exe" | tr -d ' ')
    machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$exe" | tr -d ' ')
fi
if [ "$machine" = "8664" ]; then
    loader=/usr/lib/wine/wine64
    [ -x "$loader" ] || loader=wine
else
    loader=wine
fi
# One server serves both architectures; the 64-bit one also runs natively where the 32-bit one
# would run under qemu and slow every request down.
server=/usr/lib/wine/wineserver64
[ -x "$server" ] || server=wineserver
# A persistent wineserver saves the seconds that every captured run would otherwise wait for the
# Wine session to end.
"$server" -p >/dev/null 2>&1 </dev/null || true
# Under qemu-user (tools/test.sh sets QUENVO_QEMU_EXIT=1 there) a 32-bit Wine process now and then
# dies of a signal as it ends, while threads of it still run ("qemu: uncaught target signal 11").
# A test program whose last word was GoogleTest's summary of a full pass has passed all the same.
if [ "$machine" != "8664" ] && [ "${QUENVO_QEMU_EXIT:-}" = 1 ]; then
    out=$(mktemp)
    status=0
    "$loader" "$@" >"$out" || status=$?
    cat "$out"
    if [ $status -gt 128 ] && tr -d '\r' <"$out" | grep -v '^$' | tail -n 1 | grep -Eq '^\[  PASSED  \] [0-9]+ tests?\.$'; then
        echo "wine-run: $exe passed all its tests, then died of signal $((status - 128)) as it ended under qemu" >&2
        status=0
    fi
    rm -f "$out"
    exit $status
fi
exec "$loader" "$@"
