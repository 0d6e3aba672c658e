#!/usr/bin/env bash
# Plays a generated FLAC through the 32-bit product (build/hostsim.exe loading build/quenvo.dll)
# and compares the samples with what the ffmpeg tool decodes; then plays a track with a sidecar
# .lrc in real time with the visualisation painting, so that the 32-bit calling conventions of
# the painting callbacks and the lyrics panel are exercised too. Where the kernel can't run 32-bit
# Linux programs, 32-bit Wine runs under qemu's user-mode emulation (tools/run-windows.sh
# --register-i386): about a minute per run, several more for the first one, which makes the Wine
# prefix. QUENVO_WINE_SESSION names a prefix whose Wine server the caller runs and ends itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
work=$(mktemp -d)
prefix=${QUENVO_WINEPREFIX32:-${XDG_CACHE_HOME:-$HOME/.cache}/quenvo-wine32}
own_server=1
[ "${QUENVO_WINE_SESSION:-}" = "$prefix" ] && own_server=0
entry=""
cleanup() {
    [ -n "$entry" ] && bash tools/run-windows.sh --unregister-i386 "$entry"
    [ $own_server = 1 ] && WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k >/dev/null 2>&1 </dev/null
    rm -rf "$work"
}
trap cleanup EXIT
entry=$(bash tools/run-windows.sh --register-i386)

ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=2" -f lavfi \
    -i "sine=frequency=660:duration=2" -filter_complex amerge=inputs=2 -sample_fmt s16 "$work/tone.flac"
mkdir -p "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ $own_server = 0 ] || /usr/lib/wine/wineserver64 -p >/dev/null 2>&1 </dev/null || true
# Making the prefix takes minutes under qemu; later runs reuse it. Wine's services then start with
# hostsim and inherit only its files; the clean-up ends them with the server.
[ -f "$prefix/system.reg" ] || /usr/lib/wine/wine wineboot -u >/dev/null 2>&1 </dev/null || true
emulated=0
bash tools/run-windows.sh --probe || emulated=1
# Runs hostsim, stdout to $1. hostsim ends itself with TerminateProcess once its report is written,
# and under qemu-user that end of a 32-bit Wine process whose threads still run now and then dies
# of a signal (seen only there, on any input, never natively): there a death by a signal counts
# as the end, said on stderr, and the report is judged as always: a run that died before it had
# written all of it fails there.
hostsim() {
    local out=$1 status=0
    shift
    /usr/lib/wine/wine "$build/hostsim.exe" "$@" </dev/null >"$out" 2>"$work/err.txt" || status=$?
    if [ $status -gt 128 ] && [ $emulated = 1 ]; then
        echo "i686 smoke: hostsim $1 ended by signal $((status - 128)) under qemu" >&2
        status=0
    fi
    return $status
}

start=$(date +%s)
hostsim "$work/out.json" play "$work/tone.flac" --wav "$work/out.wav"
python3 - "$work" "$(( $(date +%s) - start ))" <<'PY'
import json, subprocess, sys
work, seconds = sys.argv[1], sys.argv[2]
report = json.load(open(f"{work}/out.json"))
wav = open(f"{work}/out.wav", "rb").read()
played = wav[wav.find(b"data") + 8:]
expected = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", f"{work}/tone.flac", "-f", "f32le", "-"],
                          capture_output=True, check=True).stdout
ok = report.get("open") == 1 and played == expected and "error" not in report
print(f"i686 smoke: open={report.get('open')} floats={report.get('floats')} "
      f"equal to ffmpeg: {played == expected} ({seconds} s)")
sys.exit(0 if ok else 1)
PY

ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=330:duration=3" "$work/song.flac"
printf '[00:00.00]one\n[00:01.00]two\n[00:02.00]three\n' > "$work/song.lrc"
printf '[FFmpeg video]\nUseService=0\n' > "$work/settings.ini"
start=$(date +%s)
hostsim "$work/vis.json" vis "$work/song.flac" --config "$work/settings.ini" --size 320x120 --at 1.5 \
    --out "$work"
python3 - "$work" "$(( $(date +%s) - start ))" "$(dirname "$0")/../tests" <<'PY'
import json, sys
work, seconds, tests = sys.argv[1:4]
sys.path.insert(0, tests)
from vis_support import near, read_bmp
report = json.load(open(f"{work}/vis.json"))
shots = [s for s in report.get("shots", []) if s.get("path")]
rows = read_bmp(shots[0]["path"].replace("\\", "/"))[2] if shots else []
# Rows of 24 pixels (font size 18 + 6): at 1.5 s the second line is the active one.
active = [sum(near(p, (0x88, 0xFF, 0x00), 8) for y in range(r * 24, r * 24 + 24) for p in rows[y])
          for r in range(3)] if rows else []
lyrics = "lrc: sidecar lyrics lines=3" in report.get("log", [])
ok = "error" not in report and report.get("vis_open") == 1 and report.get("paints_drawn", 0) > 0 and lyrics and \
    len(active) == 3 and active[1] > 20 and active[0] == active[2] == 0
print(f"i686 smoke: vis_open={report.get('vis_open')} paints_drawn={report.get('paints_drawn')} "
      f"sidecar lyrics: {lyrics}, active-colour pixels by row: {active} ({seconds} s)")
if not ok:
    print(report.get("error"), report.get("log"))
sys.exit(0 if ok else 1)
PY
