#!/usr/bin/env bash
# Runs a Windows program of either build tree under Wine with the project's Wine prefix.
# --probe: exit 0 when 32-bit Windows programs can run here at a usable speed (32-bit Linux
# programs run natively), 1 when only the 64-bit tree can be run.
set -euo pipefail
if [ "${1:-}" = "--probe" ]; then
    timeout 20 /usr/lib/wine/wine --version >/dev/null 2>&1 || exit 1
    # A 32-bit loader that only runs under an emulator would pass the test above but take minutes.
    cat /proc/sys/fs/binfmt_misc/*i386* 2>/dev/null | grep -qs '^enabled' && exit 1
    exit 0
fi
exec "$(dirname "$0")/../cmake/wine-run.sh" "$@" </dev/null
