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
exec "$loader" "$@"
