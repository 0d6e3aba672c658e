#!/usr/bin/env bash
# Runs a Windows program of either build tree under Wine with the project's Wine prefix.
# --probe: exit 0 when 32-bit Windows programs can run here at a usable speed (32-bit Linux
# programs run natively), 1 when only the 64-bit tree can be run.
# --register-i386: where the kernel can't run 32-bit Linux programs, registers qemu's user-mode
# emulator for them with binfmt_misc under an entry of this call's own (root needed) and prints the
# entry's name; prints nothing when no entry is needed (native, or not root but an emulator is
# registered already); exit 1 when 32-bit programs can't be run at all.
# --unregister-i386 NAME: removes an entry that --register-i386 printed.
set -euo pipefail
binfmt=/proc/sys/fs/binfmt_misc
case "${1:-}" in
--probe)
    timeout 20 /usr/lib/wine/wine --version >/dev/null 2>&1 || exit 1
    # A 32-bit loader that only runs under an emulator would pass the test above but take minutes.
    # No pipe: under pipefail a cat cut short by grep's early exit would hide the match.
    grep -qs '^enabled' $binfmt/*i386* && exit 1
    exit 0
    ;;
--register-i386)
    bash "$0" --probe && exit 0
    if [ "$(id -u)" != 0 ]; then
        timeout 20 /usr/lib/wine/wine --version >/dev/null 2>&1 && exit 0
        echo "32-bit programs can't run here, and registering qemu for them needs root" >&2
        exit 1
    fi
    # An entry of our own even when another one is there: runs side by side each remove only
    # their own, so none pulls the emulator from under another.
    entry=quenvo-i386-$$
    [ -e $binfmt/register ] || mount -t binfmt_misc binfmt_misc $binfmt
    printf '%s' ":$entry:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F" \
        > $binfmt/register
    echo "$entry"
    exit 0
    ;;
--unregister-i386)
    case "${2:-}" in
    quenvo-i386-*) [ -e "$binfmt/$2" ] && echo -1 > "$binfmt/$2" ;;
    *) echo "not an entry of ours: ${2:-}" >&2; exit 2 ;;
    esac
    exit 0
    ;;
esac
exec "$(dirname "$0")/../cmake/wine-run.sh" "$@" </dev/null
