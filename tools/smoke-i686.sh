#!/usr/bin/env bash
# Plays a generated FLAC through the 32-bit product (build/hostsim.exe loading build/quenvo.dll)
# and compares the samples with what the ffmpeg tool decodes. Where the kernel can't run 32-bit
# Linux programs, 32-bit Wine runs under qemu's user-mode emulation, registered here for the
# length of the run (root needed): about a minute per run, several more for the first one, which
# makes the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
registered=0
cleanup() {
    [ $registered = 1 ] && echo -1 > "/proc/sys/fs/binfmt_misc/$entry"
    WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 </dev/null || true
    rm -rf "$work"
}
prefix=${QUENVO_WINEPREFIX32:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine32}
trap cleanup EXIT

# Each run registers an entry of its own and removes only that one, so runs side by side don't pull
# the emulator from under each other.
entry=quenvo-i386-$$
if ! bash tools/run-windows.sh --probe; then
    [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    printf '%s' ":$entry:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F" \
        > /proc/sys/fs/binfmt_misc/register
    registered=1
fi

ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=2" -f lavfi \
    -i "sine=frequency=660:duration=2" -filter_complex amerge=inputs=2 -sample_fmt s16 "$work/tone.flac"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
# Making the prefix takes minutes under qemu; later runs reuse it. Wine's services then start with
# hostsim and inherit only its files; the clean-up ends them with the server.
[ -f "$prefix/system.reg" ] || /usr/lib/wine/wine wineboot -u >/dev/null 2>&1 </dev/null || true
start=$(date +%s)
/usr/lib/wine/wine "$build/hostsim.exe" play "$work/tone.flac" --wav "$work/out.wav" </dev/null \
    >"$work/out.json" 2>"$work/err.txt"
python3 - "$work" "$(( $(date +%s) - start ))" <<'PY'
import json, subprocess, sys
work, seconds = sys.argv[1], sys.argv[2]
report = json.load(open(f"{work}/out.json"))
wav = open(f"{work}/out.wav", "rb").read()
played = wav[wav.find(b"data") + 8:]
expected = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", f"{work}/tone.flac", "-f", "f32le", "-"],
                          capture_output=True, check=True).stdout
ok = report.get("open") == 1 and played == expected
print(f"i686 smoke: open={report.get('open')} floats={report.get('floats')} "
      f"equal to ffmpeg: {played == expected} ({seconds} s)")
sys.exit(0 if ok else 1)
PY
